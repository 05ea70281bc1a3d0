/*
 * Gives a test a tiny file system that can really run full. A forked child gets private mounts and
 * runs the body, then reports through a pipe: "ok", "failed: " with a text, or one marker byte if
 * the mount could not be made. The parent reads to the end, reaps the child and turns the report
 * into the result.
 */
#include "small_file_system.hpp"

#include "temp_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantel::testing {

namespace {

// A control byte, so it can't be mistaken for "ok" or for a report starting with "failed: ".
constexpr char unavailable = '\x01';

// A write may take only part of the text or be interrupted, hence the loop; on other errors the
// rest is dropped.
void writeText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::optional<std::string>
inSmallFileSystem(const std::function<std::string(const std::filesystem::path&)>& body) {
    TempFolder outer;
    const std::filesystem::path mountPoint = outer / "small";
    std::filesystem::create_directory(mountPoint);

    int channel[2];
    if (::pipe(channel) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(channel[0]);
        // Marking the mounts private before mounting keeps the tmpfs from spreading back to the
        // parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            writeText(channel[1], std::string(1, unavailable));
            ::_exit(0);
        }
        std::string result;
        // An exception must not leave the child's branch, or the child would carry on as a second
        // test run.
        try {
            result = body(mountPoint);
        } catch (const std::exception& error) {
            result = std::string("exception: ") + error.what();
        }
        // Success is sent as "ok", so an empty report can only mean that the child died early.
        writeText(channel[1], result.empty() ? std::string("ok") : "failed: " + result);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (report == std::string(1, unavailable)) {
        return std::nullopt;
    }
    if (report == "ok") {
        return std::string();
    }
    if (report.empty()) {
        return std::string("the child ended without a report");
    }
    return report;
}

void fillFileSystem(const std::filesystem::path& folder) {
    const std::filesystem::path filler = folder / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // A last partial page may still take a few bytes.
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
}

} // namespace vantel::testing
