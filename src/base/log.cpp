#include "base/log.hpp"

#include "base/files.hpp"

#include <atomic>
#include <string>
#include <unistd.h>

namespace vantel {

namespace {
std::atomic<LogSink> installedSink{nullptr};
} // namespace

void logTo(int fd, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    writeAll(fd, line);
}

void log(std::string_view message) {
    logTo(STDERR_FILENO, message);
    if (const LogSink sink = installedSink.load(std::memory_order_acquire); sink != nullptr) {
        sink(message);
    }
}

void setLogSink(LogSink sink) {
    installedSink.store(sink, std::memory_order_release);
}

} // namespace vantel
