#pragma once

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

#include <optional>
#include <string>

// Rules for the settings file: the door it records and how it is adopted and healed.
namespace vantel::AppRules {

// The door recorded in the settings file: its "door" member as parsed, when that is an https or
// http address. Path, query and case stay as written.
std::optional<Url> savedDoor(const std::optional<Bytes>& settings);

// The door in effect: the packaged door, else the saved door, else the default.
Url door(const std::optional<Url>& packaged, const std::optional<Bytes>& settings);

// The legacy settings to copy into this installation: present only when there is no own file,
// this is not the legacy installation itself, and the legacy door has the packaged door's origin.
std::optional<Bytes> adopt(const std::optional<Bytes>& own, const std::optional<Bytes>& legacy,
                           const std::optional<Url>& packaged, const std::string& appName);

// The settings object to write so that "door", "allowedOrigins", "toolsClientId" and "mcpName"
// agree with the bundle, or nothing when the file is already right or there is no packaged door.
std::optional<Json> healed(const std::optional<Bytes>& settings, const std::optional<Url>& packaged,
                           const std::optional<std::string>& toolsClientId,
                           const std::optional<std::string>& mcpName);

} // namespace vantel::AppRules
