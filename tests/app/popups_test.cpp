/*
 * Exercises what the application does when a page asks for a new window. Requests start at a fake
 * web view, and the effects are read back from the fakes: the view returned, the windows created,
 * the pages loaded and the addresses handed to the system. A table covers the choice by address
 * for the main page. The remaining tests cover how a document window is set up, what its own page
 * may open and how long the window lives.
 */
#include "app_fixture.hpp"
#include "case_name.hpp"

namespace vantel::testing {
namespace {

using platform::Rect;

enum class Outcome {
    // A document window of its own shows the page.
    DocumentWindow,
    // The page replaces the one in the main window.
    MainWindow,
    // The address goes to the system, and the main page stays as it is.
    OpenedWithSystem,
    // No window, no load and nothing handed to the system.
    Ignored,
};

// Filled as an aggregate: the first value of a row goes to the NamedCase base, then come the
// address and the outcome. Reordering the fields breaks the rows below.
struct PopupCase : NamedCase {
    // Absent: the request carries no address.
    std::optional<std::string> address;
    Outcome outcome;
};

class PopupTest : public AppTest {
protected:
    void SetUp() override {
        launch();
        // The main view and window are fetched now, while they are the latest ones. Once a
        // document window opens, lastWebView() and lastWindow() name that one instead.
        fake.engine.dataStore.completeRemovals();
        main = fake.lastWebView();
        mainWindow = fake.lastWindow();
    }

    std::shared_ptr<platform::WebView> request(const std::string& address) {
        // Url::parse() gives an empty optional for an address it cannot read, which would arrive
        // as a request without an address.
        return main->requestNewWindow(Url::parse(address));
    }

    std::shared_ptr<fake::FakeWebView> main;
    std::shared_ptr<fake::FakeWindow> mainWindow;
};

class Popups : public PopupTest, public ::testing::WithParamInterface<PopupCase> {};

TEST_P(Popups, NewWindowRequestOfTheMainPage) {
    const auto& row = GetParam();
    const std::optional<Url> url = row.address ? Url::parse(*row.address) : std::nullopt;
    // Without this check a mistyped address would turn into a request with no address, and a row
    // expecting Ignored would pass for the wrong reason.
    ASSERT_EQ(url.has_value(), row.address.has_value()) << "bad fixture address";

    const auto view = main->requestNewWindow(url);

    // Only a document window hands a view back to the engine. The other outcomes return null, even
    // when the address is loaded or opened elsewhere.
    EXPECT_EQ(view != nullptr, row.outcome == Outcome::DocumentWindow);
    // The main window is always one of the count, so a document makes two, while the application's
    // list of extra windows holds just the new one.
    EXPECT_EQ(fake.app.windows.size(), row.outcome == Outcome::DocumentWindow ? 2u : 1u);
    EXPECT_EQ(AppTestAccess::extraWindows(*app).size(), row.outcome == Outcome::DocumentWindow ? 1u : 0u);
    if (row.outcome == Outcome::MainWindow) {
        // The first load is the one from launch, and the popup's address must be the second.
        ASSERT_EQ(main->loads.size(), 2u);
        EXPECT_EQ(main->loads.back().url, *url);
    } else {
        EXPECT_EQ(main->loads.size(), 1u) << "the main page stays";
    }
    if (row.outcome == Outcome::OpenedWithSystem) {
        // Dereferencing is fine here because each row with this outcome has an address, and the
        // check above proved that it parsed.
        EXPECT_EQ(fake.app.openedUrls, std::vector<Url>{*url});
    } else {
        EXPECT_TRUE(fake.app.openedUrls.empty());
    }
}

// The path must begin with "/api/documents/" in exactly this case: "/api/documents" and
// "/API/documents/17" load in the main window instead. The port does not matter, but the host is
// compared as written, so "Console.Vantel.Test" goes to the system.
INSTANTIATE_TEST_SUITE_P(
    Launch, Popups,
    ::testing::Values(
        PopupCase{"document", "https://console.vantel.test/api/documents/17", Outcome::DocumentWindow},
        PopupCase{"documentOnAnotherPort", "https://console.vantel.test:8443/api/documents/17",
                  Outcome::DocumentWindow},
        PopupCase{"documentsWithoutSlash", "https://console.vantel.test/api/documents", Outcome::MainWindow},
        PopupCase{"documentsInOtherCase", "https://console.vantel.test/API/documents/17",
                  Outcome::MainWindow},
        PopupCase{"otherConsolePage", "https://console.vantel.test/app/projects?tab=2", Outcome::MainWindow},
        PopupCase{"doorHostInOtherCase", "https://Console.Vantel.Test/api/documents/17",
                  Outcome::OpenedWithSystem},
        PopupCase{"signInHost", "https://login.microsoftonline.com/common/oauth2", Outcome::OpenedWithSystem},
        PopupCase{"otherHost", "https://example.com/api/documents/17", Outcome::OpenedWithSystem},
        // The engine's own documents get no window and never reach the system.
        PopupCase{"blankPage", "about:blank", Outcome::Ignored},
        // The system would open or launch whatever local file a page names.
        PopupCase{"localFile", "file:///usr/bin/xterm", Outcome::Ignored},
        PopupCase{"localFileInCapitals", "FILE:///etc/passwd", Outcome::Ignored},
        PopupCase{"noAddress", std::nullopt, Outcome::Ignored}),
    CaseName{});

using DocumentWindows = PopupTest;

TEST_F(DocumentWindows, ADocumentOpensInAWindowOfItsOwn) {
    const auto given = request("https://console.vantel.test/api/documents/17");
    // The application returns the platform's interface; the cast gives access to what the fake
    // recorded.
    const auto view = std::dynamic_pointer_cast<fake::FakeWebView>(given);
    ASSERT_TRUE(view);
    const auto& window = *fake.lastWindow();

    EXPECT_EQ(view->frame(), (Rect{0, 0, 900, 760}));
    EXPECT_EQ(view->configuration, main->configuration) << "the configuration the platform passed";
    EXPECT_EQ(view->navigationDelegate.lock(), app);
    EXPECT_FALSE(view->uiDelegate.lock());
    // An unset option and one set to false both pass here; only switching it on fails.
    EXPECT_FALSE(view->inspectable.value_or(false));
    EXPECT_FALSE(view->backForwardGestures.value_or(false));
    // The platform loads the request into the view it is given; the application does not.
    ASSERT_EQ(view->loads.size(), 1u);
    EXPECT_EQ(view->loads[0].url.text(), "https://console.vantel.test/api/documents/17");

    EXPECT_EQ(window.contentRect, (Rect{0, 0, 900, 760}));
    EXPECT_EQ(window.style, 15u);
    EXPECT_EQ(window.title, "HX Vantel: document");
    EXPECT_EQ(window.contentView, given);
    EXPECT_TRUE(window.centered);
    EXPECT_TRUE(window.keyAndFront);
    EXPECT_EQ(window.autosaveName, "");
    EXPECT_FALSE(window.minSize);
    EXPECT_EQ(AppTestAccess::extraWindows(*app),
              std::vector<std::shared_ptr<platform::Window>>{fake.lastWindow()});
}

TEST_F(DocumentWindows, ThePageOfADocumentWindowOpensNoFurtherWindows) {
    const auto view =
        std::dynamic_pointer_cast<fake::FakeWebView>(request("https://console.vantel.test/api/documents/17"));
    ASSERT_TRUE(view);
    // The same kinds of address, asked for by the main page, would open a window or go to the
    // system. From a document window both give null and have no effect, so the count stays at two:
    // the main window and this document.
    EXPECT_FALSE(view->requestNewWindow(Url::parse("https://console.vantel.test/api/documents/18")));
    EXPECT_FALSE(view->requestNewWindow(Url::parse("https://example.com/")));
    EXPECT_EQ(fake.app.windows.size(), 2u);
    EXPECT_TRUE(fake.app.openedUrls.empty());
}

TEST_F(DocumentWindows, EveryDocumentGetsANewWindowKeptForTheWholeRun) {
    // Weak pointers let the test watch the windows without keeping them alive itself.
    std::weak_ptr<platform::Window> first;
    std::weak_ptr<platform::Window> second;
    {
        const auto one = request("https://console.vantel.test/api/documents/17");
        first = fake.lastWindow();
        // The same document again is not given the earlier window.
        const auto two = request("https://console.vantel.test/api/documents/17");
        second = fake.lastWindow();
        // The views returned are released at the end of this block, so the test does not prolong
        // their lives either.
        ASSERT_TRUE(one && two);
        EXPECT_NE(one, two);
    }
    // This also fails if both windows are already gone, since two null pointers compare equal.
    EXPECT_NE(first.lock(), second.lock());
    EXPECT_EQ(AppTestAccess::extraWindows(*app).size(), 2u);

    // Once the window system lets go of them (closed windows), the application still holds both.
    fake.app.windows.clear();
    // The fake engine's list of views is emptied as well, so that it cannot be what keeps a
    // document's objects alive.
    fake.engine.webViews.clear();
    EXPECT_TRUE(first.lock());
    EXPECT_TRUE(second.lock());
    EXPECT_EQ(AppTestAccess::extraWindows(*app).size(), 2u);
}

} // namespace
} // namespace vantel::testing
