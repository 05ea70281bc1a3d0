// pickUpdate with newer, for the Mac and for an arm64 Linux machine: an offer is always newer than
// the running version, comes from the door's origin over https, carries a well-formed digest and
// is the system's own kind of package; the version order is strict.

#include "fuzz_check.hpp"
#include "rules/config.hpp"
#include "rules/updates.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::Url;
    using vantel::fuzz::check;
    namespace AppRules = vantel::AppRules;
    static const Url door = *Url::parse("https://console.vantel.test");

    // The first line is the running version, the rest the published list.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = std::min(input.find('\n'), input.size());
    const std::string mine = input.substr(0, lineEnd);
    const std::string list = lineEnd < input.size() ? input.substr(lineEnd + 1) : std::string();

    check(!AppRules::newer(mine, mine), "no version is newer than itself");

    // The Mac's packages, and an arm64 machine's Debian packages, which an entry's "arch" may name.
    AppRules::Packages arm64 = AppRules::linuxPackages;
    arm64.arch = "arm64";
    const AppRules::Packages* const systems[] = {&AppRules::macPackages, &arm64};
    for (const AppRules::Packages* packages : systems) {
        const auto offer = AppRules::pickUpdate(list, mine, door, *packages);
        if (!offer) {
            continue;
        }
        check(AppRules::newer(offer->version, mine), "an offer is newer than the running version");
        check(!AppRules::newer(mine, offer->version), "the running version is not newer than its offer");
        check(offer->source.scheme() == std::optional<std::string>("https"),
              "an offer is downloaded over https");
        check(AppRules::origin(offer->source) == AppRules::origin(door),
              "an offer comes from the door's origin");
        check(offer->sha256.size() == 64 &&
                  std::all_of(offer->sha256.begin(), offer->sha256.end(),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }),
              "an offer's digest is 64 lower-case hex digits");
        check(offer->name.ends_with(packages == &arm64 ? ".deb" : ".pkg"),
              "an offer is the system's own package");
    }
    return 0;
}
