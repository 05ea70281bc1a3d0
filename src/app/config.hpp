#pragma once

#include "base/url.hpp"
#include "platform/bundle.hpp"
#include "platform/flavour.hpp"
#include "platform/folders.hpp"
#include "platform/menu.hpp"
#include "settings/settings_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel {

// The values worked out once at start-up and only read afterwards.
struct Config {
    // The bundle's resources folder.
    std::filesystem::path resources;
    // The folder holding the helper script.
    std::filesystem::path helperDir;
    std::optional<Url> packagedDoor;
    std::optional<std::string> packagedClient;
    std::string appName;
    std::string appScheme;
    std::optional<std::string> packagedMcp;
    // The user's folder for per-application settings (not a folder of this program's own).
    std::filesystem::path supportFolder;
    std::optional<std::string> myVersion;
    // Where downloaded installer packages are kept.
    std::filesystem::path updatesFolder;
    std::filesystem::path settingsFile;
    // The console's base address for the whole run.
    Url door;
    // The identity provider's sign-in hosts the console may navigate to.
    std::vector<std::string> signIn;
};

// The hosts of Microsoft's sign-in service: sign-in pages, their scripts and styles, seamless
// single sign-on, device sign-in.
const std::vector<std::string>& signInHosts();

// Reads the bundle's keys, works out the folders and the settings file, adopts the legacy
// installation's settings and chooses the door, in that order: adopted settings count for the door.
// A door that is given but refused is logged with the reason.
Config makeConfig(platform::Bundle& bundle, platform::Folders& folders, const Logger& log,
                  const platform::Flavour& flavour = platform::macFlavour());

// The application, Edit and View menus.
platform::MenuBar makeMenuBar(std::string_view appName);

} // namespace vantel
