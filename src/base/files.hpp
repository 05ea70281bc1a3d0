#pragma once

#include "base/bytes.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantel {

// The whole contents of a regular file; no value when it cannot be opened or read.
std::optional<Bytes> readFile(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after interrupted and partial writes. False on the first
// other failure, with errno telling why.
bool writeAll(int fd, std::string_view bytes);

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
