// The link rule with AppRules::address: a link the rule accepts always forms its address, and
// that address never leaves the door's scheme, host and port.

#include "base/url.hpp"
#include "fuzz_check.hpp"
#include "rules/config.hpp"
#include "rules/links.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::Url;
    using vantel::fuzz::check;
    namespace AppRules = vantel::AppRules;
    // The doors cover a default port, an explicit port with a path, an IPv6 literal and plain
    // http. They are parsed once, on the first input.
    static const std::array<Url, 4> doors = {
        *Url::parse("https://console.vantel.test"), *Url::parse("https://console.vantel.test:8443/console/"),
        *Url::parse("https://[::1]:8443"), *Url::parse("http://127.0.0.1:8080")};
    if (size < 1) {
        return 0;
    }
    // The size check above guarantees this byte. A first byte of 6 gives 6 % 4 = 2, the IPv6 door,
    // and the link text starts at the second byte.
    const Url& door = doors[data[0] % doors.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto link = Url::parseEncoding(text);
    if (!link) {
        return 0;
    }
    const auto path = AppRules::path(*link, "hxvantel");
    if (!path) {
        return 0;
    }
    // Emptiness is tested first because front() needs a character. A leading "//" would be
    // resolved as a new host, not as a path.
    check(!path->empty() && path->front() == '/' && !path->starts_with("//"),
          "an accepted path is a console path");
    const auto address = AppRules::address(door, path);
    check(address.has_value(), "an accepted link forms its address");
    check(address->scheme() == door.scheme() && address->host() == door.host() &&
              address->port() == door.port(),
          "an accepted link stays on the door's scheme, host and port");
    check(AppRules::origin(*address) == AppRules::origin(door), "an accepted link keeps the door's origin");
    // A user part would slip past the scheme, host and port comparison, so it is checked
    // separately.
    check(!address->user(), "an accepted link adds no user part");
    return 0;
}
