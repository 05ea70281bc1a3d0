#include "app/app.hpp"
#include "base/text.hpp"

namespace vantel {

namespace {

// A sign-in host itself or any of its sub-domains; a look-alike that only ends with the same
// letters is not one.
bool isSignInHost(const std::string& host, const std::vector<std::string>& signIn) {
    for (const auto& entry : signIn) {
        if (host == entry || host.ends_with("." + entry)) {
            return true;
        }
    }
    return false;
}

} // namespace

platform::NavigationPolicy App::decidePolicy(platform::WebView&, const platform::NavigationAction& action) {
    if (!action.request) {
        return platform::NavigationPolicy::Allow;
    }
    const Url& url = action.request->url;
    // Addresses without a host (about:blank, data:, file:///...) stay with the engine's own rules.
    if (!url.host() || url.host()->empty()) {
        return platform::NavigationPolicy::Allow;
    }
    // Hosts compare exactly; scheme and port play no part.
    const std::string& host = *url.host();
    if (config_.door.host() && host == *config_.door.host()) {
        return platform::NavigationPolicy::Allow;
    }
    if (isSignInHost(host, config_.signIn)) {
        return platform::NavigationPolicy::Allow;
    }
    // Other addresses go to the user's browser or other handler, but never a local file: the
    // system would open or launch whatever a page names there.
    if (!url.scheme() || text::lower(*url.scheme()) != "file") {
        system_.application().openUrl(url);
    }
    return platform::NavigationPolicy::Cancel;
}

} // namespace vantel
