#include "base/log.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace vantel {
namespace {

std::string readAll(int fd) {
    std::string out;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string logged(std::string_view message) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    std::string out;
    // A reader thread drains the pipe so messages larger than its buffer go through in parts.
    std::thread reader([&] { out = readAll(ends[0]); });
    logTo(ends[1], message);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    return out;
}

TEST(Log, WritesTheMessageAndOneLineFeed) {
    EXPECT_EQ(logged("abc"), "abc\n");
    EXPECT_EQ(logged(""), "\n");
    EXPECT_EQ(logged("set this Mac's settings to https://h\u00E9"),
              "set this Mac's settings to https://h\u00E9\n");
}

TEST(Log, LongMessageArrivesWhole) {
    const std::string message(300000, 'm');
    EXPECT_EQ(logged(message), message + "\n");
}

} // namespace
} // namespace vantel
