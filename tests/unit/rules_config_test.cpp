#include "case_name.hpp"
#include "rules/config.hpp"

#include <gtest/gtest.h>

namespace vantel {
namespace {

using Text = std::optional<std::string>;
const Text none = std::nullopt;

struct OriginCase : testing::NamedCase {
    const char* address;
    Text expected;
};

class Origin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origin, LowerCasesSchemeAndHostAndKeepsAWrittenPort) {
    EXPECT_EQ(AppRules::origin(*Url::parse(GetParam().address)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Origin,
    ::testing::Values(
        OriginCase{"PortPathQueryFragment", "HtTpS://Console.Example.COM:444/a/b?c=d#e",
                   "https://console.example.com:444"},
        OriginCase{"NoPort", "HtTpS://Console.Example.COM/a?c#e", "https://console.example.com"},
        OriginCase{"DefaultPortWritten", "https://h:443", "https://h:443"},
        OriginCase{"LeadingZerosDropped", "https://h:0444", "https://h:444"},
        OriginCase{"UserDropped", "https://me@h/", "https://h"},
        OriginCase{"Ip6LiteralKeepsItsBrackets", "https://[2001:DB8::1]:444/x", "https://[2001:db8::1]:444"},
        OriginCase{"MailtoHasNone", "mailto:x@h", none}, OriginCase{"RelativeHasNone", "/app", none},
        OriginCase{"SchemeRelativeHasNone", "//h/x", none}),
    testing::CaseName{});

struct OriginPortCase : testing::NamedCase {
    const char* address;
    std::optional<int> expected;
};

class OriginPort : public ::testing::TestWithParam<OriginPortCase> {};

TEST_P(OriginPort, KeepsAWrittenPortThatIsNotTheSchemesDefault) {
    EXPECT_EQ(AppRules::originPort(*Url::parse(GetParam().address)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OriginPort,
                         ::testing::Values(OriginPortCase{"SecurePort", "https://h:8443/app", 8443},
                                           OriginPortCase{"PlainPort", "http://127.0.0.1:8080", 8080},
                                           OriginPortCase{"SecureDefault", "HTTPS://h:443", std::nullopt},
                                           OriginPortCase{"PlainDefault", "http://h:80/", std::nullopt},
                                           OriginPortCase{"PlainPortOnSecureScheme", "https://h:80", 80},
                                           OriginPortCase{"NoPort", "https://h", std::nullopt}),
                         testing::CaseName{});

struct VersionCase : testing::NamedCase {
    Text shortVersion;
    Text build;
    Text expected;
};

class Version : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Version, AppendsTheBuildToShortVersions) {
    EXPECT_EQ(AppRules::version(GetParam().shortVersion, GetParam().build), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Version,
                         ::testing::Values(VersionCase{"TwoPieces", "1.4", "27", "1.4.27"},
                                           VersionCase{"OnePiece", "2", "5", "2.5"},
                                           VersionCase{"ThreePieces", "1.4.2", "27", "1.4.2"},
                                           VersionCase{"NoBuild", "1.4", none, "1.4"},
                                           VersionCase{"EmptyBuild", "1.4", "", "1.4"},
                                           VersionCase{"EmptyShort", "", "27", none},
                                           VersionCase{"NoShort", none, "27", none},
                                           VersionCase{"EmptyPiecesDoNotCount", "1..4", "27", "1..4.27"},
                                           VersionCase{"NotTrimmed", " 1.4", "27 ", " 1.4.27 "}),
                         testing::CaseName{});

enum class KeyRule { AppName, Scheme, McpName, Client };

struct KeyCase : testing::NamedCase {
    KeyRule rule;
    Text value;
    Text expected;
};

Text apply(KeyRule rule, const Text& value) {
    switch (rule) {
    case KeyRule::AppName:
        return AppRules::appName(value);
    case KeyRule::Scheme:
        return AppRules::scheme(value);
    case KeyRule::McpName:
        return AppRules::mcpName(value);
    case KeyRule::Client:
        return AppRules::packagedClient(value);
    }
    return none;
}

class BundleKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(BundleKey, IsCheckedNormalisedOrReplacedByItsFallback) {
    EXPECT_EQ(apply(GetParam().rule, GetParam().value), GetParam().expected);
}

const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleKey,
    ::testing::Values(
        KeyCase{"AppNameLegacy", KeyRule::AppName, "HX Vantel", "HX Vantel"},
        KeyCase{"AppNameSuffix", KeyRule::AppName, "HX Vantel Staging2", "HX Vantel Staging2"},
        KeyCase{"AppNameTrimmed", KeyRule::AppName, "  HX Vantel Beta\n", "HX Vantel Beta"},
        KeyCase{"AppNameTrimmedUnicodeSpace", KeyRule::AppName, "\u00A0HX Vantel Beta\u2028",
                "HX Vantel Beta"},
        KeyCase{"AppNameAbsent", KeyRule::AppName, none, "HX Vantel"},
        KeyCase{"AppNameLowerCase", KeyRule::AppName, "hx vantel", "HX Vantel"},
        KeyCase{"AppNameHyphen", KeyRule::AppName, "HX Vantel-Dev", "HX Vantel"},
        KeyCase{"AppNameTwoSpaces", KeyRule::AppName, "HX Vantel  Dev", "HX Vantel"},
        KeyCase{"AppNameSuffixOf20", KeyRule::AppName, "HX Vantel " + std::string(20, 'a'),
                "HX Vantel " + std::string(20, 'a')},
        KeyCase{"AppNameSuffixOf21", KeyRule::AppName, "HX Vantel " + std::string(21, 'a'), "HX Vantel"},
        KeyCase{"AppNameAccent", KeyRule::AppName, "HX Vantel B\u00E9ta", "HX Vantel"},
        KeyCase{"SchemeUpperCase", KeyRule::Scheme, "HXVANTEL", "hxvantel"},
        KeyCase{"SchemeSuffix", KeyRule::Scheme, "HXVantel-Dev2", "hxvantel-dev2"},
        KeyCase{"SchemeNotTrimmed", KeyRule::Scheme, " hxvantel-dev", "hxvantel"},
        KeyCase{"SchemeLoneHyphen", KeyRule::Scheme, "hxvantel-", "hxvantel"},
        KeyCase{"SchemeAbsent", KeyRule::Scheme, none, "hxvantel"},
        KeyCase{"SchemeOther", KeyRule::Scheme, "https", "hxvantel"},
        KeyCase{"McpSuffix", KeyRule::McpName, "vantel-dev", "vantel-dev"},
        KeyCase{"McpTrimmed", KeyRule::McpName, " vantel\t", "vantel"},
        KeyCase{"McpCapital", KeyRule::McpName, "Vantel", none},
        KeyCase{"McpUnderscore", KeyRule::McpName, "vantel_dev", none},
        KeyCase{"McpAbsent", KeyRule::McpName, none, none},
        KeyCase{"ClientUpperCaseLowered", KeyRule::Client, " 0F8FAD5B-D9CB-469F-A165-70867728950E\n", uuid},
        KeyCase{"ClientInBraces", KeyRule::Client, "{" + uuid + "}", none},
        KeyCase{"ClientWithoutHyphens", KeyRule::Client, "0f8fad5bd9cb469fa16570867728950e", none},
        KeyCase{"ClientNotHex", KeyRule::Client, "0f8fad5b-d9cb-469f-a165-70867728950g", none},
        KeyCase{"ClientAbsent", KeyRule::Client, none, none}),
    testing::CaseName{});

struct DoorCase : testing::NamedCase {
    Text value;
    Text expected;
    // Why a refused door was refused, and what the log line shows of it.
    Text reason = std::nullopt;
    Text shown = std::nullopt;
};

class PackagedDoor : public ::testing::TestWithParam<DoorCase> {};

TEST_P(PackagedDoor, AcceptsOnlyTheBareOriginOfAnHttpsServerAndSaysWhyNot) {
    const std::optional<Url> door = AppRules::packagedDoor(GetParam().value);
    EXPECT_EQ(door ? std::optional(door->text()) : none, GetParam().expected);
    if (door) {
        EXPECT_EQ(door->path(), "");
    }
    const auto refusal = AppRules::packagedDoorRefusal(GetParam().value);
    EXPECT_EQ(refusal ? std::optional(refusal->reason) : none, GetParam().reason);
    EXPECT_EQ(refusal ? std::optional(refusal->shown) : none, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackagedDoor,
    ::testing::Values(
        DoorCase{"MixedCaseWithPortAndSlash", "  HTTPS://Console.Example:444/ \n",
                 "https://console.example:444"},
        DoorCase{"Plain", "https://console.example", "https://console.example"},
        DoorCase{"Http", "http://console.example", none, "its scheme is not https", "http://console.example"},
        DoorCase{"Path", "https://console.example/app", none, "it has a path", "https://console.example/app"},
        DoorCase{"User", "https://me:secret@console.example", none, "it names a user",
                 "https://console.example"},
        DoorCase{"QueryNotShown", "https://console.example/?token=x", none, "it has a query",
                 "https://console.example/"},
        DoorCase{"EmptyQuery", "https://console.example?", none, "it has a query", "https://console.example"},
        DoorCase{"FragmentNotShown", "https://console.example#x", none, "it has a fragment",
                 "https://console.example"},
        DoorCase{"EmptyHost", "https:///", none, "it has no host", "https:///"},
        DoorCase{"NoHost", "https:x", none, "it has no host", "https:x"},
        DoorCase{"WhiteSpaceOnly", " \n\t", none},
        DoorCase{"NotAnAddress", "https://a b", none, "it is not an address", ""},
        DoorCase{"Absent", none, none}),
    testing::CaseName{});

TEST(DefaultDoor, IsAnHttpsOriginWithAHost) {
    const Url& door = AppRules::defaultDoor();
    EXPECT_EQ(door.scheme(), "https");
    ASSERT_TRUE(door.host());
    EXPECT_FALSE(door.host()->empty());
    EXPECT_EQ(door.path(), "");
    EXPECT_FALSE(door.port() || door.query() || door.fragment() || door.user());
}

} // namespace
} // namespace vantel
