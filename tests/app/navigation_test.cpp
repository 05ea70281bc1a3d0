#include "app_fixture.hpp"
#include "case_name.hpp"

namespace vantel::testing {
namespace {

using platform::NavigationPolicy;

enum class Outcome {
    Allowed,
    // Cancelled, and the address handed to the system.
    OpenedWithSystem,
    // Cancelled, and not handed on.
    Blocked,
};

struct NavigationCase : NamedCase {
    // Absent: the action's request carries no address.
    std::optional<std::string> address;
    Outcome outcome;
};

constexpr auto allow = Outcome::Allowed;
constexpr auto cancel = Outcome::OpenedWithSystem;
constexpr auto blocked = Outcome::Blocked;

class Navigation : public AppTest, public ::testing::WithParamInterface<NavigationCase> {
protected:
    void SetUp() override {
        launch();
        fake.engine.dataStore.completeRemovals();
    }

    void expectDecision(fake::FakeWebView& view) {
        const auto& row = GetParam();
        const std::optional<Url> url = row.address ? Url::parse(*row.address) : std::nullopt;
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
    auto other = std::dynamic_pointer_cast<fake::FakeWebView>(fake.engine.createWebView({}, configuration));
    other->setNavigationDelegate(app);
    expectDecision(*other);
}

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
                      NavigationCase{"mailLink", "mailto:help@vantel.test", allow},
                      NavigationCase{"blankPage", "about:blank", allow},
                      NavigationCase{"dataAddress", "data:text/html,hello", allow},
                      NavigationCase{"emptyHost", "file:///etc/hosts", allow},
                      NavigationCase{"localFileOnAHost", "file://localhost/Applications/Tool.app", blocked},
                      NavigationCase{"localFileSchemeInCapitals", "FILE://server/share/run.sh", blocked},
                      NavigationCase{"srcdocFrame", "about:srcdoc", allow},
                      // An address the engine could not make into one cannot be judged.
                      NavigationCase{"noAddress", std::nullopt, blocked}),
    CaseName{});

struct FrameCase : NamedCase {
    platform::NavigationFrame frame;
    platform::UserGesture gesture;
    Outcome outcome;
};

class NavigationFrames : public AppTest, public ::testing::WithParamInterface<FrameCase> {};

// Only the main frame's navigations reach the system; where the engine cannot name the frame,
// only those the user started. Allowed hosts stay allowed in every frame.
TEST_P(NavigationFrames, OnlyTheMainFrameOrTheUserOpensWithTheSystem) {
    launch();
    const FrameCase& row = GetParam();
    const Url other = *Url::parse("smb://other.example/share");
    EXPECT_EQ(web().decide(other, row.frame, row.gesture), NavigationPolicy::Cancel);
    EXPECT_EQ(fake.app.openedUrls, row.outcome == cancel ? std::vector<Url>{other} : std::vector<Url>{});
    EXPECT_EQ(web().decide(Url::parse("https://console.vantel.test/app"), row.frame, row.gesture),
              NavigationPolicy::Allow);
}

using platform::NavigationFrame;
using platform::UserGesture;

INSTANTIATE_TEST_SUITE_P(
    Frames, NavigationFrames,
    ::testing::Values(FrameCase{"MainFrameByScript", NavigationFrame::Main, UserGesture::No, cancel},
                      FrameCase{"SubFrameByScript", NavigationFrame::Sub, UserGesture::No, blocked},
                      FrameCase{"SubFrameByTheUser", NavigationFrame::Sub, UserGesture::Yes, blocked},
                      FrameCase{"UnknownFrameByScript", NavigationFrame::Unknown, UserGesture::No, blocked},
                      FrameCase{"UnknownFrameByTheUser", NavigationFrame::Unknown, UserGesture::Yes, cancel}),
    CaseName{});

TEST_F(AppTest, RefusedNavigationIsCancelledEvenWhenTheSystemCannotOpenIt) {
    launch();
    fake.app.openUrlResult = false;
    EXPECT_EQ(web().decide(Url::parse("https://example.com/")), NavigationPolicy::Cancel);
    EXPECT_EQ(fake.app.openedUrls.size(), 1u);
}

} // namespace
} // namespace vantel::testing
