#include "base/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vantel {

namespace fs = std::filesystem;

std::optional<Bytes> readFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    Bytes contents;
    char block[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        contents.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

bool writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Follows a chain of symbolic links to the file they finally name (which need not exist yet).
fs::path resolveLinks(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(path, error)) {
            break;
        }
        fs::path target = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Creates a new file beside `target` that no one else has opened; fills `name` with its path.
int createTemporary(const fs::path& target, mode_t createMode, fs::path& name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 12; ++i) {
            suffix.push_back(letters[random() % (sizeof letters - 1)]);
        }
        name = target.parent_path() / ("." + target.filename().string() + ".tmp-" + suffix);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

} // namespace

bool writeFileAtomically(const fs::path& path, std::string_view contents, FileMode mode) {
    std::error_code ignored;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ignored);
    }
    const fs::path target = resolveLinks(path);

    struct stat existing {};
    const bool hasExisting = ::stat(target.c_str(), &existing) == 0;
    if (hasExisting && S_ISDIR(existing.st_mode)) {
        return false;
    }

    // A new file created with 0666 gets the default mode the umask allows.
    fs::path temporary;
    int fd = createTemporary(target, mode == FileMode::OwnerOnly ? 0600 : 0666, temporary);
    if (fd < 0) {
        return false;
    }
    bool ok = writeAll(fd, contents);
    if (ok && mode == FileMode::OwnerOnly) {
        ok = ::fchmod(fd, 0600) == 0;
    } else if (ok && hasExisting) {
        // Keep the replaced file's owner where we may (only root may give a file away) and mode.
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
            (void)::fchown(fd, existing.st_uid, existing.st_gid);
        }
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }

    // Make the rename itself durable.
    int folder = ::open(target.has_parent_path() ? target.parent_path().c_str() : ".",
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace vantel
