#include "app/app.hpp"

namespace vantel {

// The console's pop-up windows are not opened yet: every request for a new window is refused.
std::shared_ptr<platform::WebView> App::createWebView(platform::WebView&,
                                                      std::shared_ptr<platform::WebViewConfiguration>,
                                                      const platform::NavigationAction&) {
    return nullptr;
}

} // namespace vantel
