#pragma once

#include "base/url.hpp"
#include "settings/settings_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// Copies the legacy installation's settings file into this installation's place, byte for byte
// and readable by the owner only, when this installation has no settings yet and the legacy file
// names the packaged door's server. Logs the copy as `copiedLine`, with "{legacyName}" filled in;
// fails silently.
void adoptOldSettings(const std::filesystem::path& settingsFile, const std::filesystem::path& supportFolder,
                      const std::optional<Url>& packagedDoor, const std::string& appName, const Logger& log,
                      std::string_view copiedLine = "copied this Mac's settings from {legacyName}'s folder");

// Brings the settings file's door, allowed origins, tools client id and MCP name into line with
// the bundle, keeping every other member; a file that is already right is not written. Logs a
// rewrite as `setLine`, with "{door}" the door in effect; fails silently.
void healSettings(const std::filesystem::path& settingsFile, const std::optional<Url>& packagedDoor,
                  const std::optional<std::string>& packagedClient,
                  const std::optional<std::string>& packagedMcp, const Url& door, const Logger& log,
                  std::string_view setLine = "set this Mac's settings to {door}");

// The legacy installation's settings file under the support folder.
std::filesystem::path legacySettingsFile(const std::filesystem::path& supportFolder);

} // namespace vantel
