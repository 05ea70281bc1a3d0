/*
 * Hands link addresses to the application the way the system delivers them and checks which are
 * taken and what page they lead to. An accepted link yields a console path: before the first load
 * the path waits and becomes that load's address, afterwards it is loaded at once. A delivery is
 * reported with one line, either accepted or refused. One table of links runs through both
 * timings, and the later tests cover several links in a row or in one delivery.
 */
#include "app_fixture.hpp"
#include "case_name.hpp"

namespace vantel::testing {
namespace {

constexpr std::string_view door = "https://console.vantel.test";
constexpr std::string_view accepted = "opened from an Open in HX Vantel link";
constexpr std::string_view refused = "not opened: not a Vantel link";

// A bad address fails the test but does not stop it; the caller then goes on with an empty Url.
Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << "bad fixture address " << text;
    return parsed.value_or(Url{});
}

Url console(std::string_view path) {
    return url(std::string(door) + std::string(path));
}

struct LinkCase : NamedCase {
    std::string link;
    // The console path the link carries; none when it is refused.
    std::optional<std::string> path;
};

const std::optional<std::string> none;

class Links : public AppTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Links, AfterTheFirstLoadAnAcceptedLinkLoadsItsPageAtOnce) {
    const auto& row = GetParam();
    launch();
    fake.engine.dataStore.completeRemovals();
    // Launching has already brought the window forward, so the flag is cleared; if it is true
    // afterwards, the link has set it.
    window().keyAndFront = false;
    const int activations = fake.app.activations;
    lines.clear();

    fake.app.open({url(row.link)});

    if (row.path) {
        // The first load is the start page from launching, the second is the link's.
        ASSERT_EQ(web().loads.size(), 2u);
        const platform::Request& load = web().loads.back();
        EXPECT_EQ(load.url, console(*row.path));
        EXPECT_EQ(load.cachePolicy, platform::CachePolicy::UseProtocolCachePolicy);
        EXPECT_EQ(load.timeout, std::chrono::seconds{60});
        EXPECT_TRUE(window().keyAndFront);
        EXPECT_EQ(fake.app.activations, activations + 1);
        EXPECT_EQ(lines, std::vector<std::string>{std::string(accepted)});
    } else {
        EXPECT_EQ(web().loads.size(), 1u);
        EXPECT_FALSE(window().keyAndFront);
        EXPECT_EQ(fake.app.activations, activations);
        EXPECT_EQ(lines, std::vector<std::string>{std::string(refused)});
    }
}

TEST_P(Links, BeforeLaunchingTheFirstLoadOpensTheLinksPage) {
    const auto& row = GetParam();
    start();
    fake.app.open({url(row.link)});
    EXPECT_EQ(lines, std::vector<std::string>{std::string(row.path ? accepted : refused)});
    // An accepted link activates the application even while there is no window yet.
    EXPECT_EQ(fake.app.activations, row.path ? 1 : 0);

    fake.app.finishLaunching();
    fake.engine.dataStore.completeRemovals();
    ASSERT_EQ(web().loads.size(), 1u);
    // A refused link leaves no path waiting, so the start page /app loads as usual.
    EXPECT_EQ(web().loads[0].url, console(row.path.value_or("/app")));
    EXPECT_FALSE(AppTestAccess::pendingPath(*app));
}

// The path is decoded before it is checked, so %2F counts as a slash and %20, %09 and %5C are
// refused as space, tab and backslash, while a literal plus stays a plus. A path such as
// //evil.test/app is refused; as a relative address it would name another host. The limit is 2000
// characters with the leading slash: 1 + 1999 is accepted, 1 + 2000 is not.
INSTANTIATE_TEST_SUITE_P(
    Launch, Links,
    ::testing::Values(LinkCase{"encodedPath", "hxvantel://open?path=%2Fapp%2Fprojects%2F42",
                               "/app/projects/42"},
                      LinkCase{"slashAfterHost", "hxvantel://open/?path=/app", "/app"},
                      LinkCase{"schemeAndHostInAnyCase", "HXVANTEL://OPEN?path=/app", "/app"},
                      LinkCase{"parameterNameInOtherCase", "hxvantel://open?PATH=/app", none},
                      LinkCase{"extraPath", "hxvantel://open/x?path=/app", none},
                      LinkCase{"otherHost", "hxvantel://other?path=/app", none},
                      LinkCase{"otherScheme", "https://open?path=/app", none},
                      LinkCase{"noQuery", "hxvantel://open", none},
                      LinkCase{"firstPathWins", "hxvantel://open?path=/a&path=/b", "/a"},
                      LinkCase{"otherParameterFirst", "hxvantel://open?x=1&path=/a", "/a"},
                      LinkCase{"emptyValue", "hxvantel://open?path=", none},
                      LinkCase{"missingEquals", "hxvantel://open?path", none},
                      LinkCase{"noLeadingSlash", "hxvantel://open?path=app", none},
                      LinkCase{"doubleSlash", "hxvantel://open?path=//evil.test/app", none},
                      LinkCase{"encodedSpace", "hxvantel://open?path=/a%20b", none},
                      LinkCase{"tab", "hxvantel://open?path=/a%09b", none},
                      LinkCase{"backslash", "hxvantel://open?path=/a%5Cb", none},
                      LinkCase{"zeroWidthSpace", "hxvantel://open?path=/a%E2%80%8Bb", none},
                      LinkCase{"literalPlus", "hxvantel://open?path=/a+b", "/a+b"},
                      LinkCase{"characters2000", "hxvantel://open?path=/" + std::string(1999, 'a'),
                               "/" + std::string(1999, 'a')},
                      LinkCase{"characters2001", "hxvantel://open?path=/" + std::string(2000, 'a'), none}),
    // Counted as characters, not bytes or code points.
    CaseName{});

using LinkDelivery = AppTest;

TEST_F(LinkDelivery, BeforeTheFirstLoadTheLastAcceptedLinkWins) {
    // The links arrive before launching has finished, so each accepted path takes the place of the
    // one already waiting.
    start();
    fake.app.open({url("hxvantel://open?path=/first")});
    fake.app.open({url("hxvantel://open?path=/second")});
    // A refused link leaves the waiting page alone.
    fake.app.open({url("hxvantel://other?path=/third")});
    fake.app.finishLaunching();
    fake.engine.dataStore.completeRemovals();
    ASSERT_EQ(web().loads.size(), 1u);
    EXPECT_EQ(web().loads[0].url, console("/second"));
}

TEST_F(LinkDelivery, WhileLaunchingTheWindowComesForwardAndTheFirstLoadOpensTheLink) {
    // launch() returns with the cache removal pending, so the link arrives when the window is up
    // but no page has loaded.
    launch();
    window().keyAndFront = false;
    fake.app.open({url("hxvantel://open?path=/app/projects/7")});
    EXPECT_TRUE(window().keyAndFront);
    EXPECT_TRUE(web().loads.empty());
    fake.engine.dataStore.completeRemovals();
    ASSERT_EQ(web().loads.size(), 1u);
    EXPECT_EQ(web().loads[0].url, console("/app/projects/7"));
}

TEST_F(LinkDelivery, TheFirstAcceptableAddressOfADeliveryCounts) {
    launch();
    fake.engine.dataStore.completeRemovals();
    lines.clear();
    // The first address has the wrong host and the second a path without a leading slash, so the
    // third is used and the fourth is ignored.
    fake.app.open({url("hxvantel://other?path=/a"), url("hxvantel://open?path=a"),
                   url("hxvantel://open?path=/third"), url("hxvantel://open?path=/fourth")});
    ASSERT_EQ(web().loads.size(), 2u);
    EXPECT_EQ(web().loads.back().url, console("/third"));
    EXPECT_EQ(lines, std::vector<std::string>{std::string(accepted)});
}

TEST_F(LinkDelivery, ADeliveryWithNothingAcceptableIsRefusedOnce) {
    launch();
    fake.engine.dataStore.completeRemovals();
    lines.clear();
    fake.app.open({url("hxvantel://other?path=/a"), url("mailto:someone@vantel.test"),
                   url("hxvantel://open?path=//x")});
    // An empty delivery is refused like any other, which gives the second line.
    fake.app.open({});
    EXPECT_EQ(web().loads.size(), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(refused), std::string(refused)}));
}

// A path the link rules accept always makes its address: what an address cannot hold is encoded.
TEST_F(LinkDelivery, AfterTheFirstLoadAPathOfAnyCharactersLoadsItsPage) {
    launch();
    fake.engine.dataStore.completeRemovals();
    window().keyAndFront = false;
    lines.clear();
    // Decoded, the path is /100%/ä|[1]. Putting it into an address encodes those characters again,
    // so the result ends in the same text as the link's value.
    fake.app.open({url("hxvantel://open?path=/100%25/%C3%A4%7C%5B1%5D")});
    ASSERT_EQ(web().loads.size(), 2u);
    EXPECT_EQ(web().loads.back().url.text(), config().door.text() + "/100%25/%C3%A4%7C%5B1%5D");
    EXPECT_TRUE(window().keyAndFront);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(accepted)});
}

} // namespace
} // namespace vantel::testing
