/*
 * Follows an update from the downloaded package list to the message for the page. pickUpdate turns
 * the list, the running version and the door into an offer; the tables for newer and updateSource
 * test on their own the version order and the address rule that also show in its results.
 * shaMatches compares two digests, and updateReply wraps state, message and version in a script
 * call. The helpers package, debFor and listOf build valid input, which the cases then alter to
 * provoke a refusal.
 */
#include "base/json.hpp"
#include "case_name.hpp"
#include "rules/updates.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace vantel {
namespace {

using Text = std::optional<std::string>;
const Text none = std::nullopt;

struct NewerCase : testing::NamedCase {
    Text candidate;
    Text current;
    bool expected;
};

class Newer : public ::testing::TestWithParam<NewerCase> {};

TEST_P(Newer, OrdersGroupsAsNumbers) {
    EXPECT_EQ(AppRules::newer(GetParam().candidate, GetParam().current), GetParam().expected);
}

// Nineteen groups "1" and a last group: 40 characters with "10", 41 with "100".
const std::string nineteenOnes = [] {
    std::string text;
    for (int i = 0; i < 19; ++i) {
        text += "1.";
    }
    return text;
}();

// Groups are compared as numbers from the left and a missing one counts as zero, so 1.2 equals
// 1.2.0 and 1.10 is above 1.9. A malformed or absent version gives false on either side, so a
// false answer does not mean that the current version is the later one. A group may go up to the
// largest signed 64-bit number: 9223372036854775807 counts, 9223372036854775808 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Newer,
    ::testing::Values(
        NewerCase{"TrailingZeroEqual", "1.2", "1.2.0", false},
        NewerCase{"TrailingZeroEqualReversed", "1.2.0", "1.2", false},
        NewerCase{"NumbersNotText", "1.10", "1.9", true},
        NewerCase{"NumbersNotTextReversed", "1.9", "1.10", false},
        NewerCase{"FirstGroupDecides", "2", "1.99.99", true}, NewerCase{"LeadingZeros", "01.2", "1.2", false},
        NewerCase{"ExtraGroup", "1.2.1", "1.2", true}, NewerCase{"ExtraGroupReversed", "1.2", "1.2.1", false},
        NewerCase{"Identical", "3.0.1", "3.0.1", false},
        NewerCase{"SuffixCandidate", "1.3-beta", "1.2", false},
        NewerCase{"SuffixCurrent", "1.3", "1.2-beta", false}, NewerCase{"PrefixLetter", "v1.3", "1.2", false},
        NewerCase{"LeadingSpace", " 1.3", "1.2", false}, NewerCase{"TrailingLineFeed", "1.3\n", "1.2", false},
        NewerCase{"DoubledDot", "1..3", "1.2", false}, NewerCase{"TrailingDot", "1.3.", "1.2", false},
        NewerCase{"LeadingDot", ".3", "1.2", false}, NewerCase{"LoneDot", ".", "1.2", false},
        NewerCase{"Empty", "", "1.2", false}, NewerCase{"AbsentCandidate", none, "1.2", false},
        NewerCase{"AbsentCurrent", "9", none, false}, NewerCase{"OtherScriptDigit", "1.\u0663", "1.2", false},
        NewerCase{"Exactly40Characters", nineteenOnes + "10", "1", true},
        NewerCase{"Over40Characters", nineteenOnes + "100", "1", false},
        NewerCase{"LargestInt64", "9223372036854775807", "9223372036854775806", true},
        NewerCase{"Int64OverflowCandidate", "99999999999999999999", "1", false},
        NewerCase{"Int64OverflowCurrent", "2", "1.99999999999999999999", false},
        NewerCase{"JustOverInt64", "9223372036854775808", "1", false}),
    testing::CaseName{});

const std::string door = "https://console.example";
// Has the shape of a SHA-256 digest, 64 lower-case hexadecimal characters, and that shape is all
// the cases need.
const std::string digest = std::string(64, 'a');

struct SourceCase : testing::NamedCase {
    // Has to parse, as the test dereferences the result directly; being http is no obstacle to
    // that.
    const char* door;
    Text url;
    Text expected;
};

class UpdateSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(UpdateSource, StaysInTheListFolderOnTheDoorsOrigin) {
    const std::optional<Url> source = AppRules::updateSource(*Url::parse(GetParam().door), GetParam().url);
    EXPECT_EQ(source ? std::optional(source->text()) : none, GetParam().expected);
}

// The url must be /downloads/apps/ followed directly by a file name. The door gives scheme, host
// and port, while its own path and query are dropped. A full address is refused even when it
// points to the same place, and an http door gives no source at all. HX-Vantel-2.0.pkg fails for
// its inner dot, which is why valid names write 2-0.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSource,
    ::testing::Values(
        SourceCase{"DotInNameRefused", "https://console.example", "/downloads/apps/HX-Vantel-2.0.pkg", none},
        SourceCase{"Valid", "https://console.example/sub/?q", "/downloads/apps/HX-Vantel-2-0.pkg",
                   "https://console.example/downloads/apps/HX-Vantel-2-0.pkg"},
        SourceCase{"DoorPortKept", "https://console.example:8443", "/downloads/apps/HX-Vantel-2.pkg",
                   "https://console.example:8443/downloads/apps/HX-Vantel-2.pkg"},
        SourceCase{"HttpDoor", "http://console.example", "/downloads/apps/HX-Vantel-2.pkg", none},
        SourceCase{"Absent", "https://console.example", none, none},
        SourceCase{"AbsoluteUrl", "https://console.example",
                   "https://console.example/downloads/apps/HX-Vantel-2.pkg", none},
        SourceCase{"OtherFolder", "https://console.example", "/downloads/other/HX-Vantel-2.pkg", none},
        SourceCase{"SubFolder", "https://console.example", "/downloads/apps/x/HX-Vantel-2.pkg", none},
        SourceCase{"Query", "https://console.example", "/downloads/apps/HX-Vantel-2.pkg?x=1", none},
        SourceCase{"PortInjection", "https://console.example", ":444/downloads/apps/HX-Vantel-2.pkg", none}),
    testing::CaseName{});

struct PickCase : testing::NamedCase {
    Text list;
    // The running version; when it is none, no package can count as newer.
    Text mine;
    std::string door;
    std::optional<AppRules::Offer> expected;
};

class PickUpdate : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickUpdate, OffersOnlyTheFirstMacPackageWhenNewer) {
    // Leaves out the last argument of pickUpdate, whose default picks mac entries.
    EXPECT_EQ(AppRules::pickUpdate(GetParam().list, GetParam().mine, *Url::parse(GetParam().door)),
              GetParam().expected);
}

// A list entry; `changes` replaces or (with null) removes members of a valid "mac" package.
std::string package(const Json& changes = Json::object()) {
    // Unchanged, this entry is offered to version 1.9, so a case that alters one member tests that
    // member alone.
    Json entry = {{"os", "mac"},
                  {"name", "HX-Vantel-1-10.pkg"},
                  {"version", "1.10"},
                  {"sha256", digest},
                  {"url", "/downloads/apps/HX-Vantel-1-10.pkg"}};
    for (const auto& [key, value] : changes.items()) {
        // Null stands for removal, so a case cannot use this helper to put a JSON null into an
        // entry.
        if (value.is_null()) {
            entry.erase(key);
        } else {
            entry[key] = value;
        }
    }
    return entry.dump();
}

std::string listOf(const std::vector<std::string>& packages) {
    std::string joined;
    // Entries arrive as JSON text and are joined as they stand, which lets a case slip in
    // something that is no package, such as the string "x".
    for (const auto& p : packages) {
        joined += (joined.empty() ? "" : ",") + p;
    }
    return R"({"other":1,"packages":[)" + joined + "]}";
}

AppRules::Offer offer(const std::string& name, const std::string& version, const std::string& source) {
    // Uses the same digest as package does, so expected offers state only name, version and
    // source.
    return AppRules::Offer{name, version, digest, *Url::parse(source)};
}

const AppRules::Offer standard =
    offer("HX-Vantel-1-10.pkg", "1.10", "https://console.example/downloads/apps/HX-Vantel-1-10.pkg");
// Forty characters between prefix and suffix are the most a name may have, and name41 goes one
// over. The cases put each name into both name and url, so the two agree and only the length can
// cause a refusal.
const std::string name40 = "HX-Vantel-" + std::string(40, 'A') + ".pkg";
const std::string name41 = "HX-Vantel-" + std::string(41, 'A') + ".pkg";

// The first mac entry decides: with 1.8 listed before 1.10, version 1.9 is offered nothing.
// Entries of other systems are passed over, but an element that is not an object spoils the whole
// list, even after a valid entry. A version must be text, since the number 1.10 is the same as
// 1.1. The file in url must be the one in name. An upper-case digest is lowered on its way into
// the offer, which matters because shaMatches refuses capitals.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickUpdate,
    ::testing::Values(
        PickCase{"Newer", listOf({package()}), "1.9", door, standard},
        PickCase{"Equal", listOf({package()}), "1.10", door, std::nullopt},
        PickCase{"OnlyFirstMacCounts", listOf({package({{"version", "1.8"}}), package()}), "1.9", door,
                 std::nullopt},
        PickCase{"OtherSystemPassedOver", listOf({package({{"os", "linux"}, {"name", "x"}}), package()}),
                 "1.9", door, standard},
        PickCase{"OsCapitalised", listOf({package({{"os", "Mac"}})}), "1.9", door, std::nullopt},
        PickCase{"OsLonger", listOf({package({{"os", "macos"}}), package()}), "1.9", door, standard},
        PickCase{"OsMissingOrNotString",
                 listOf({package({{"os", nullptr}}), package({{"os", 1}}), package()}), "1.9", door,
                 standard},
        PickCase{"NonObjectAmongPackages", listOf({package(), "\"x\""}), "1.9", door, std::nullopt},
        PickCase{"VersionAsNumber", listOf({package({{"version", 1.10}})}), "1.9", door, std::nullopt},
        PickCase{"UpperCaseDigestLowered", listOf({package({{"sha256", std::string(64, 'A')}})}), "1.9", door,
                 standard},
        PickCase{"Digest63", listOf({package({{"sha256", std::string(63, 'a')}})}), "1.9", door,
                 std::nullopt},
        PickCase{"Digest65", listOf({package({{"sha256", std::string(65, 'a')}})}), "1.9", door,
                 std::nullopt},
        PickCase{"DigestNotHex", listOf({package({{"sha256", std::string(63, 'a') + "g"}})}), "1.9", door,
                 std::nullopt},
        PickCase{"UrlAbsolute",
                 listOf({package({{"url", "https://console.example/downloads/apps/HX-Vantel-1-10.pkg"}})}),
                 "1.9", door, std::nullopt},
        PickCase{"UrlOtherFolder", listOf({package({{"url", "/downloads/HX-Vantel-1-10.pkg"}})}), "1.9", door,
                 std::nullopt},
        PickCase{"UrlWithQuery", listOf({package({{"url", "/downloads/apps/HX-Vantel-1-10.pkg?x"}})}), "1.9",
                 door, std::nullopt},
        PickCase{"UrlOtherFile", listOf({package({{"url", "/downloads/apps/HX-Vantel-1-11.pkg"}})}), "1.9",
                 door, std::nullopt},
        PickCase{
            "UrlSuffixOfName",
            listOf({package({{"name", "HX-Vantel-0.pkg"}, {"url", "/downloads/apps/HX-Vantel-10.pkg"}})}),
            "1.9", door, std::nullopt},
        PickCase{"UrlMissing", listOf({package({{"url", nullptr}})}), "1.9", door, std::nullopt},
        PickCase{"NameWithoutPrefix", listOf({package({{"name", "Vantel-1-10.pkg"}})}), "1.9", door,
                 std::nullopt},
        PickCase{"NameWithSpace", listOf({package({{"name", "HX-Vantel-1 10.pkg"}})}), "1.9", door,
                 std::nullopt},
        PickCase{"NameUpperCaseSuffix", listOf({package({{"name", "HX-Vantel-1.PKG"}})}), "1.9", door,
                 std::nullopt},
        PickCase{"Name40", listOf({package({{"name", name40}, {"url", "/downloads/apps/" + name40}})}), "1.9",
                 door, offer(name40, "1.10", "https://console.example/downloads/apps/" + name40)},
        PickCase{"Name41", listOf({package({{"name", name41}, {"url", "/downloads/apps/" + name41}})}), "1.9",
                 door, std::nullopt},
        PickCase{"DoorPortCarried", listOf({package()}), "1.9", "https://console.example:8443/console/",
                 offer("HX-Vantel-1-10.pkg", "1.10",
                       "https://console.example:8443/downloads/apps/HX-Vantel-1-10.pkg")},
        PickCase{"HttpDoorNeverOffered", listOf({package()}), "1.9", "http://console.example", std::nullopt},
        PickCase{"NoRunningVersion", listOf({package()}), none, door, std::nullopt},
        PickCase{"NoPackagesKey", R"({"apps":[]})", "1.9", door, std::nullopt},
        PickCase{"PackagesNotArray", R"({"packages":{}})", "1.9", door, std::nullopt},
        PickCase{"TopLevelArray", "[" + package() + "]", "1.9", door, std::nullopt},
        PickCase{"NotJson", "<html>404</html>", "1.9", door, std::nullopt},
        PickCase{"EmptyBody", "", "1.9", door, std::nullopt},
        PickCase{"NoBody", none, "1.9", door, std::nullopt}),
    testing::CaseName{});

// A Linux entry for the 1.10 Debian package; `arch` is its "arch" member, absent when null.
std::string debFor(const Json& arch, const std::string& version = "1.10") {
    std::string name = "HX-Vantel-" + version + ".deb";
    // A name may have no dot before its suffix, so all dots become hyphens first:
    // HX-Vantel-1.10.deb turns into HX-Vantel-1-10-deb.
    std::replace(name.begin(), name.end(), '.', '-');
    // Puts back the dot of the suffix. HX-Vantel-1-10-deb has 18 characters, so position 14 is the
    // hyphen before deb.
    name.replace(name.size() - 4, 1, ".");
    Json entry = {{"os", "linux"},
                  {"name", name},
                  {"version", version},
                  {"sha256", digest},
                  {"url", "/downloads/apps/" + name}};
    // Anything but null is stored as given, so the cases can try a list, a number or an object
    // here.
    if (!arch.is_null()) {
        entry["arch"] = arch;
    }
    return entry.dump();
}

struct ArchCase : testing::NamedCase {
    std::vector<std::string> entries;
    std::optional<std::string> machine;
    // The version of the entry taken, if any.
    Text taken;
};

class PickArch : public ::testing::TestWithParam<ArchCase> {};

TEST_P(PickArch, TakesOnlyEntriesForThisMachinesArchitecture) {
    // A copy, so setting arch for one case does not alter the linuxPackages that other tests use.
    AppRules::Packages packages = AppRules::linuxPackages;
    packages.arch = GetParam().machine;
    const auto offer = AppRules::pickUpdate(listOf(GetParam().entries), "1.9", *Url::parse(door), packages);
    EXPECT_EQ(offer ? std::optional(offer->version) : none, GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickArch,
    ::testing::Values(
        ArchCase{"NoArchIsEveryones", {debFor(nullptr)}, "arm64", "1.10"},
        ArchCase{"OwnArch", {debFor("arm64")}, "arm64", "1.10"},
        ArchCase{"OtherArchNeverTaken", {debFor("amd64")}, "arm64", none},
        ArchCase{"OtherArchPassedOverForOwn", {debFor("amd64", "1.11"), debFor("arm64")}, "arm64", "1.10"},
        ArchCase{"FirstOfOwnCounts", {debFor("arm64", "1.8"), debFor(nullptr)}, "arm64", none},
        ArchCase{"AllIsEveryones", {debFor("all")}, "arm64", "1.10"},
        ArchCase{"ListNamingOwn", {debFor(Json::array({"amd64", "arm64"}))}, "arm64", "1.10"},
        ArchCase{"ListWithoutOwn", {debFor(Json::array({"amd64", "i386"}))}, "arm64", none},
        ArchCase{"CaseMatters", {debFor("ARM64")}, "arm64", none},
        ArchCase{"NotATextNeverTaken", {debFor(64), debFor(Json::object())}, "arm64", none},
        ArchCase{"EmptyListNeverTaken", {debFor(Json::array())}, "arm64", none},
        ArchCase{"UnknownMachineIgnoresArch", {debFor("amd64")}, none, "1.10"}),
    testing::CaseName{});

struct ShaCase : testing::NamedCase {
    std::string expected;
    std::string got;
    bool matches;
};

// The Linux build reads the same list for its own entries: "os" "linux" and Debian packages.
TEST(PickUpdate, TakesOnlyTheSystemsOwnPackages) {
    const Json deb = {{"os", "linux"},
                      {"name", "HX-Vantel-1-10.deb"},
                      {"version", "1.10"},
                      {"sha256", digest},
                      {"url", "/downloads/apps/HX-Vantel-1-10.deb"}};
    // Stays a linux entry whose name and url agree with each other, so only the .pkg suffix can
    // cause the refusal.
    Json debNamedPkg = deb;
    debNamedPkg["name"] = "HX-Vantel-1-10.pkg";
    debNamedPkg["url"] = "/downloads/apps/HX-Vantel-1-10.pkg";
    const auto forLinux = [](const std::string& list) {
        return AppRules::pickUpdate(list, "1.9", *Url::parse(door), AppRules::linuxPackages);
    };
    // The mac entry stands first and must be passed over, not end the search.
    EXPECT_EQ(
        forLinux(listOf({package(), deb.dump()})),
        offer("HX-Vantel-1-10.deb", "1.10", "https://console.example/downloads/apps/HX-Vantel-1-10.deb"));
    EXPECT_EQ(forLinux(listOf({package()})), std::nullopt) << "a mac package only";
    EXPECT_EQ(forLinux(listOf({debNamedPkg.dump()})), std::nullopt) << "a linux entry naming a mac package";
    EXPECT_EQ(AppRules::pickUpdate(listOf({deb.dump()}), "1.9", *Url::parse(door)), std::nullopt)
        << "the mac build passes linux entries over";
}

class ShaMatches : public ::testing::TestWithParam<ShaCase> {};

TEST_P(ShaMatches, NeedsExactLowerCaseDigests) {
    EXPECT_EQ(AppRules::shaMatches(GetParam().expected, GetParam().got), GetParam().matches);
}

// Equality is not enough: two identical texts of 63 or 65 characters, or in capitals, do not
// match. Both sides must therefore be lowered before the call, as pickUpdate does for the digest
// in its offer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShaMatches,
    ::testing::Values(ShaCase{"Equal", digest, digest, true},
                      ShaCase{"Different", digest, std::string(64, 'b'), false},
                      ShaCase{"EqualButShort", std::string(63, 'a'), std::string(63, 'a'), false},
                      ShaCase{"EqualButLong", std::string(65, 'a'), std::string(65, 'a'), false},
                      ShaCase{"EqualUpperCase", std::string(64, 'A'), std::string(64, 'A'), false},
                      ShaCase{"GotUpperCase", digest, std::string(64, 'A'), false}),
    testing::CaseName{});

TEST(UpdateReply, CallsThePageFunctionWithCompactJson) {
    // The part before && looks whether the page has defined the function, so the script does
    // nothing on a page without it.
    const std::string prefix = "window.__vantelUpdate && window.__vantelUpdate(";
    const std::string script = AppRules::updateReply("downloading", "Getting 1.10", "1.10");
    // Ends the test if the wrapper differs, because the cut below relies on the length of the
    // prefix and on one closing bracket.
    ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(")")) << script;
    const std::string json = script.substr(prefix.size(), script.size() - prefix.size() - 1);
    EXPECT_EQ(Json::parse(json),
              Json::parse(R"({"state":"downloading","message":"Getting 1.10","version":"1.10"})"));
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(UpdateReply, LeavesOutAnAbsentVersion) {
    // Compared as fixed text, which also pins the order: message comes before state, as the
    // members are sorted by name. The version is left out, not written as null.
    EXPECT_EQ(AppRules::updateReply("latest", "ok", none),
              R"(window.__vantelUpdate && window.__vantelUpdate({"message":"ok","state":"latest"}))");
}

TEST(UpdateReply, EscapesEveryScriptEndTag) {
    // The message has end tags in the middle and a bare </ at its end, and the version has one
    // too, so escaping must reach each occurrence in both members.
    const std::string script = AppRules::updateReply("failed", "</script><script>x()</script></", "</1");
    // An end tag inside the text could close the script element around it; the check is stricter
    // and allows no </ at all.
    EXPECT_EQ(script.find("</"), std::string::npos) << script;
    const std::string prefix = "window.__vantelUpdate && window.__vantelUpdate(";
    const Json reply = Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
    // The escape must decode to the original text, so the page receives what was passed in.
    EXPECT_EQ(reply["message"], "</script><script>x()</script></");
    EXPECT_EQ(reply["version"], "</1");
}

TEST(UpdateReply, FallsBackToAnEmptyObjectForTextThatIsNotUtf8) {
    // The byte FF occurs in no valid UTF-8 text. The function is still called, but with an empty
    // object, so the state is lost along with the message.
    EXPECT_EQ(AppRules::updateReply("failed", "bad \xFF", none),
              "window.__vantelUpdate && window.__vantelUpdate({})");
}

} // namespace
} // namespace vantel
