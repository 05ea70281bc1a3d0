#pragma once

#include "base/json.hpp"
#include "base/url.hpp"

#include <optional>
#include <string>

// Configuration rules: each bundle key's text is checked, normalised and given a fallback here.
namespace vantel::AppRules {

// The name the program was first installed under: the fallback application name and the name of
// the legacy settings folder.
inline const std::string legacyName = "HX Vantel";
// The URL scheme used when the bundle declares no valid one.
inline const std::string defaultScheme = "hxvantel";

// The service's default console address, used when neither bundle nor settings name a door.
const Url& defaultDoor();
// Whether the default door is the project's placeholder (the build named no console of its own),
// so that a copy using it has no console at all.
bool defaultDoorIsPlaceholder();

// Lower-cased scheme, "://", lower-cased host and, only when the address names one, ":" and the
// port. Absent without a scheme or a host.
std::optional<std::string> origin(const Url& address);

// The port a page's serialised origin (location.origin) shows for the address: the written port,
// unless it is the scheme's default (80 for http, 443 for https). Absent otherwise.
std::optional<int> originPort(const Url& address);

// The short version, with ".build" appended when the short version has at most two non-empty
// pieces and a build is given.
std::optional<std::string> version(const std::optional<std::string>& shortVersion,
                                   const std::optional<std::string>& build);

std::string appName(const std::optional<std::string>& value);
std::string scheme(const std::optional<std::string>& value);
// The first scheme of the first entry of a "CFBundleURLTypes" value, when the whole declaration
// is well formed (a non-empty list of dictionaries whose first holds a non-empty list of texts).
std::optional<std::string> declaredScheme(const std::optional<Json>& urlTypes);
std::optional<std::string> mcpName(const std::optional<std::string>& value);
std::optional<std::string> packagedClient(const std::optional<std::string>& value);
// The bundle's door, accepted only as the bare origin of an https server and given in origin form.
std::optional<Url> packagedDoor(const std::optional<std::string>& value);

// Why a door was refused, and what a log line may show of it: scheme, host, port and path.
struct DoorRefusal {
    std::string shown;
    std::string reason;

    bool operator==(const DoorRefusal&) const = default;
};
// Why packagedDoor(value) gives nothing for a value that is there and not blank; absent when the
// door is accepted or none is given.
std::optional<DoorRefusal> packagedDoorRefusal(const std::optional<std::string>& value);

} // namespace vantel::AppRules
