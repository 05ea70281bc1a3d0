#pragma once

#include "base/bytes.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantel {

// Why a file could not be read.
struct ReadError {
    enum class Kind {
        Missing,    // nothing at the path
        Unreadable, // there is something, but it cannot be read or is not a regular file
        TooLarge,   // a regular file with more bytes than the caller accepts
    };
    Kind kind;
    // What went wrong, for a log line ("Permission denied", "it is a folder").
    std::string reason;
};

// The whole contents of a regular file of at most `limit` bytes. The file is opened without
// blocking and anything but a regular file (a folder, a FIFO, a device) is refused, so a
// strange path neither stalls the caller nor reads without end.
std::variant<Bytes, ReadError> readRegularFile(const std::filesystem::path& path,
                                               std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole contents of a regular file; no value when it cannot be read (see readRegularFile).
std::optional<Bytes> readFile(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after interrupted and partial writes. False on the first
// other failure, with errno telling why.
bool writeAll(int fd, std::string_view bytes);

// Follows a chain of symbolic links to the file they finally name (which need not exist yet).
std::filesystem::path resolveLinks(std::filesystem::path path);

// Moves the file at `path` to `destination` without replacing anything already there; a name
// that is taken is tried again with "-2", "-3", ... appended. Gives the name used, or nothing
// (with `reason` filled) when the file could not be moved.
std::optional<std::filesystem::path> moveAsideWithoutReplacing(const std::filesystem::path& path,
                                                               const std::filesystem::path& destination,
                                                               std::string& reason);

// Removes the temporary files that writeFileAtomically makes beside `path` and that a crash in
// the middle of a write left behind.
void removeLeftoverTemporaries(const std::filesystem::path& path);

enum class FileMode {
    OwnerOnly,    // 0600
    KeepExisting, // the replaced file's mode, or the default (0666 less the umask) for a new file
};

// Replaces the file at `path` with `contents` so that readers see either the old or the new
// contents, never a mix or a truncated file: the contents go to a new file in the same folder,
// which is flushed to disk and then renamed over the old one. When `path` is a symbolic link,
// the file it points to is replaced and the link stays. The folder is created first (a failure
// there is ignored). On failure the old file is untouched, no temporary file is left behind,
// and the result is false.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, FileMode mode);

} // namespace vantel
