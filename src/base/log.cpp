#include "base/log.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace vantel {

void logTo(int fd, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void log(std::string_view message) {
    logTo(STDERR_FILENO, message);
}

} // namespace vantel
