#include "app/app.hpp"
#include "relay/page_scripts.hpp"
#include "rules/links.hpp"
#include "settings/settings_repair.hpp"

#include <chrono>

namespace vantel {

namespace {

// The window system saves and restores the main window's frame under this name.
constexpr std::string_view mainWindowName = "HX Vantel main window";
// The window's content rectangle when the system reports no main screen.
constexpr platform::Rect fallbackContentRect{0, 0, 1440, 900};
constexpr platform::Size minimumWindowSize{900, 600};
constexpr std::chrono::seconds firstLoadTimeout{60};

} // namespace

void App::applicationDidFinishLaunching() {
    auto& engine = system_.webEngine();
    auto& application = system_.application();

    const auto configuration = engine.makeConfiguration();
    configuration->setApplicationNameForUserAgent(
        AppRules::mark(config_.myVersion, textValue(system_.bundle(), "VantelCommit")));

    // Before the helper starts, so that nothing it could be using is deleted.
    removeLeftoverInstallers();

    configuration->addScriptMessageHandler(weak_from_this(), relayChannel);
    configuration->setRelayChannel(relayChannel, relayFunction, weak_from_this());
    configuration->addScriptMessageHandler(weak_from_this(), "vantelApp");

    web = engine.createWebView(platform::Rect{}, configuration);
    web->setInspectable(true);
    web->setNavigationDelegate(weak_from_this());
    web->setUIDelegate(weak_from_this());
    web->setAllowsBackForwardNavigationGestures(true);
    web->setStartPage(config_.door.appendingPathComponent("app"));

    const auto screen = application.mainScreen();
    const platform::Rect contentRect = screen ? screen->visibleFrame : fallbackContentRect;
    window = application.createWindow(contentRect, platform::standardWindowStyle);
    window->setTitle(config_.appName);
    window->setMinSize(minimumWindowSize);
    if (!window->setFrameUsingName(mainWindowName)) {
        window->setFrame(contentRect);
    }
    window->setFrameAutosaveName(mainWindowName);
    window->setContentView(web);
    window->makeKeyAndOrderFront();
    application.activate();

    application.onScreenParametersChanged([weak = weak_from_this()] {
        if (const auto app = weak.lock()) {
            app->fitWindowToScreen();
        }
    });

    // A write cut short by a crash leaves its temporary file; nothing else writes there now.
    removeLeftoverSettingsTemporaries(config_.settingsFile);
    // The helper reads the settings file, so it starts on a healed one.
    healSettings(config_.settingsFile, config_.packagedDoor, config_.packagedClient, config_.packagedMcp,
                 config_.door, log_, system_.flavour().texts.settingsSet);
    startHelper();

    // The page loads only after the caches are gone, so it cannot come from a stale cache.
    engine.defaultDataStore().removeData({platform::WebsiteDataType::DiskCache,
                                          platform::WebsiteDataType::MemoryCache,
                                          platform::WebsiteDataType::FetchCache},
                                         std::chrono::system_clock::time_point{}, [weak = weak_from_this()] {
                                             if (const auto app = weak.lock()) {
                                                 app->loadFirstPage();
                                             }
                                         });
}

void App::loadFirstPage() {
    const Url address =
        AppRules::address(config_.door, pendingPath).value_or(config_.door.appendingPathComponent("app"));
    web->load(
        platform::Request{address, platform::CachePolicy::UseProtocolCachePolicy, firstLoadTimeout, {}});
    pendingPath.reset();
    loaded = true;
}

void App::fitWindowToScreen() {
    if (!window) {
        return;
    }
    auto screen = window->screen();
    if (!screen) {
        screen = system_.application().mainScreen();
    }
    if (!screen) {
        return;
    }
    const platform::Rect visible = screen->visibleFrame;
    const platform::Rect frame = window->frame();
    if (visible.contains(frame)) {
        return;
    }
    // Clip rather than move, unless the window lies wholly outside the visible area.
    const platform::Rect inside = frame.intersection(visible);
    window->setFrame(inside.isEmpty() ? visible : inside);
}

} // namespace vantel
