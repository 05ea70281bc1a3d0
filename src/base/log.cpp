#include "base/log.hpp"

#include "base/files.hpp"

#include <string>
#include <unistd.h>

namespace vantel {

void logTo(int fd, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    writeAll(fd, line);
}

void log(std::string_view message) {
    logTo(STDERR_FILENO, message);
}

} // namespace vantel
