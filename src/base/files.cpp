#include "base/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vantel {

namespace fs = std::filesystem;

namespace {

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string_view kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "it is a folder";
    }
    if (S_ISFIFO(mode)) {
        return "it is a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "it is a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "it is a device";
    }
    return "it is not a regular file";
}

} // namespace

std::variant<Bytes, ReadError> readRegularFile(const fs::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        // ENOTDIR: a folder on the way is a file, so nothing can be at the path.
        return ReadError{error == ENOENT || error == ENOTDIR ? ReadError::Kind::Missing
                                                             : ReadError::Kind::Unreadable,
                         errorText(error)};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return ReadError{ReadError::Kind::Unreadable, errorText(error)};
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return ReadError{ReadError::Kind::Unreadable, std::string(kindOf(info.st_mode))};
    }
    Bytes contents;
    char block[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return ReadError{ReadError::Kind::Unreadable, errorText(error)};
        }
        if (n == 0) {
            break;
        }
        // The file may grow while it is read: the limit holds for what is read, not for its size.
        if (static_cast<std::size_t>(n) > limit - contents.size()) {
            ::close(fd);
            return ReadError{ReadError::Kind::TooLarge,
                             "it is larger than " + std::to_string(limit) + " bytes"};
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

std::optional<Bytes> readFile(const fs::path& path) {
    auto read = readRegularFile(path);
    if (auto* contents = std::get_if<Bytes>(&read)) {
        return std::move(*contents);
    }
    return std::nullopt;
}

namespace {

std::string temporaryPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".tmp-";
}

void syncFolder(const fs::path& file) {
    int folder =
        ::open(file.has_parent_path() ? file.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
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
        name = target.parent_path() / (temporaryPrefix(target) + suffix);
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
    syncFolder(target);
    return true;
}

std::optional<fs::path> moveAsideWithoutReplacing(const fs::path& path, const fs::path& destination,
                                                  std::string& reason) {
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const fs::path name =
            attempt == 1 ? destination : fs::path(destination.string() + "-" + std::to_string(attempt));
        // A hard link never replaces an existing name, so another file of that name stays.
        if (::link(path.c_str(), name.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) {
                const int error = errno;
                ::unlink(name.c_str());
                reason = errorText(error);
                return std::nullopt;
            }
            syncFolder(name);
            return name;
        }
        const int error = errno;
        if (error == EEXIST) {
            continue;
        }
        // File systems without hard links: rename, once the name is known to be free.
        if (error == EPERM || error == EOPNOTSUPP || error == EXDEV || error == EMLINK) {
            struct stat taken {};
            if (::lstat(name.c_str(), &taken) == 0) {
                continue;
            }
            if (::rename(path.c_str(), name.c_str()) == 0) {
                syncFolder(name);
                return name;
            }
            reason = errorText(errno);
            return std::nullopt;
        }
        reason = errorText(error);
        return std::nullopt;
    }
    reason = "every name for it is taken";
    return std::nullopt;
}

void removeLeftoverTemporaries(const fs::path& path) {
    const fs::path target = resolveLinks(path);
    const std::string prefix = temporaryPrefix(target);
    std::error_code error;
    for (fs::directory_iterator entry(target.has_parent_path() ? target.parent_path() : ".", error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::error_code ignored;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            entry->is_regular_file(ignored)) {
            fs::remove(entry->path(), ignored);
        }
    }
}

} // namespace vantel
