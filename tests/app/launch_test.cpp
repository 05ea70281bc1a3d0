/*
 * Runs the application object against fakes of the platform and checks what each stage of
 * launching leaves behind. Creation comes first; launching then brings up the web view, the window
 * and the helper and asks for the caches to be removed, and the page loads once that removal is
 * reported complete. Tests pick their moment by calling start(), finishLaunching() and
 * completeRemovals() apart, with bundle values, saved frames and files put in place beforehand.
 * The later tables cover the address of the first load and the window's frame when screens change.
 */
#include "app_fixture.hpp"
#include "case_name.hpp"

#include <algorithm>

namespace vantel::testing {
namespace {

namespace fs = std::filesystem;
using platform::Rect;
using Launch = AppTest;

// An empty call log and a missing settings folder show that creation touches neither the platform
// nor the disk, so tests can adjust state between start() and launching.
TEST_F(Launch, CreatingTheApplicationObjectDoesNothingYet) {
    start();
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fs::exists(temp / "home/.config/HX Vantel"));
}

TEST_F(Launch, EachStepFindsWhatItNeedsAndThePageLoadsAfterTheCachesAreGone) {
    const fs::path package = temp / "home/.cache/HX Vantel/updates/HX-Vantel-2-4-0.pkg";
    writeText(package, "old package");
    const fs::path settings = temp / "home/.config/HX Vantel/local-settings.json";

    // What the engine, the user and the helper would find at the moments they meet the
    // application: the view is made from its configuration, the window comes up, the helper
    // starts and reads the settings file, the caches are cleared.
    struct Seen {
        bool viewConfigured = false;
        bool windowReady = false;
        bool settingsUntouchedWhileWindowComesUp = false;
        bool windowShownWhenHelperStarts = false;
        bool packageGoneWhenHelperStarts = false;
        bool settingsHealedWhenHelperStarts = false;
        bool helperStartedBeforeCachesAreCleared = false;
    } seen;
    // The observer samples state at the moment a call is logged, since looking after launch()
    // would only show the end result. The flags start out false, so a call that is never logged
    // fails its expectations too.
    fake.log.observer = [&](const std::string& call) {
        if (call == "web.create") {
            const auto& configuration = *fake.engine.webViews.back()->configuration;
            seen.viewConfigured =
                configuration.applicationName == "HXVantelApp/2.4.1 (mac)" &&
                configuration.channelNames() == std::vector<std::string>{"vantelHelper", "vantelApp"};
        } else if (call == "window.front") {
            const auto& shown = *fake.app.windows.back();
            seen.windowReady = shown.title == "HX Vantel" && shown.contentView == fake.lastWebView() &&
                               shown.autosaveName == "HX Vantel main window" && !shown.framesSet.empty();
            // The file does not exist before launch either, so its absence here means nothing has
            // written it yet, and its presence at process.launch means it was written in between.
            seen.settingsUntouchedWhileWindowComesUp = !fs::exists(settings);
        } else if (call == "process.launch") {
            seen.windowShownWhenHelperStarts = !fake.app.windows.empty() &&
                                               fake.app.windows.back()->keyAndFront &&
                                               fake.app.activations == 1;
            seen.packageGoneWhenHelperStarts = !fs::exists(package);
            seen.settingsHealedWhenHelperStarts = fs::exists(settings);
        } else if (call == "data.remove") {
            seen.helperStartedBeforeCachesAreCleared = fake.launcher.launches.size() == 1;
        }
    };
    // launch() returns with the cache removal still pending, which the check on empty loads below
    // depends on.
    launch();

    EXPECT_TRUE(seen.viewConfigured);
    EXPECT_TRUE(seen.windowReady);
    EXPECT_TRUE(seen.settingsUntouchedWhileWindowComesUp);
    EXPECT_TRUE(seen.windowShownWhenHelperStarts);
    EXPECT_TRUE(seen.packageGoneWhenHelperStarts);
    EXPECT_TRUE(seen.settingsHealedWhenHelperStarts);
    EXPECT_TRUE(seen.helperStartedBeforeCachesAreCleared);
    // The order counts: the settings line has to come before the helper line.
    EXPECT_EQ(lines, (std::vector<std::string>{"set this Mac's settings to https://console.vantel.test",
                                               "helper started"}));

    // Nothing loads until the removal is done.
    EXPECT_TRUE(web().loads.empty());
    EXPECT_FALSE(AppTestAccess::loaded(*app));
    fake.engine.dataStore.completeRemovals();
    ASSERT_EQ(web().loads.size(), 1u);
    EXPECT_TRUE(AppTestAccess::loaded(*app));
}

TEST_F(Launch, WebViewSettings) {
    // White space around the commit is trimmed and its letters are lowered, so this value ends up
    // as HXVantelBuild/3f9a2c1d.
    fake.bundleValue.info["VantelCommit"] = " 3F9A2C1D\n";
    launch();
    EXPECT_EQ(fake.engine.webViews.size(), 1u);
    EXPECT_EQ(web().frame(), Rect{});
    EXPECT_EQ(web().configuration->applicationName, "HXVantelApp/2.4.1 (mac) HXVantelBuild/3f9a2c1d");
    EXPECT_EQ(web().configuration->channelNames(), (std::vector<std::string>{"vantelHelper", "vantelApp"}));
    EXPECT_EQ(web().inspectable, true);
    EXPECT_EQ(web().backForwardGestures, true);
    // The view holds its delegates weakly, so they are locked for the comparison, and the view
    // does not keep the application object alive.
    EXPECT_EQ(web().navigationDelegate.lock(), app);
    EXPECT_EQ(web().uiDelegate.lock(), app);

    // Both channels reach the application object: a message is taken, not refused.
    const auto frame = web().frameInfo(1, true, {"https", "console.vantel.test", 0});
    EXPECT_TRUE(web().postMessage("vantelHelper", Json::object(), frame));
    EXPECT_TRUE(web().postMessage("vantelApp", Json::object(), frame));
}

TEST_F(Launch, MarkWithoutBuildWhenTheCommitIsNotText) {
    // The eight digits would look like a commit if they were turned into text, so it is the
    // value's type that makes the build part drop out.
    fake.bundleValue.info["VantelCommit"] = 12345678;
    launch();
    EXPECT_EQ(web().configuration->applicationName, "HXVantelApp/2.4.1 (mac)");
}

TEST_F(Launch, WindowFillsTheMainScreensVisibleFrame) {
    fake.app.mainScreenValue = platform::Screen{{0, 25, 1920, 1055}};
    launch();
    ASSERT_EQ(fake.app.windows.size(), 1u);
    EXPECT_EQ(window().contentRect, (Rect{0, 25, 1920, 1055}));
    EXPECT_EQ(window().style, 15u);
    EXPECT_EQ(window().title, "HX Vantel");
    EXPECT_EQ(window().minSize, (platform::Size{900, 600}));
    EXPECT_EQ(window().framesSet, std::vector<Rect>{(Rect{0, 25, 1920, 1055})});
    EXPECT_EQ(window().autosaveName, "HX Vantel main window");
    EXPECT_EQ(window().contentView, fake.lastWebView());
    EXPECT_TRUE(window().keyAndFront);
    EXPECT_EQ(fake.app.activations, 1);
}

TEST_F(Launch, WindowWithoutMainScreen) {
    fake.app.mainScreenValue.reset();
    launch();
    EXPECT_EQ(window().contentRect, (Rect{0, 0, 1440, 900}));
    EXPECT_EQ(window().frame(), (Rect{0, 0, 1440, 900}));
}

TEST_F(Launch, WindowReopensWhereTheUserLeftIt) {
    // The key has to equal the window's autosave name. Restoring does not count in framesSet, so
    // an empty list shows that the launch did not put a default frame over the saved one.
    fake.savedFrames["HX Vantel main window"] = Rect{100, 120, 1000, 700};
    launch();
    EXPECT_EQ(window().frame(), (Rect{100, 120, 1000, 700}));
    EXPECT_TRUE(window().framesSet.empty());
}

TEST_F(Launch, NoLoadOnceTheApplicationObjectIsGone) {
    launch();
    const auto view = fake.lastWebView();
    app.reset();
    // The removal's completion runs after its owner is destroyed, so it may not rely on the object
    // still existing.
    fake.engine.dataStore.completeRemovals();
    EXPECT_TRUE(view->loads.empty());
}

TEST_F(Launch, CachesRemovedAreAllOfDiskMemoryAndFetch) {
    launch();
    ASSERT_EQ(fake.engine.dataStore.removals.size(), 1u);
    // The order of the types is no part of the rule, so a copy is sorted; the expected list has to
    // follow the sort order of the enumerators.
    auto types = fake.engine.dataStore.removals[0].types;
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<platform::WebsiteDataType>{platform::WebsiteDataType::DiskCache,
                                                             platform::WebsiteDataType::MemoryCache,
                                                             platform::WebsiteDataType::FetchCache}));
    // A start at the clock's epoch covers data of whatever age.
    EXPECT_EQ(fake.engine.dataStore.removals[0].since.time_since_epoch().count(), 0);
}

struct FirstLoadCase : NamedCase {
    // The settings file's door, used when the bundle has none.
    std::optional<std::string> savedDoor;
    // Placed in the application object directly, past the link rules, so that a path those rules
    // would refuse can be tried too.
    std::optional<std::string> pendingPath;
    std::string address;
};

class FirstLoad : public AppTest, public ::testing::WithParamInterface<FirstLoadCase> {};

TEST_P(FirstLoad, Address) {
    if (GetParam().savedDoor) {
        fake.bundleValue.info.erase("VantelDoor");
        writeText(fake.bundleValue.resources / "helper/local-settings.json",
                  R"({"door": ")" + *GetParam().savedDoor + R"("})");
    }
    // The pending path can only be placed once the object exists and has to be there before the
    // load, hence the separate steps in place of launch().
    start();
    AppTestAccess::pendingPath(*app) = GetParam().pendingPath;
    fake.app.finishLaunching();
    fake.engine.dataStore.completeRemovals();

    ASSERT_EQ(web().loads.size(), 1u);
    const platform::Request& request = web().loads[0];
    EXPECT_EQ(request.url.text(), GetParam().address);
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    EXPECT_EQ(request.cachePolicy, platform::CachePolicy::UseProtocolCachePolicy);
    EXPECT_FALSE(AppTestAccess::pendingPath(*app));
    EXPECT_TRUE(AppTestAccess::loaded(*app));
}

// The start page adds /app to the door's path with a single slash, while a pending path replaces
// the door's path and keeps host and port. Joined as plain text, ".evil.test/x" would give the
// host console.vantel.test.evil.test; the start page is loaded instead.
INSTANTIATE_TEST_SUITE_P(
    Launch, FirstLoad,
    ::testing::Values(
        FirstLoadCase{"startPage", std::nullopt, std::nullopt, "https://console.vantel.test/app"},
        FirstLoadCase{"doorPathStaysInFront", "https://console.internal.test:8080/console", std::nullopt,
                      "https://console.internal.test:8080/console/app"},
        FirstLoadCase{"doorWithTrailingSlash", "https://console.internal.test/console/", std::nullopt,
                      "https://console.internal.test/console/app"},
        FirstLoadCase{"pendingLink", std::nullopt, "/app/projects?tab=2",
                      "https://console.vantel.test/app/projects?tab=2"},
        FirstLoadCase{"pendingLinkReplacesDoorPath", "https://console.internal.test:8080/console",
                      "/app/projects", "https://console.internal.test:8080/app/projects"},
        FirstLoadCase{"pendingPathLeavingTheHost", std::nullopt, ".evil.test/x",
                      "https://console.vantel.test/app"}),
    CaseName{});

struct ScreenCase : NamedCase {
    Rect windowFrame;
    std::optional<platform::Screen> windowScreen;
    // Used only when the window is on no screen.
    std::optional<platform::Screen> mainScreen;
    Rect expected;
    bool frameSet;
};

// Covers x 0 to 1440 and y 25 to 900; the monitor joins it on the right at x 1440.
const platform::Screen laptop{{0, 25, 1440, 875}};
const platform::Screen monitor{{1440, 0, 1920, 1080}};

class ScreenChange : public AppTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenChange, KeepsTheWindowOnTheVisibleArea) {
    // A saved frame keeps the launch from setting one, so an entry in framesSet can only come from
    // the screen change.
    fake.savedFrames["HX Vantel main window"] = GetParam().windowFrame;
    launch();
    window().onScreen = GetParam().windowScreen;
    fake.app.mainScreenValue = GetParam().mainScreen;

    fake.app.changeScreens();
    EXPECT_EQ(window().frame(), GetParam().expected);
    EXPECT_EQ(window().framesSet.size(), GetParam().frameSet ? 1u : 0u);
}

// In the clipped case the window reaches x 1800 and y 1100, so the part within the laptop's 1440
// and 900 is 440 by 400. The window at x 1500 lies wholly on the monitor and outside the laptop,
// so judging it by the main screen would have moved it. With no screen at all there is nothing to
// fit the window to, and the frame stays.
INSTANTIATE_TEST_SUITE_P(
    Launch, ScreenChange,
    ::testing::Values(
        ScreenCase{"insideIsLeftAlone", {100, 100, 800, 600}, laptop, laptop, {100, 100, 800, 600}, false},
        ScreenCase{"halfOffIsClipped", {1000, 500, 800, 600}, laptop, laptop, {1000, 500, 440, 400}, true},
        ScreenCase{"whollyOutsideTakesTheVisibleFrame",
                   {3000, 2000, 800, 600},
                   laptop,
                   laptop,
                   laptop.visibleFrame,
                   true},
        ScreenCase{"ownScreenBeforeMainScreen",
                   {1500, 100, 800, 600},
                   monitor,
                   laptop,
                   {1500, 100, 800, 600},
                   false},
        ScreenCase{
            "mainScreenWhenOnNone", {1000, 500, 800, 600}, std::nullopt, laptop, {1000, 500, 440, 400}, true},
        ScreenCase{"noScreenAtAll",
                   {3000, 2000, 800, 600},
                   std::nullopt,
                   std::nullopt,
                   {3000, 2000, 800, 600},
                   false}),
    CaseName{});

TEST_F(Launch, ScreenChangesAfterTheApplicationObjectIsGoneDoNothing) {
    // The same frame is moved in the wholly outside case above, so finding it unchanged shows that
    // the screen change had no effect here.
    fake.savedFrames["HX Vantel main window"] = Rect{3000, 2000, 800, 600};
    launch();
    const auto mainWindow = fake.lastWindow();
    app.reset();
    fake.app.changeScreens();
    EXPECT_EQ(mainWindow->frame(), (Rect{3000, 2000, 800, 600}));
}

} // namespace
} // namespace vantel::testing
