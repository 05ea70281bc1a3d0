#pragma once

// The scripts the application runs in the console's documents: the relay that carries the
// page's loopback WebSockets and the hand-over of the helper's port and token. Pure functions of
// their arguments.

#include "base/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// The channel relay requests come on, and the function of every document the relay runs in
// that its answers call.
inline constexpr const char* relayChannel = "vantelHelper";
inline constexpr const char* relayFunction = "__vantelRelay";

// The door's scheme, "://" and host exactly as the door gives them (no change of case), and its
// port when it names one that is not the scheme's default, as location.origin shows it. Empty
// when the door has no scheme or no host.
std::string bareOrigin(const Url& door);

// The relay script for documents of the door's bare origin.
std::string relayScript(const Url& door);

// Stores port and token in the session storage of documents of the door's bare origin,
// under "vantel.helper".
std::string handOverScript(const Url& door, std::string_view port, std::string_view token);

// The body of a single-quoted JavaScript string literal whose value is `text`. Backslash,
// quotes, line terminators and control characters are escaped; invalid UTF-8 sequences
// become U+FFFD, so the result is always valid UTF-8.
std::string javaScriptString(std::string_view text);

} // namespace vantel
