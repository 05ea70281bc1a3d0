#include "app/app.hpp"
#include "base/text.hpp"

#include <string_view>

namespace vantel {

namespace {

constexpr platform::Rect documentFrame{0, 0, 900, 760};
constexpr std::string_view documentsPath = "/api/documents/";

} // namespace

// Only the main web view has this object as its UI delegate, so only the console page itself
// opens windows: its documents get one of their own, its other pages replace it, and pages on
// other hosts go to the system.
std::shared_ptr<platform::WebView>
App::createWebView(platform::WebView& asking, std::shared_ptr<platform::WebViewConfiguration> configuration,
                   const platform::NavigationAction& action) {
    if (!action.request) {
        return nullptr;
    }
    const Url& url = action.request->url;

    // The engine's own documents (about:blank) get no window and never reach the system.
    if (isEngineAddress(url)) {
        return nullptr;
    }
    // Hosts compare exactly, an absent host equal only to an absent one; sign-in hosts are no
    // exception here. Other addresses leave by the navigation rule (navigation.cpp).
    if (url.host() != config_.door.host() || (url.scheme() && text::lower(*url.scheme()) == "file")) {
        leaveConsole(url, action);
        return nullptr;
    }

    if (!url.path().starts_with(documentsPath)) {
        asking.load(*action.request);
        return nullptr;
    }

    // A document window: no UI delegate, so it opens no further windows; the navigation policy
    // still applies inside it. The platform loads the request into the view given back.
    auto view = system_.webEngine().createWebView(documentFrame, std::move(configuration));
    if (!view) {
        return nullptr;
    }
    view->setNavigationDelegate(weak_from_this());

    auto documentWindow = system_.application().createWindow(view->frame(), platform::standardWindowStyle);
    documentWindow->setTitle(config_.appName + ": document");
    documentWindow->setContentView(view);
    documentWindow->center();
    documentWindow->makeKeyAndOrderFront();
    // Kept for the life of the process, also once closed.
    extraWindows.push_back(std::move(documentWindow));
    return view;
}

} // namespace vantel
