#pragma once

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "rules/config.hpp"

#include <optional>
#include <string>

// Rules for the settings file: the door it records and how it is adopted and healed.
namespace vantel::AppRules {

// The door recorded in the settings file: its "door" member, when that is an https address with
// a host, or an http address of this machine (localhost, 127.0.0.0/8, [::1]). Scheme and host come
// back lower-cased; user, port, path, query and fragment stay as written.
std::optional<Url> savedDoor(const std::optional<Bytes>& settings);
// Why savedDoor(settings) gives nothing for a file whose "door" is a text; absent when that door
// is accepted or the file names none.
std::optional<DoorRefusal> savedDoorRefusal(const std::optional<Bytes>& settings);

// The door in effect: the packaged door, else the saved door, else the default.
Url door(const std::optional<Url>& packaged, const std::optional<Bytes>& settings);

// The legacy settings to copy into this installation: present only when there is no own file,
// this is not the legacy installation itself, and the legacy door has the packaged door's origin.
std::optional<Bytes> adopt(const std::optional<Bytes>& own, const std::optional<Bytes>& legacy,
                           const std::optional<Url>& packaged, const std::string& appName);

// The settings object to write so that "door", "allowedOrigins", "toolsClientId" and "mcpName"
// agree with the bundle, or nothing when the file is already right or there is no packaged door.
// Content that is not a JSON object gives a fresh object; every member the rule does not change
// keeps its text.
std::optional<JsonObjectText> healed(const std::optional<Bytes>& settings, const std::optional<Url>& packaged,
                                     const std::optional<std::string>& toolsClientId,
                                     const std::optional<std::string>& mcpName);

} // namespace vantel::AppRules
