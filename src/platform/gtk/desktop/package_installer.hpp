#pragma once

#include <filesystem>
#include <functional>

namespace vantel::gtk {

// The Debian package type, as desktop entries name it in MimeType.
inline constexpr const char* debianPackageType = "application/vnd.debian.binary-package";

// Hands a Debian package to the desktop's package installer: PackageKit's session interface
// (org.freedesktop.PackageKit.Modify.InstallPackageFiles) when the session bus has it, otherwise
// the default application for Debian packages, or else the first recommended one, provided it
// is a package manager (Categories has PackageManager): an archive viewer would only show the
// package's files. `done` runs on the main thread with whether an installer accepted it; each
// refusal is logged.
void installDebianPackage(const std::filesystem::path& package, std::function<void(bool accepted)> done);

} // namespace vantel::gtk
