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

// Whether a navigation the window keeps no page of may be handed to the system. Only the main
// frame's may: a sub-frame, sandboxed or not, must not open address after address with the
// user's handlers. Where the engine cannot name the frame, only a navigation the user started
// is handed over; any frame can navigate by script, but a gesture comes from the user.
bool mayOpenWithSystem(const platform::NavigationAction& action) {
    switch (action.frame) {
    case platform::NavigationFrame::Main:
        return true;
    case platform::NavigationFrame::Sub:
        return false;
    case platform::NavigationFrame::Unknown:
        return action.gesture == platform::UserGesture::Yes;
    }
    return false;
}

} // namespace

platform::NavigationPolicy App::decidePolicy(platform::WebView&, const platform::NavigationAction& action) {
    // An address that cannot be judged is not loaded; the engine names the initial empty
    // document about:blank or about:srcdoc, which parse.
    if (!action.request) {
        return platform::NavigationPolicy::Cancel;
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
    if (mayOpenWithSystem(action) && (!url.scheme() || text::lower(*url.scheme()) != "file")) {
        system_.application().openUrl(url);
    }
    return platform::NavigationPolicy::Cancel;
}

} // namespace vantel
