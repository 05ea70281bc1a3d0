#pragma once

#include "platform/platform.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vantel::gtk {

// The Linux platform for the bundle at `bundleRoot` (a folder Name.app holding Contents/Info.plist),
// with `arguments` as the process's command line. makePlatform() uses the bundle of the running
// executable; tests pass a bundle folder of their own. Gives an error text when GTK cannot open
// the display or the bundle cannot be read.
// `executable` is the running executable's resolved path, when it is known.
std::variant<std::unique_ptr<platform::Platform>, std::string>
makeGtkPlatform(const std::filesystem::path& bundleRoot, std::vector<std::string> arguments,
                std::filesystem::path executable = {});

} // namespace vantel::gtk
