#include "app/app.hpp"
#include "base/text.hpp"

#include <array>
#include <string_view>

// Who asked for a navigation, and where an address that would leave the console goes.
//
// Addresses on the door's host or a sign-in host load in the view (the host alone is compared).
// Engine-internal addresses (about:, data:, blob:, javascript:) stay with the engine; file:
// addresses are never loaded and never handed over. Every other address would leave the console
// for the system, and the engine cannot always say which frame asked for it. What it can know
// decides, in this order:
//
// 1. A trusted click on a link (or a key that activated one), reported with the link's address
//    and frame and used by the one navigation to that address that follows it: a main-frame
//    link goes to the system; a sub-frame link only for http, https and mailto.
// 2. A navigation asked while the document has no child frames can only be the main frame's:
//    it goes to the system, whether the user started it or a script did.
// 3. Anything else (child frames present and no link click that explains it) is neither handed
//    over nor dropped silently: the console window offers http, https and mailto on its bar,
//    "Open" or "Dismiss"; the latest offer replaces the one before, and the bar goes with the
//    next main-frame navigation. Other schemes are cancelled.
//
// Every navigation that is cancelled, handed over or offered logs one line with scheme, host and
// path only.

namespace vantel {

namespace {

// Schemes whose documents the engine makes itself.
constexpr std::array<std::string_view, 4> engineSchemes{"about", "data", "blob", "javascript"};
// Schemes a frame that is not known to be the main one may still have opened elsewhere.
constexpr std::array<std::string_view, 3> everydaySchemes{"http", "https", "mailto"};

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

bool hasHost(const Url& url) {
    return url.host() && !url.host()->empty();
}

template <std::size_t N> bool schemeIn(const Url& url, const std::array<std::string_view, N>& schemes) {
    if (!url.scheme()) {
        return false;
    }
    const std::string scheme = text::lower(*url.scheme());
    for (const std::string_view entry : schemes) {
        if (scheme == entry) {
            return true;
        }
    }
    return false;
}

// What the bar names: scheme and host, or scheme and address for one without a host (mailto:).
std::string offeredName(const Url& url) {
    const std::string scheme = url.scheme().value_or("");
    if (hasHost(url)) {
        return scheme + "://" + *url.host();
    }
    return scheme + ":" + url.path();
}

enum class Leave { System, Offer, Cancel };

Leave leaveFor(const Url& url, const platform::NavigationAction& action) {
    if (!url.scheme() || text::lower(*url.scheme()) == "file") {
        return Leave::Cancel;
    }
    const bool everyday = schemeIn(url, everydaySchemes);
    if (action.cause == platform::NavigationCause::LinkActivation) {
        if (action.frame == platform::NavigationFrame::Main) {
            return Leave::System;
        }
        return everyday ? Leave::System : Leave::Cancel;
    }
    if (action.frame == platform::NavigationFrame::Main) {
        return Leave::System;
    }
    return everyday ? Leave::Offer : Leave::Cancel;
}

} // namespace

bool App::isEngineAddress(const Url& url) {
    return !hasHost(url) && schemeIn(url, engineSchemes);
}

void App::leaveConsole(const Url& url, const platform::NavigationAction& action) {
    switch (leaveFor(url, action)) {
    case Leave::System:
        log_("navigation handed to the system: " + url.loggable());
        system_.application().openUrl(url);
        return;
    case Leave::Cancel:
        log_("navigation cancelled: " + url.loggable());
        return;
    case Leave::Offer:
        break;
    }
    log_("navigation offered: " + url.loggable());
    if (!window) {
        return;
    }
    windowBar = WindowBar::NavigationOffer;
    window->showBar(
        {"The console wants to open " + offeredName(url) + " in another application", {"Open", "Dismiss"}},
        [weak = weak_from_this(), url](std::size_t button) {
            const auto app = weak.lock();
            if (!app) {
                return;
            }
            app->windowBar = WindowBar::None;
            if (button == 0) {
                app->system_.application().openUrl(url);
            }
            app->showHelperBar();
        });
}

void App::navigationEnded(platform::WebView& view, const std::vector<platform::FrameInfo>& documents) {
    if (!window || &view != web.get()) {
        return;
    }
    for (const platform::FrameInfo& document : documents) {
        if (document.isMainFrame) {
            if (windowBar == WindowBar::NavigationOffer) {
                windowBar = WindowBar::None;
                window->hideBar();
                showHelperBar();
            }
            return;
        }
    }
}

platform::NavigationPolicy App::decidePolicy(platform::WebView&, const platform::NavigationAction& action) {
    // An address that cannot be judged is not loaded; the engine names the initial empty
    // document about:blank or about:srcdoc, which parse.
    if (!action.request) {
        return platform::NavigationPolicy::Cancel;
    }
    const Url& url = action.request->url;
    if (isEngineAddress(url)) {
        return platform::NavigationPolicy::Allow;
    }
    if (hasHost(url)) {
        // Hosts compare exactly; scheme and port play no part.
        const std::string& host = *url.host();
        const bool local = url.scheme() && text::lower(*url.scheme()) == "file";
        if (!local && config_.door.host() && host == *config_.door.host()) {
            return platform::NavigationPolicy::Allow;
        }
        if (!local && isSignInHost(host, config_.signIn)) {
            return platform::NavigationPolicy::Allow;
        }
    }
    leaveConsole(url, action);
    return platform::NavigationPolicy::Cancel;
}

} // namespace vantel
