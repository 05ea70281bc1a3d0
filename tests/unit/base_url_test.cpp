#include "base/url.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

namespace vantel {
namespace {

using Text = std::optional<std::string>;
const Text none = std::nullopt;

struct PartsCase : testing::NamedCase {
    const char* text;
    Text scheme;
    Text user;
    Text host;
    std::optional<int> port;
    std::string path;
    Text query;
    Text fragment;
};

class UrlParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(UrlParts, KeepAbsentAndEmptyApart) {
    const PartsCase& c = GetParam();
    const std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParts,
    ::testing::Values(
        PartsCase{"NothingAfterHost", "https://h.example", "https", none, "h.example", {}, "", none, none},
        PartsCase{"SlashAfterHost", "https://h.example/", "https", none, "h.example", {}, "/", none, none},
        PartsCase{"EmptyQueryAndFragment", "https://h/?#", "https", none, "h", {}, "/", "", ""},
        PartsCase{"EverythingRaw", "HTTPS://u:p@Host.Example:0444/a%20b?x=%2F#f%20", "HTTPS", "u:p",
                  "Host.Example", 444, "/a%20b", "x=%2F", "f%20"},
        PartsCase{"EmptyPortIsNotAPort", "http://h:/x", "http", none, "h", {}, "/x", none, none},
        PartsCase{"PortZero", "http://h:0", "http", none, "h", 0, "", none, none},
        PartsCase{"HighestPort", "http://h:65535", "http", none, "h", 65535, "", none, none},
        PartsCase{"Ip6LiteralKeepsItsBrackets", "http://[::1]:8080/", "http", none, "[::1]", 8080, "/", none,
                  none},
        PartsCase{"MailtoHasNoHost", "mailto:x@y", "mailto", none, none, {}, "x@y", none, none},
        PartsCase{"FileHasEmptyHost", "file:///x/y", "file", none, "", {}, "/x/y", none, none},
        PartsCase{"RelativeReference", "/app?path=1", none, none, none, {}, "/app", "path=1", none},
        PartsCase{"NetworkPathReference", "//h/p", none, none, "h", {}, "/p", none, none}),
    testing::CaseName{});

struct RefusedCase : testing::NamedCase {
    const char* text;
};

class UrlRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(UrlRefused, GivesNoAddress) {
    EXPECT_FALSE(Url::parse(GetParam().text).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlRefused,
                         ::testing::Values(RefusedCase{"PortAboveRange", "http://h:65536/"},
                                           RefusedCase{"HugePort", "http://h:99999999999999999999/"},
                                           RefusedCase{"PortNotDigits", "http://h:44a/"},
                                           RefusedCase{"Space", "http://h/a b"},
                                           RefusedCase{"BadPercentEscape", "http://h/%zz"},
                                           RefusedCase{"NonAsciiHost", "http://ex\xC3\xA4mple.com/"},
                                           RefusedCase{"LineBreak", "http://h/\n"}),
                         testing::CaseName{});

// Addresses as the web engine reports them: what RFC 3986 refuses is encoded, so the host is
// always the one the engine means.
struct EncodingCase : testing::NamedCase {
    const char* text;
    const char* encoded;
    Text host;
};

class UrlEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(UrlEncoding, EncodesWhatRfc3986RefusesAndKeepsTheHost) {
    const EncodingCase& c = GetParam();
    EXPECT_EQ(encodeInvalidCharacters(c.text), c.encoded);
    const std::optional<Url> url = Url::parseEncoding(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text(), c.encoded);
    EXPECT_EQ(url->host(), c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlEncoding,
    ::testing::Values(
        EncodingCase{"AlreadyValid", "https://h.example/a/b?c=d&e#f", "https://h.example/a/b?c=d&e#f",
                     "h.example"},
        EncodingCase{"VerticalBarInPath", "https://other.example/a|b", "https://other.example/a%7Cb",
                     "other.example"},
        EncodingCase{"NonAsciiPath", "https://h/\u00e4", "https://h/%C3%A4", "h"},
        EncodingCase{"SpaceCaretBacktickBraces", "https://h/ ^`{}\"<>\\",
                     "https://h/%20%5E%60%7B%7D%22%3C%3E%5C", "h"},
        EncodingCase{"EscapesKeptLonePercentEncoded", "https://h/%41%4g%", "https://h/%41%254g%25", "h"},
        EncodingCase{"BracketsOnlyAroundTheIpLiteral", "https://[::1]:8443/[x]?[y]",
                     "https://[::1]:8443/%5Bx%5D?%5By%5D", "[::1]"},
        EncodingCase{"QueryKeepsSlashAndQuestionMark", "https://h/p?a=/b?c|d", "https://h/p?a=/b?c%7Cd", "h"},
        EncodingCase{"SecondHashInTheFragment", "https://h/p#a#b", "https://h/p#a%23b", "h"},
        EncodingCase{"AtSignInTheUserPart", "https://a@b@other.example/", "https://a%40b@other.example/",
                     "other.example"},
        EncodingCase{"NonAsciiHostStaysOtherHost", "https://\u00e4.example/", "https://%C3%A4.example/",
                     "%C3%A4.example"},
        EncodingCase{"NoAuthority", "about:blank", "about:blank", none},
        EncodingCase{"NetworkPathReference", "//h/a b", "//h/a%20b", "h"}),
    testing::CaseName{});

TEST(UrlEncoding, WhatStillDoesNotParseGivesNoAddress) {
    EXPECT_FALSE(Url::parseEncoding("https://h:80x/").has_value());
    EXPECT_FALSE(Url::parseEncoding("https://[::1/").has_value());
}

TEST(UrlLoggable, LeavesOutUserQueryAndFragment) {
    EXPECT_EQ(Url::parse("https://me:secret@h.example:8443/cb?code=abc#token=def")->loggable(),
              "https://h.example:8443/cb");
    EXPECT_EQ(Url::parse("mailto:x@y?subject=s")->loggable(), "mailto:x@y");
    EXPECT_EQ(Url::parse("smb://[::1]/share")->loggable(), "smb://[::1]/share");
}

TEST(UrlQueryItems, DecodeNamesAndValuesButKeepPlus) {
    const auto url = Url::parse("x://open?path=%2Fa+b&flag&empty=&%70ath=2&=v");
    ASSERT_TRUE(url);
    using Item = std::pair<std::string, std::optional<std::string>>;
    const std::vector<Item> expected{
        {"path", "/a+b"}, {"flag", std::nullopt}, {"empty", ""}, {"path", "2"}, {"", "v"}};
    EXPECT_EQ(url->queryItems(), expected);
    EXPECT_TRUE(Url::parse("x://open?")->queryItems().empty());
    EXPECT_TRUE(Url::parse("x://open")->queryItems().empty());
}

struct AppendCase : testing::NamedCase {
    const char* base;
    const char* expected;
};

class UrlAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(UrlAppend, PutsOneSlashBeforeTheComponent) {
    EXPECT_EQ(Url::parse(GetParam().base)->appendingPathComponent("app").text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlAppend,
    ::testing::Values(AppendCase{"EmptyPath", "https://h:8443", "https://h:8443/app"},
                      AppendCase{"RootPath", "https://h/", "https://h/app"},
                      AppendCase{"PathWithSlash", "https://h/console/", "https://h/console/app"},
                      AppendCase{"PathWithoutSlash", "https://h/console", "https://h/console/app"},
                      AppendCase{"QueryAndFragmentStay", "https://h/c?q=1#f", "https://h/c/app?q=1#f"}),
    testing::CaseName{});

TEST(UrlFiles, PathRoundTripsThroughFileAddress) {
    const std::filesystem::path path = "/tmp/a folder/r\xC3\xA9po#1?";
    const Url url = Url::fromFilePath(path);
    EXPECT_EQ(url.text(), "file:///tmp/a%20folder/r%C3%A9po%231%3F");
    EXPECT_EQ(url.filePath(), path);
    EXPECT_EQ(Url::parse("file://localhost/x")->filePath(), std::filesystem::path("/x"));
    EXPECT_FALSE(Url::parse("file://elsewhere/x")->filePath());
    EXPECT_FALSE(Url::parse("https://h/x")->filePath());
}

TEST(UrlEquality, ComparesTheText) {
    EXPECT_EQ(Url(), *Url::parse(""));
    EXPECT_EQ(*Url::parse("https://h/a"), *Url::parse("https://h/a"));
    EXPECT_FALSE(*Url::parse("https://h/a") == *Url::parse("https://H/a"));
}

} // namespace
} // namespace vantel
