#include "rules/links.hpp"

#include "app/app.hpp"

#include <chrono>

namespace vantel {

namespace {

constexpr std::chrono::seconds linkLoadTimeout{60};

} // namespace

void App::applicationOpen(const std::vector<Url>& urls) {
    // Only the first acceptable link of a delivery counts; the rest are not looked at.
    std::optional<std::string> path;
    for (const Url& link : urls) {
        path = AppRules::path(link, config_.appScheme);
        if (path) {
            break;
        }
    }
    if (!path) {
        log_("not opened: not a Vantel link");
        return;
    }

    const std::optional<Url> address = loaded && web ? AppRules::address(config_.door, path) : std::nullopt;
    if (address) {
        web->load(
            platform::Request{*address, platform::CachePolicy::UseProtocolCachePolicy, linkLoadTimeout, {}});
    } else {
        // Before the first load the page waits for it; the latest link wins.
        pendingPath = path;
    }

    if (window) {
        window->makeKeyAndOrderFront();
    }
    system_.application().activate();
    log_("opened from an Open in HX Vantel link");
}

} // namespace vantel
