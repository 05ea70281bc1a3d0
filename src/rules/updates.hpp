#pragma once

#include "base/bytes.hpp"
#include "base/url.hpp"

#include <optional>
#include <string>
#include <string_view>

// Rules for self-update: version order, the published update list and the replies to the page.
namespace vantel::AppRules {

// Whether `candidate` orders strictly after `current`. Both must be dot-separated groups of ASCII
// digits, at most 40 characters, each group fitting a signed 64-bit integer; anything else is
// never newer. Missing trailing groups count as 0.
bool newer(const std::optional<std::string>& candidate, const std::optional<std::string>& current);

// The update list's path on the door's origin, and the folder packages must lie in.
inline const std::string listPath = "/downloads/apps";
// Every installer package's file name matches this as a whole.
inline const std::string packageWords = "^HX-Vantel-[A-Za-z0-9-]{1,40}\\.pkg$";

// The packages of one system in the update list: its "os" value and the form of their names.
// With `arch` (a Debian architecture name), an entry that carries "arch" is this machine's only
// when it names `arch` or "all" (as a text or in a list of texts); an entry without "arch" is
// everyone's. Without `arch`, "arch" is not looked at.
struct Packages {
    std::string os;
    std::string words;
    std::optional<std::string> arch;
};
inline const Packages macPackages{"mac", packageWords, std::nullopt};
inline const Packages linuxPackages{"linux", "^HX-Vantel-[A-Za-z0-9-]{1,40}\\.deb$", std::nullopt};

// One installable update.
struct Offer {
    std::string name;
    std::string version;
    std::string sha256; // lower case
    Url source;         // on the door's origin, https

    bool operator==(const Offer&) const = default;
};

// The absolute download address of a listed package's "url", on the door's origin; nothing
// unless the door is https and the url names one package directly in the list folder.
std::optional<Url> updateSource(const Url& door, const std::optional<std::string>& url,
                                const Packages& packages = macPackages);

// The offer made by the first package of the list for `packages.os` ("mac" unless told) and this
// machine's architecture, when it is well formed and newer than `mine`.
std::optional<Offer> pickUpdate(const std::optional<Bytes>& list, const std::optional<std::string>& mine,
                                const Url& door, const Packages& packages = macPackages);

// Whether the computed digest equals the expected one, which must be 64 lower-case hex digits.
bool shaMatches(std::string_view expected, std::string_view got);

// The script that tells the page about an update's progress through window.__vantelUpdate.
std::string updateReply(std::string_view state, std::string_view message,
                        const std::optional<std::string>& version);

} // namespace vantel::AppRules
