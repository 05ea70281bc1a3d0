#pragma once

#include "base/url.hpp"
#include "rules/config.hpp"

#include <optional>
#include <string>
#include <string_view>

// Rules for the user-agent mark, console addresses under the door and links into the application.
namespace vantel::AppRules {

// "HXVantelApp/{version or 0.0.0} (mac)", then " HXVantelBuild/{commit}" when the build is a
// valid build identifier.
std::string mark(const std::optional<std::string>& version, const std::optional<std::string>& build);

// A build identifier, trimmed and lower-cased: 7 to 40 hexadecimal digits, else nothing.
std::optional<std::string> commit(const std::optional<std::string>& build);

// The console path placed under the door's scheme, host and port; nothing when the result would
// leave the door's host or scheme.
std::optional<Url> address(const Url& door, const std::optional<std::string>& path);

// The console path carried by a link "{scheme}://open?path=...", or nothing when the link is not
// acceptable. `scheme` is compared as given, so it must be lower case.
std::optional<std::string> path(const Url& link, std::string_view scheme = defaultScheme);

// The longest console path a link may carry, in user-perceived characters.
inline constexpr std::size_t maxLinkPathLength = 2000;

} // namespace vantel::AppRules
