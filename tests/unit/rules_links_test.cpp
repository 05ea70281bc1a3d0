/*
 * Checks the text rules for the app's identification mark, the build commit, addresses opened on
 * the door's host, and the console path carried by an app link. Each table feeds one parameterised
 * test, which passes a case to a single AppRules function and compares the whole result. Apart
 * from the mark, which is always some text, a refusal shows up as none. The tests share only
 * constants, so they can run in any order.
 */
#include "case_name.hpp"
#include "rules/links.hpp"

#include <gtest/gtest.h>

namespace vantel {
namespace {

using Text = std::optional<std::string>;
const Text none = std::nullopt;

// The first text of a case fills the NamedCase base, the others fill the members in declared
// order. Version and build have the same type, so swapping them here would still compile and
// silently change what the cases mean.
struct MarkCase : testing::NamedCase {
    Text version;
    Text build;
    std::string expected;
};

class Mark : public ::testing::TestWithParam<MarkCase> {};

TEST_P(Mark, CarriesVersionAndValidBuild) {
    EXPECT_EQ(AppRules::mark(GetParam().version, GetParam().build), GetParam().expected);
}

// Exactly 31 characters, the longest version accepted below; one more letter makes 32 and the mark
// falls back to 0.0.0.
const std::string version31 = "1" + std::string(30, 'a');

// A refused version becomes 0.0.0, while a refused build is left out together with its
// HXVantelBuild part. The build is trimmed and lowered before it is judged, but one leading space
// is enough to refuse a version. Builds of 7 and 40 hexadecimal digits pass; 6, 41 or a letter g
// do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mark,
    ::testing::Values(MarkCase{"VersionOnly", "2.4.1", none, "HXVantelApp/2.4.1 (mac)"},
                      MarkCase{"BuildTrimmedAndLowered", "2.4.1", " 3F9A2C1D\n",
                               "HXVantelApp/2.4.1 (mac) HXVantelBuild/3f9a2c1d"},
                      MarkCase{"NoVersionShortBuild", none, "3f9a2", "HXVantelApp/0.0.0 (mac)"},
                      MarkCase{"VersionStartingWithLetter", "beta2", none, "HXVantelApp/0.0.0 (mac)"},
                      MarkCase{"Version31", version31, none, "HXVantelApp/" + version31 + " (mac)"},
                      MarkCase{"Version32", version31 + "a", none, "HXVantelApp/0.0.0 (mac)"},
                      MarkCase{"VersionNotTrimmed", " 2.4.1", none, "HXVantelApp/0.0.0 (mac)"},
                      MarkCase{"Build6", "1", "abcdef", "HXVantelApp/1 (mac)"},
                      MarkCase{"Build7", "1", "abcdef0", "HXVantelApp/1 (mac) HXVantelBuild/abcdef0"},
                      MarkCase{"Build40", "1", std::string(40, 'a'),
                               "HXVantelApp/1 (mac) HXVantelBuild/" + std::string(40, 'a')},
                      MarkCase{"Build41", "1", std::string(41, 'a'), "HXVantelApp/1 (mac)"},
                      MarkCase{"BuildWithG", "1", "abcdefg", "HXVantelApp/1 (mac)"}),
    testing::CaseName{});

TEST(Commit, NormalisesOrRefuses) {
    EXPECT_EQ(AppRules::commit(none), none);
    EXPECT_EQ(AppRules::commit("ABCDEF0"), "abcdef0");
    // Trimming covers the no-break space and the paragraph separator too; a trim limited to ASCII
    // would leave them in and refuse the text.
    EXPECT_EQ(AppRules::commit("\u00A0abcdef0\u2029"), "abcdef0");
    // Only the ends are trimmed, so the inner space refuses the text although it holds seven
    // hexadecimal digits.
    EXPECT_EQ(AppRules::commit("abc def0"), none);
}

struct AddressCase : testing::NamedCase {
    // Must be text that Url::parse accepts, because the test dereferences the result directly.
    const char* door;
    Text path;
    Text expected;
};

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, StaysOnTheDoorsHostAndScheme) {
    const std::optional<Url> result = AppRules::address(*Url::parse(GetParam().door), GetParam().path);
    EXPECT_EQ(result ? std::optional(result->text()) : none, GetParam().expected);
}

// Text put straight after the host could change the host: .other/app would make it
// h.example.other, and @evil.example/app would turn h.example into a user name. Both are refused,
// while a changed port passes. A percent sign is encoded only where two hexadecimal digits do not
// follow, so /50%/x%2 becomes /50%25/x%252 but /a%20b keeps its escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Address,
    ::testing::Values(
        AddressCase{"DoorPortKeptDoorPathDropped", "https://h.example:8443/console/?q#f", "/app/projects",
                    "https://h.example:8443/app/projects"},
        AddressCase{"QueryAndFragmentOfThePathKept", "https://h.example", "/app?x=1#top",
                    "https://h.example/app?x=1#top"},
        AddressCase{"NoPath", "https://h.example", none, none},
        AddressCase{"HostExtended", "https://h.example", ".other/app", none},
        AddressCase{"UserTrick", "https://h.example", "@evil.example/app", none},
        AddressCase{"PortChangeNotCompared", "https://h.example", ":9999/app", "https://h.example:9999/app"},
        // Paths as links carry them, decoded: encoded again, never refused.
        AddressCase{"NonAsciiLetters", "https://h.example", "/app/\u00e4rger/\u65e5",
                    "https://h.example/app/%C3%A4rger/%E6%97%A5"},
        AddressCase{"VerticalBar", "https://h.example", "/a|b", "https://h.example/a%7Cb"},
        AddressCase{"LonePercent", "https://h.example", "/50%/x%2", "https://h.example/50%25/x%252"},
        AddressCase{"EscapeKept", "https://h.example", "/a%20b", "https://h.example/a%20b"},
        AddressCase{"Brackets", "https://h.example", "/a[1]?q=[2]#[3]",
                    "https://h.example/a%5B1%5D?q=%5B2%5D#%5B3%5D"},
        AddressCase{"Space", "https://h.example", "/a b", "https://h.example/a%20b"},
        AddressCase{"Ip6Door", "https://[::1]:8443", "/app", "https://[::1]:8443/app"},
        AddressCase{"DoorWithoutHost", "mailto:x@y", "/app", none}),
    testing::CaseName{});

struct LinkCase : testing::NamedCase {
    std::string link;
    Text expected;
};

class LinkPath : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkPath, AcceptsOnlyOpenLinksWithASafeConsolePath) {
    const std::optional<Url> link = Url::parse(GetParam().link);
    // Ends the case here, because the next check dereferences link.
    ASSERT_TRUE(link) << GetParam().link;
    EXPECT_EQ(AppRules::path(*link, "hxvantel"), GetParam().expected);
}

// "e" with a combining acute accent: one user-perceived character of three bytes.
const std::string accented = "e%CC%81";

// Zero times gives empty text. With the accented e, 1999 pieces and the slash make 2000
// user-perceived characters but 5998 decoded bytes, which tells a limit on characters from one on
// bytes.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The value is percent-decoded before it is judged, so %2Fapp passes as /app while %09, %5C and
// %0A are refused for what they decode to. A plus sign stays a plus and does not become a space.
// The limit of 2000 characters includes the leading slash, hence the 1999 further ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkPath,
    ::testing::Values(LinkCase{"EncodedPath", "hxvantel://open?path=%2Fapp%2Fprojects%2F42",
                               "/app/projects/42"},
                      LinkCase{"SlashAfterHost", "hxvantel://open/?path=/app", "/app"},
                      LinkCase{"AnyCaseSchemeAndHost", "HXVANTEL://OPEN?path=/app", "/app"},
                      LinkCase{"ParameterNameCaseSensitive", "hxvantel://open?PATH=/app", none},
                      LinkCase{"OtherPath", "hxvantel://open/x?path=/app", none},
                      LinkCase{"OtherHost", "hxvantel://other?path=/app", none},
                      LinkCase{"OtherScheme", "hxvantel-dev://open?path=/app", none},
                      LinkCase{"NoQuery", "hxvantel://open", none},
                      LinkCase{"FirstPathWins", "hxvantel://open?path=/a&path=/b", "/a"},
                      LinkCase{"OtherParametersFirst", "hxvantel://open?x=1&path=/a", "/a"},
                      LinkCase{"EmptyValue", "hxvantel://open?path=", none},
                      LinkCase{"NoEquals", "hxvantel://open?path", none},
                      LinkCase{"NoLeadingSlash", "hxvantel://open?path=app", none},
                      LinkCase{"DoubleSlash", "hxvantel://open?path=//evil.example", none},
                      LinkCase{"EncodedSpace", "hxvantel://open?path=/a%20b", none},
                      LinkCase{"EncodedTab", "hxvantel://open?path=/a%09b", none},
                      LinkCase{"EncodedBackslash", "hxvantel://open?path=/a%5Cb", none},
                      LinkCase{"ZeroWidthSpace", "hxvantel://open?path=/a%E2%80%8Bb", none},
                      LinkCase{"EncodedLineFeed", "hxvantel://open?path=/a%0A", none},
                      LinkCase{"InvalidUtf8", "hxvantel://open?path=/a%FF", none},
                      LinkCase{"PlusKept", "hxvantel://open?path=/a+b", "/a+b"},
                      LinkCase{"FragmentNotPartOfValue", "hxvantel://open?path=/a#b", "/a"},
                      LinkCase{"Graphemes2000", "hxvantel://open?path=/" + repeated(accented, 1999),
                               "/" + repeated("e\u0301", 1999)},
                      LinkCase{"Graphemes2001", "hxvantel://open?path=/" + repeated(accented, 2000), none},
                      LinkCase{"Ascii2000", "hxvantel://open?path=/" + std::string(1999, 'a'),
                               "/" + std::string(1999, 'a')},
                      LinkCase{"Ascii2001", "hxvantel://open?path=/" + std::string(2000, 'a'), none}),
    testing::CaseName{});

// Can share the name LinkPath with the fixture, since the parameterised tests are registered as
// Cases/LinkPath.
TEST(LinkPath, SchemeArgumentComparedUnchanged) {
    const Url link = *Url::parse("HXVantel-Dev://open?path=/app");
    // Parsing lowers the scheme of the link, so only an argument already in lower case can match
    // it.
    EXPECT_EQ(AppRules::path(link, "hxvantel-dev"), "/app");
    EXPECT_EQ(AppRules::path(link, "HXVantel-Dev"), none);
    EXPECT_EQ(AppRules::path(*Url::parse("hxvantel://open?path=/app")), "/app");
}

} // namespace
} // namespace vantel
