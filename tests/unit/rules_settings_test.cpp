/*
 * Checks how the app settles its settings: which door it opens, why a saved door is turned down,
 * when a legacy settings file is copied, and which members of a file are brought in line with the
 * bundle. Settings enter as raw file text, with none for a missing file, so broken JSON and wrong
 * types can be tried like other input. The packaged door wins over a saved one, and adopting and
 * healing both need it and compare the file's door with it by origin.
 */
#include "case_name.hpp"
#include "rules/config.hpp"
#include "rules/settings.hpp"

#include <gtest/gtest.h>

namespace vantel {
namespace {

using Text = std::optional<std::string>;
const Text none = std::nullopt;

// Text that does not parse gives the same result as no text, so a mistyped packaged door would
// quietly test the run without one.
std::optional<Url> urlOf(const Text& text) {
    return text ? Url::parse(*text) : std::nullopt;
}

struct DoorChoiceCase : testing::NamedCase {
    Text packaged;
    Text settings;
    Text expected; // none: the default door
};

class DoorChoice : public ::testing::TestWithParam<DoorChoiceCase> {};

TEST_P(DoorChoice, PackagedThenSavedThenDefault) {
    const Url door = AppRules::door(urlOf(GetParam().packaged), GetParam().settings);
    // Asks for the default door instead of repeating its address, so the table stays right when
    // that address changes.
    EXPECT_EQ(door.text(), GetParam().expected.value_or(AppRules::defaultDoor().text()));
}

// A saved door must be https with a host, or http to localhost, an address in 127.x.x.x or [::1].
// The whole host is judged: 127.0.0.1.example and 127.0.0.1.2 only begin like a loopback address
// and are refused. The port is rewritten as a number, so :0444 comes back as :444, while path,
// query and fragment keep their letter case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoorChoice,
    ::testing::Values(
        DoorChoiceCase{"SavedDoorKeepsItsPath", none, R"({"door":"https:\/\/h.example\/console\/"})",
                       "https://h.example/console/"},
        // The engine reports scheme and host in lower case; the rest is the console's own.
        DoorChoiceCase{"SchemeAndHostLowerCased", none,
                       R"({"door":"HTTPS://Console.Vantel.Test:0444/X?Q#F"})",
                       "https://console.vantel.test:444/X?Q#F"},
        DoorChoiceCase{"UserKept", none, R"({"door":"https://Me@H.Example"})", "https://Me@h.example"},
        DoorChoiceCase{"Ip6LiteralKeepsItsBrackets", none, R"({"door":"https://[2001:DB8::1]/c"})",
                       "https://[2001:db8::1]/c"},
        // Plain http carries the helper's token in the clear: only on this machine.
        DoorChoiceCase{"HttpLocalhost", none, R"({"door":"HTTP://LocalHost:8080/console/"})",
                       "http://localhost:8080/console/"},
        DoorChoiceCase{"HttpLoopbackAddress", none, R"({"door":"http://127.0.0.1:8080"})",
                       "http://127.0.0.1:8080"},
        DoorChoiceCase{"HttpAnywhereIn127", none, R"({"door":"http://127.200.3.4/"})", "http://127.200.3.4/"},
        DoorChoiceCase{"HttpIp6Loopback", none, R"({"door":"http://[::1]:8080"})", "http://[::1]:8080"},
        DoorChoiceCase{"HttpOtherHost", none, R"({"door":"http://h.example/console/"})", none},
        DoorChoiceCase{"HttpLookAlikeOfLocalhost", none, R"({"door":"http://localhost.example"})", none},
        DoorChoiceCase{"HttpNotQuiteLoopback", none, R"({"door":"http://128.0.0.1"})", none},
        DoorChoiceCase{"HttpLoopbackAsAName", none, R"({"door":"http://127.0.0.1.example"})", none},
        DoorChoiceCase{"HttpTooManyOctets", none, R"({"door":"http://127.0.0.1.2"})", none},
        DoorChoiceCase{"HttpOtherIp6", none, R"({"door":"http://[::2]"})", none},
        DoorChoiceCase{"NoHost", none, R"({"door":"https:relative"})", none},
        DoorChoiceCase{"HttpNoHost", none, R"({"door":"http:"})", none},
        DoorChoiceCase{"EmptyHost", none, R"({"door":"https:///console"})", none},
        DoorChoiceCase{"PackagedWins", "https://packaged.example", R"({"door":"https://other.example"})",
                       "https://packaged.example"},
        DoorChoiceCase{"FtpFallsToDefault", none, R"({"door":"ftp://h.example"})", none},
        DoorChoiceCase{"NoSchemeFallsToDefault", none, R"({"door":"/console"})", none},
        DoorChoiceCase{"ArrayFallsToDefault", none, R"(["https://h.example"])", none},
        DoorChoiceCase{"DoorNotAString", none, R"({"door":1})", none},
        DoorChoiceCase{"DoorNotAnAddress", none, R"({"door":"https://a b"})", none},
        DoorChoiceCase{"EmptyFile", none, "", none}, DoorChoiceCase{"NoFile", none, none, none}),
    testing::CaseName{});

// Only a "door" that is a text can be refused; the line shows no user, query or fragment.
TEST(SavedDoorRefusal, SaysWhyTheDoorOfTheFileIsNotTaken) {
    struct Row {
        const char* settings;
        // None covers both a door that is accepted and a file with no door text to judge.
        std::optional<AppRules::DoorRefusal> expected;
    };
    // In the first row the user, ?token=1 and #f disappear while the path stays, so the line
    // cannot repeat a token. An address that does not parse is given as empty text. A missing host
    // has its own reason, apart from the one for a wrong scheme.
    const Row rows[] = {
        {R"({"door":"http://me@h.example/console/?token=1#f"})",
         AppRules::DoorRefusal{"http://h.example/console/", "it is neither https nor http on this computer"}},
        {R"({"door":"ftp://h.example"})",
         AppRules::DoorRefusal{"ftp://h.example", "it is neither https nor http on this computer"}},
        {R"({"door":"https:relative"})",
         AppRules::DoorRefusal{"https:relative", "it is not an address with a scheme and a host"}},
        {R"({"door":"https://a b"})", AppRules::DoorRefusal{"", "it is not an address"}},
        {R"({"door":"https://h.example/console/"})", std::nullopt},
        {R"({"door":7})", std::nullopt},
        {R"({"other":1})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Row& row : rows) {
        // The settings text is printed because rows have no names, and the loop goes on after a
        // mismatch.
        EXPECT_EQ(AppRules::savedDoorRefusal(Bytes(row.settings)), row.expected) << row.settings;
    }
    // A missing file is no refusal, although the door then falls back to the default.
    EXPECT_EQ(AppRules::savedDoorRefusal(std::nullopt), std::nullopt);
}

const std::string packagedText = "https://console.example";

struct AdoptCase : testing::NamedCase {
    Text own;
    Text legacy;
    Text packaged;
    std::string appName;
    // A flag is enough, because an adopted file must come back as the legacy text itself.
    bool adopted;
};

class Adopt : public ::testing::TestWithParam<AdoptCase> {};

TEST_P(Adopt, CopiesLegacySettingsOfTheSameServer) {
    const auto result =
        AppRules::adopt(GetParam().own, GetParam().legacy, urlOf(GetParam().packaged), GetParam().appName);
    if (GetParam().adopted) {
        // Compares the exact text, final line feed included, so a file that was parsed and written
        // anew would fail here.
        EXPECT_EQ(result, GetParam().legacy);
    } else {
        EXPECT_EQ(result, none);
    }
}

// Has the origin of packagedText but other letter case and a path, so comparing the two addresses
// as plain text would not find them equal.
const std::string sameServer = "{\"door\": \"HTTPS://Console.Example/app/\", \"repositories\": []}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Adopt,
    ::testing::Values(
        AdoptCase{"SameOriginWithPath", none, sameServer, packagedText, "HX Vantel Staging", true},
        AdoptCase{"OwnFileExists", "{}", sameServer, packagedText, "HX Vantel Staging", false},
        AdoptCase{"LegacyInstallation", none, sameServer, packagedText, "HX Vantel", false},
        AdoptCase{"NoPackagedDoor", none, sameServer, none, "HX Vantel Staging", false},
        AdoptCase{"OtherHost", none, R"({"door":"https://other.example"})", packagedText, "HX Vantel Staging",
                  false},
        AdoptCase{"SameHostOtherPort", none, R"({"door":"https://console.example:8443"})", packagedText,
                  "HX Vantel Staging", false},
        AdoptCase{"ExplicitDefaultPortIsAnotherOrigin", none, R"({"door":"https://console.example:443"})",
                  packagedText, "HX Vantel Staging", false},
        AdoptCase{"HttpOfTheSameHost", none, R"({"door":"http://console.example"})", packagedText,
                  "HX Vantel Staging", false},
        AdoptCase{"LegacyDamaged", none, "{\"door\":", packagedText, "HX Vantel Staging", false},
        AdoptCase{"NoLegacyFile", none, none, packagedText, "HX Vantel Staging", false}),
    testing::CaseName{});

struct HealCase : testing::NamedCase {
    Text settings;
    // For client and mcp, none means that the bundle gives no such value; the member in the file
    // is then left alone.
    Text client;
    Text mcp;
    Text expected; // the healed object as JSON text, or none when nothing changes
};

class Healed : public ::testing::TestWithParam<HealCase> {};

TEST_P(Healed, BringsBundleMembersInLineAndKeepsTheRest) {
    const std::optional<JsonObjectText> healed =
        AppRules::healed(GetParam().settings, Url::parse(packagedText), GetParam().client, GetParam().mcp);
    // Both sides are compared as parsed JSON, so spacing and the order of members do not count.
    const std::optional<Json> result = healed ? parseJson(healed->serialised().value_or("")) : std::nullopt;
    const std::optional<Json> expected =
        GetParam().expected ? std::optional(Json::parse(*GetParam().expected)) : std::nullopt;
    EXPECT_EQ(result, expected) << (result ? result->dump() : "none");
}

// Spliced between raw string pieces below, so it must hold nothing that JSON would have to escape.
const std::string client = "0f8fad5b-d9cb-469f-a165-70867728950e";

INSTANTIATE_TEST_SUITE_P(
    Cases, Healed,
    ::testing::Values(
        HealCase{"NoFileGivesFreshObject", none, client, "vantel-dev",
                 R"({"door":"https://console.example","toolsClientId":")" + client +
                     R"(","mcpName":"vantel-dev"})"},
        HealCase{"FreshObjectOnlyWithGivenIds", none, none, none, R"({"door":"https://console.example"})"},
        HealCase{"NotJsonReplaced", "{\"repositories\": [", none, none,
                 R"({"door":"https://console.example"})"},
        HealCase{"ArrayReplaced", R"([{"door":"https://console.example"}])", none, none,
                 R"({"door":"https://console.example"})"},
        HealCase{
            "HealthyFileUntouched",
            R"({"door":"https://console.example/app/","allowedOrigins":["https://other","HTTPS://CONSOLE.EXAMPLE//"],
                    "toolsClientId":")" +
                client + R"(","mcpName":"vantel","repositories":[]})",
            client, "vantel", none},
        HealCase{"MissingOriginsStayMissing", R"({"door":"https://other.example","x":{"y":[1,2.5,null]}})",
                 none, none, R"({"door":"https://console.example","x":{"y":[1,2.5,null]}})"},
        HealCase{
            "OriginsWithoutPackagedReplaced",
            R"({"door":"https://console.example/app","allowedOrigins":["https://a","https://b"],"repositories":[{"name":"r","path":"/p"}]})",
            none, none,
            R"({"door":"https://console.example","allowedOrigins":["https://console.example"],"repositories":[{"name":"r","path":"/p"}]})"},
        HealCase{"OriginsNotAnArray",
                 R"({"door":"https://console.example","allowedOrigins":"https://console.example"})", none,
                 none, R"({"door":"https://console.example","allowedOrigins":["https://console.example"]})"},
        HealCase{"OriginsNonStringsPassedOver",
                 R"({"door":"https://console.example","allowedOrigins":[1,null,"https://console.example/"]})",
                 none, none, none},
        HealCase{"OnlyClientWrongStillResetsDoorPath",
                 R"({"door":"https://console.example/app","toolsClientId":"old"})", client, none,
                 R"({"door":"https://console.example","toolsClientId":")" + client + R"("})"},
        HealCase{"ClientNotAStringRewritten", R"({"door":"https://console.example","toolsClientId":7})",
                 client, none, R"({"door":"https://console.example","toolsClientId":")" + client + R"("})"},
        HealCase{"McpKeptWithoutPackagedName", R"({"door":"https://console.example","mcpName":"vantel-old"})",
                 none, none, none},
        HealCase{"McpWrongRewritten", R"({"door":"https://console.example","mcpName":"vantel-old"})", none,
                 "vantel", R"({"door":"https://console.example","mcpName":"vantel"})"},
        HealCase{"DoorWithAnotherPort", R"({"door":"https://console.example:443"})", none, none,
                 R"({"door":"https://console.example"})"},
        HealCase{"DoorNotAString", R"({"door":["https://console.example"]})", none, none,
                 R"({"door":"https://console.example"})"}),
    testing::CaseName{});

TEST(Healed, NothingWithoutAPackagedDoor) {
    // With a packaged door a missing file would give a fresh object; without one, even the client
    // and name passed in are not written.
    EXPECT_FALSE(AppRules::healed(std::nullopt, std::nullopt, client, "vantel"));
    // An array would otherwise be replaced, so the empty result here comes from the missing door.
    EXPECT_FALSE(AppRules::healed("[]", std::nullopt, std::nullopt, std::nullopt));
}

} // namespace
} // namespace vantel
