#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantel::testing {

// Runs `body` in a forked child that has a mount namespace of its own, with a 64 KiB tmpfs
// mounted on a fresh folder, so that writes there really fail with a full disk (permissions stop
// nothing for root). `body` gets the mounted folder and returns an empty text on success or a
// description of what went wrong.
//
// The result is absent when such a file system cannot be made here (no mount namespaces);
// otherwise it is the text `body` returned.
std::optional<std::string>
inSmallFileSystem(const std::function<std::string(const std::filesystem::path&)>& body);

// Fills the file system holding `folder` until a write fails for lack of space.
void fillFileSystem(const std::filesystem::path& folder);

} // namespace vantel::testing
