#pragma once

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// The settings file's name inside its folder.
inline const std::string settingsFileName = "local-settings.json";

// Where diagnostic lines go (normally log()).
using Logger = std::function<void(std::string_view)>;

// The settings object in the file, or nothing when the file is missing, unreadable, not JSON or
// not an object.
std::optional<Json> readSettingsObject(const std::filesystem::path& settingsFile);

// Pretty-printed JSON with keys in sorted order; nothing when the object cannot be serialised
// (a string that is not UTF-8).
std::optional<Bytes> serialiseSettings(const Json& settings);

// Replaces the settings file as a whole, atomically (see writeFileAtomically): adoption and
// healing pass FileMode::OwnerOnly, other writers FileMode::KeepExisting.
bool writeSettingsFile(const std::filesystem::path& settingsFile, std::string_view contents, FileMode mode);

} // namespace vantel
