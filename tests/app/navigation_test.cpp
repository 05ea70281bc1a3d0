/*
 * Asks the application, through fake web views, whether a navigation may go ahead, and checks what
 * becomes of the address if not. Addresses on the console's host or the sign-in hosts are allowed,
 * as are a few of the engine's own; others are cancelled and then handed to the system, offered on
 * the window's bar or dropped, depending on the scheme and on who asked. The first table fixes the
 * rule by address, the second by frame, gesture and cause. The bar's tests follow an offer until
 * it is opened, dismissed, replaced or removed by a new page.
 */
#include "app_fixture.hpp"
#include "case_name.hpp"

namespace vantel::testing {
namespace {

using platform::NavigationPolicy;

// The engine only learns Allow or Cancel, so the last three values look alike to it; the tests
// tell them apart by openedUrls and the window's bar.
enum class Outcome {
    Allowed,
    // Cancelled, and the address handed to the system.
    OpenedWithSystem,
    // Cancelled, and not handed on.
    Blocked,
    // Cancelled, and offered on the console window's bar.
    Offered,
};

struct NavigationCase : NamedCase {
    // Absent: the action's request carries no address.
    std::optional<std::string> address;
    Outcome outcome;
};

constexpr auto allow = Outcome::Allowed;
// In the tables this stands for a cancelled navigation whose address the system gets, not for
// cancelling alone.
constexpr auto cancel = Outcome::OpenedWithSystem;
constexpr auto blocked = Outcome::Blocked;
constexpr auto offered = Outcome::Offered;

class Navigation : public AppTest, public ::testing::WithParamInterface<NavigationCase> {
protected:
    // The first load is finished here, so loads already holds the console page when a decision is
    // asked for.
    void SetUp() override {
        launch();
        fake.engine.dataStore.completeRemovals();
    }

    void expectDecision(fake::FakeWebView& view) {
        const auto& row = GetParam();
        const std::optional<Url> url = row.address ? Url::parse(*row.address) : std::nullopt;
        // Without this check an address that fails to parse would pass as the case with no
        // address.
        ASSERT_EQ(url.has_value(), row.address.has_value()) << "bad fixture address";
        const auto loadsBefore = view.loads.size();

        EXPECT_EQ(view.decide(url),
                  row.outcome == allow ? NavigationPolicy::Allow : NavigationPolicy::Cancel);
        if (row.outcome == cancel) {
            EXPECT_EQ(fake.app.openedUrls, std::vector<Url>{*url});
        } else {
            EXPECT_TRUE(fake.app.openedUrls.empty());
        }
        EXPECT_EQ(view.loads.size(), loadsBefore) << "the decision loads nothing itself";
    }
};

TEST_P(Navigation, MainWebView) {
    expectDecision(web());
}

// The same rule answers every web view the application delegates for, whatever frame asks.
TEST_P(Navigation, AnotherWebView) {
    auto configuration = fake.engine.makeConfiguration();
    // Created straight from the engine, this view is not the one the window shows; setting the
    // delegate is what ties it to the application.
    auto other = std::dynamic_pointer_cast<fake::FakeWebView>(fake.engine.createWebView({}, configuration));
    other->setNavigationDelegate(app);
    expectDecision(*other);
}

// A sign-in host also matches with a dot and more in front, so eu.login.microsoftonline.com passes
// and evilmicrosoft.com does not. For the door only the exact host counts, in the same case, while
// another port or the schemes http and wss make no difference. File addresses are blocked even on
// the door's host, so a matching host is not enough to let them through.
INSTANTIATE_TEST_SUITE_P(
    Launch, Navigation,
    ::testing::Values(NavigationCase{"doorHost", "https://console.vantel.test/app/projects", allow},
                      NavigationCase{"doorHostOtherScheme", "http://console.vantel.test/", allow},
                      NavigationCase{"doorHostOtherPort", "https://console.vantel.test:8443/x", allow},
                      NavigationCase{"doorHostWebSocket", "wss://console.vantel.test/socket", allow},
                      NavigationCase{"doorHostInOtherCase", "https://Console.Vantel.Test/", cancel},
                      NavigationCase{"subDomainOfTheDoor", "https://www.console.vantel.test/", cancel},
                      NavigationCase{"signInPages", "https://login.microsoftonline.com/common/oauth2", allow},
                      NavigationCase{"personalAccounts", "https://login.live.com/", allow},
                      NavigationCase{"signInPagesLegacyHost", "https://login.windows.net/", allow},
                      NavigationCase{"signInScripts", "https://aadcdn.msauth.net/shared/1.0/x.js", allow},
                      NavigationCase{"signInStyles", "https://aadcdn.msftauth.net/x.css", allow},
                      NavigationCase{"seamlessSignOn", "https://autologon.microsoftazuread-sso.com/", allow},
                      NavigationCase{"deviceSignIn", "https://microsoft.com/devicelogin", allow},
                      NavigationCase{"signInSubDomain", "https://eu.login.microsoftonline.com/", allow},
                      NavigationCase{"deviceSignInSubDomain", "https://www.microsoft.com/devicelogin", allow},
                      NavigationCase{"lookAlikeWithoutDot", "https://evilmicrosoft.com/", cancel},
                      NavigationCase{"signInHostAsPrefix", "https://login.live.com.evil.test/", cancel},
                      NavigationCase{"otherHost", "https://example.com/page", cancel},
                      // Addresses without a host leave for the system, but for the engine's own.
                      NavigationCase{"mailLink", "mailto:help@vantel.test", cancel},
                      NavigationCase{"phoneNumber", "tel:+15550100", cancel},
                      NavigationCase{"customScheme", "zoommtg:join?confno=1", cancel},
                      NavigationCase{"blankPage", "about:blank", allow},
                      NavigationCase{"dataAddress", "data:text/html,hello", allow},
                      NavigationCase{"blobAddress", "blob:https://console.vantel.test/5e1f", allow},
                      NavigationCase{"scriptAddress", "javascript:void(0)", allow},
                      NavigationCase{"localFileWithoutHost", "file:///etc/hosts", blocked},
                      NavigationCase{"localFileOnTheDoorsHost", "file://console.vantel.test/etc/hosts",
                                     blocked},
                      NavigationCase{"localFileOnAHost", "file://localhost/Applications/Tool.app", blocked},
                      NavigationCase{"localFileSchemeInCapitals", "FILE://server/share/run.sh", blocked},
                      NavigationCase{"srcdocFrame", "about:srcdoc", allow},
                      // An address the engine could not make into one cannot be judged.
                      NavigationCase{"noAddress", std::nullopt, blocked}),
    CaseName{});

using platform::NavigationCause;
using platform::NavigationFrame;
using platform::UserGesture;

// Who asked for a navigation that would leave the console, as far as the engine knows, and where
// each scheme goes then.
struct FrameCase : NamedCase {
    NavigationFrame frame;
    NavigationCause cause;
    UserGesture gesture;
    // For https, mailto and smb addresses.
    Outcome web;
    Outcome mail;
    Outcome other;
};

class NavigationFrames : public AppTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(NavigationFrames, WhoAskedDecidesWhereAnAddressGoes) {
    launch();
    const FrameCase& row = GetParam();
    auto& window = *fake.lastWindow();
    for (const auto& [address, outcome] : {std::pair{"https://other.example/page?code=1", row.web},
                                           std::pair{"mailto:help@vantel.test", row.mail},
                                           std::pair{"smb://other.example/share", row.other}}) {
        SCOPED_TRACE(address);
        const Url url = *Url::parse(address);
        // The opened addresses, the bar and the lines are cleared for each address, as what one
        // leaves behind would count towards the next.
        fake.app.openedUrls.clear();
        window.hideBar();
        lines.clear();
        EXPECT_EQ(web().decide(url, row.frame, row.gesture, row.cause), NavigationPolicy::Cancel);
        EXPECT_EQ(fake.app.openedUrls, outcome == cancel ? std::vector<Url>{url} : std::vector<Url>{});
        EXPECT_EQ(window.bar.has_value(), outcome == offered);
        // One line, without the query.
        const std::string path = url.loggable();
        // The last choice takes whatever is neither offered nor blocked, so a row with allow in it
        // would expect the wrong words.
        const char* said = outcome == offered   ? "navigation offered: "
                           : outcome == blocked ? "navigation cancelled: "
                                                : "navigation handed to the system: ";
        EXPECT_EQ(lines, std::vector<std::string>{said + path});
    }
    // Allowed hosts stay allowed whoever asks.
    EXPECT_EQ(web().decide(Url::parse("https://console.vantel.test/app"), row.frame, row.gesture, row.cause),
              NavigationPolicy::Allow);
}

// When the main frame asked, all three addresses go to the system. A link click in a sub-frame
// sends https and mailto there, but smb is blocked. Without a link click, a sub-frame or an
// unknown frame gets https and mailto offered and smb blocked, and for the unknown frame a user
// gesture does not change that.
INSTANTIATE_TEST_SUITE_P(
    Frames, NavigationFrames,
    ::testing::Values(FrameCase{"MainFrameLink", NavigationFrame::Main, NavigationCause::LinkActivation,
                                UserGesture::Yes, cancel, cancel, cancel},
                      FrameCase{"SubFrameLink", NavigationFrame::Sub, NavigationCause::LinkActivation,
                                UserGesture::Yes, cancel, cancel, blocked},
                      // No child frames: only the main frame can have asked.
                      FrameCase{"MainFrameByScript", NavigationFrame::Main, NavigationCause::Other,
                                UserGesture::No, cancel, cancel, cancel},
                      FrameCase{"MainFrameByTheUser", NavigationFrame::Main, NavigationCause::Other,
                                UserGesture::Yes, cancel, cancel, cancel},
                      // Child frames present and no link click that explains it, with a gesture or without.
                      FrameCase{"UnknownFrameByScript", NavigationFrame::Unknown, NavigationCause::Other,
                                UserGesture::No, offered, offered, blocked},
                      FrameCase{"UnknownFrameByTheUser", NavigationFrame::Unknown, NavigationCause::Other,
                                UserGesture::Yes, offered, offered, blocked},
                      FrameCase{"SubFrameByScript", NavigationFrame::Sub, NavigationCause::Other,
                                UserGesture::No, offered, offered, blocked}),
    CaseName{});

class OfferBar : public AppTest {
protected:
    void SetUp() override {
        launch();
        window = fake.lastWindow();
    }
    // The unknown frame is what turns a web or mail address into an offer. Only the cancelling is
    // checked here; the bar is left to the caller.
    void offer(const std::string& address) {
        EXPECT_EQ(web().decide(Url::parse(address), NavigationFrame::Unknown), NavigationPolicy::Cancel);
    }
    std::shared_ptr<fake::FakeWindow> window;
};

TEST_F(OfferBar, OpenHandsTheAddressOverOnceAndDismissDoesNot) {
    offer("https://other.example/report?id=7");
    ASSERT_TRUE(window->bar);
    // The bar names scheme and host only, leaving out /report?id=7, while Open hands over the
    // whole address.
    EXPECT_EQ(*window->bar,
              (platform::Bar{"The console wants to open https://other.example in another application",
                             {"Open", "Dismiss"}}));
    EXPECT_TRUE(fake.app.openedUrls.empty()) << "nothing leaves before the user says so";
    EXPECT_TRUE(window->press("Open"));
    EXPECT_EQ(fake.app.openedUrls, std::vector<Url>{*Url::parse("https://other.example/report?id=7")});
    EXPECT_FALSE(window->bar);
    // The first press took the bar away, so a second one finds no button and returns false, and
    // the address is not opened twice.
    EXPECT_FALSE(window->press("Open"));

    offer("mailto:help@vantel.test");
    // A mail address has no host to shorten it to, so it is shown whole.
    EXPECT_EQ(window->bar->text, "The console wants to open mailto:help@vantel.test in another application");
    EXPECT_TRUE(window->press("Dismiss"));
    // The one entry is from the earlier Open; Dismiss added none.
    EXPECT_EQ(fake.app.openedUrls.size(), 1u);
}

TEST_F(OfferBar, TheLatestOfferReplacesTheEarlierAndTheNextPageRemovesIt) {
    // The first offer is never answered: the second takes its place on the bar, and Open then
    // hands over only the second address.
    offer("https://first.example/");
    offer("https://second.example/");
    ASSERT_TRUE(window->bar);
    EXPECT_EQ(window->bar->text, "The console wants to open https://second.example in another application");
    EXPECT_TRUE(window->press("Open"));
    EXPECT_EQ(fake.app.openedUrls, std::vector<Url>{*Url::parse("https://second.example/")});

    offer("https://third.example/");
    // This frame is not the main one, so its new document must not take away an offer the user may
    // still answer.
    const auto frame = web().frameInfo(7, false, {"https", "console.vantel.test", 0});
    web().navigate(frame, {"https", "console.vantel.test", 0});
    EXPECT_TRUE(window->bar) << "a sub-frame's new document leaves the bar";
    // A new document in the main frame replaces the page that asked, and the offer goes with it
    // without being opened.
    const auto main = web().frameInfo(1, true, {"https", "console.vantel.test", 0});
    web().navigate(main, {"https", "console.vantel.test", 0});
    EXPECT_FALSE(window->bar);
    EXPECT_EQ(fake.app.openedUrls.size(), 1u);
}

TEST_F(AppTest, RefusedNavigationIsCancelledEvenWhenTheSystemCannotOpenIt) {
    launch();
    // The system is made to report failure. The address has still been handed over once and the
    // answer stays Cancel, so a failed hand-over does not make the page load in the console
    // instead.
    fake.app.openUrlResult = false;
    EXPECT_EQ(web().decide(Url::parse("https://example.com/")), NavigationPolicy::Cancel);
    EXPECT_EQ(fake.app.openedUrls.size(), 1u);
}

} // namespace
} // namespace vantel::testing
