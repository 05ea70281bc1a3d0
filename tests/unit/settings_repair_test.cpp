/*
 * Checks the two repairs of a settings file against real files: adoptOldSettings, which copies a
 * legacy installation's file into place, and healSettings, which brings the door, client id and
 * name in it up to date. Tests lay out a support folder through Installation, run a repair, then
 * compare file contents, modes, folder entries and the logged lines, so a stray temporary file or
 * an extra log line fails them as surely as wrong contents. Steps that need an unreadable file
 * under root, or a full disk, run in a forked child and hand their outcome back as text.
 */
#include "base/files.hpp"
#include "case_name.hpp"
#include "rules/config.hpp"
#include "rules/settings.hpp"
#include "settings/settings_repair.hpp"
#include "small_file_system.hpp"
#include "temp_folder.hpp"

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantel {
namespace {

namespace fs = std::filesystem;

const Url packaged = *Url::parse("https://console.example");
const std::string client = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string copiedLine = "copied this Mac's settings from HX Vantel's folder";
const std::string healedLine = "set this Mac's settings to https://console.example";

// Gives the permission bits without the file type. If stat fails, `info` stays zeroed and the
// result is 0, which matches none of the modes expected here.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Sorted, because directory iteration has no fixed order. A folder that doesn't exist gives an
// empty list instead of an exception.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Tests call this before the parent folder exists and count on writeFileAtomically to make it. A
// failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but goes on.
void put(const fs::path& file, const std::string& contents) {
    ASSERT_TRUE(writeFileAtomically(file, contents, FileMode::KeepExisting));
}

// A support folder with an installation "HX Vantel Staging" beside the legacy "HX Vantel".
struct Installation {
    // Declared before `own` and `legacy`, which the constructor builds from it; members are
    // initialised in declaration order.
    fs::path support;
    fs::path own;
    fs::path legacy;
    std::vector<std::string> lines;

    explicit Installation(const fs::path& root)
        : support(root / "Application Support"), own(support / "HX Vantel Staging" / "local-settings.json"),
          legacy(legacySettingsFile(support)) {}

    // The returned logger holds `this`, so it must not outlive the Installation, and a copy of the
    // Installation would not receive its lines.
    Logger logger() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    void adopt(const std::optional<Url>& door = packaged, const std::string& appName = "HX Vantel Staging") {
        adoptOldSettings(own, support, door, appName, logger());
    }
    // The last door is the one the log line names; without a packaged door it falls back to the
    // default of the rules.
    void heal(const std::optional<Url>& door = packaged, const std::optional<std::string>& mcp = "vantel") {
        healSettings(own, door, client, mcp, door.value_or(AppRules::defaultDoor()), logger());
    }
};

class Settings : public ::testing::Test {
protected:
    // Must come before `app`, which is built from its path. Destruction runs the other way round,
    // so the folder goes last.
    testing::TempFolder folder;
    Installation app{folder.path()};
};

// Odd spacing, escaped slashes, unknown members and non-ASCII text must all survive the copy.
const std::string legacyContents =
    "{ \"door\" : \"https:\\/\\/Console.Example\\/app\\/\",\n"
    "  \"repositories\" : [{\"name\":\"docs\",\"path\":\"\\/Users\\/r\\u00e9\"}],\n"
    "  \"future\": 1.50 }";

// The legacy file starts as 0644 and the copy must end as 0600, so the mode is not carried over
// with the bytes.
TEST_F(Settings, AdoptionCopiesTheLegacyFileByteForByte) {
    put(app.legacy, legacyContents);
    ::chmod(app.legacy.c_str(), 0644);
    app.adopt();
    EXPECT_EQ(readFile(app.own), legacyContents);
    EXPECT_EQ(modeOf(app.own), 0600u);
    EXPECT_EQ(app.lines, std::vector<std::string>{copiedLine});
    EXPECT_EQ(readFile(app.legacy), legacyContents);
    // The copied door has capitals in its host, escaped slashes and a path, yet the rules still
    // get the packaged door from it.
    EXPECT_EQ(AppRules::door(packaged, readFile(app.own)), packaged);

    // Once the own file exists, adoption never runs again.
    put(app.legacy, R"({"door":"https://console.example","other":true})");
    // The legacy file now has other contents and a matching door, so a second copy would show both
    // in the own file and as a second log line.
    app.adopt();
    EXPECT_EQ(readFile(app.own), legacyContents);
    EXPECT_EQ(app.lines.size(), 1u);
}

// What is at the own path before adoption runs: nothing, a file, or a folder of that name.
enum class Setup { None, OwnFile, OwnFolder };

// An absent `legacy` means that no legacy file is written, an absent `packagedDoor` that adoption
// gets no door. In the initializers below, the first text goes to the NamedCase base.
struct NoAdoptionCase : testing::NamedCase {
    std::optional<std::string> legacy;
    std::optional<std::string> packagedDoor;
    std::string appName;
    Setup setup;
};

// Uses WithParamInterface and not TestWithParam, because Settings already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class NoAdoption : public Settings, public ::testing::WithParamInterface<NoAdoptionCase> {};

TEST_P(NoAdoption, LeavesTheOwnPlaceAsItWas) {
    const NoAdoptionCase& c = GetParam();
    if (c.legacy) {
        put(app.legacy, *c.legacy);
    }
    if (c.setup == Setup::OwnFile) {
        put(app.own, "own");
    } else if (c.setup == Setup::OwnFolder) {
        fs::create_directories(app.own);
    }
    app.adopt(c.packagedDoor ? Url::parse(*c.packagedDoor) : std::nullopt, c.appName);
    EXPECT_TRUE(app.lines.empty());
    switch (c.setup) {
    case Setup::None:
        // Not even the folder may appear: a refused adoption has to decide before it creates
        // anything.
        EXPECT_FALSE(fs::exists(app.own.parent_path()));
        break;
    case Setup::OwnFile:
        EXPECT_EQ(readFile(app.own), "own");
        break;
    case Setup::OwnFolder:
        EXPECT_TRUE(fs::is_directory(app.own));
        break;
    }
}

// Each case breaks one condition of adoption. Port 8443 differs from the default 443 of https, so
// the same host is still another door. The damaged file names the right door but lacks its closing
// brace. The case named for the legacy installation differs from a successful adoption only in its
// app name, "HX Vantel".
INSTANTIATE_TEST_SUITE_P(
    Cases, NoAdoption,
    ::testing::Values(NoAdoptionCase{"OtherHost", R"({"door":"https://other.example"})",
                                     "https://console.example", "HX Vantel Staging", Setup::None},
                      NoAdoptionCase{"SameHostOtherPort", R"({"door":"https://console.example:8443/app"})",
                                     "https://console.example", "HX Vantel Staging", Setup::None},
                      NoAdoptionCase{"LegacyInstallationItself", legacyContents, "https://console.example",
                                     "HX Vantel", Setup::None},
                      NoAdoptionCase{"NoPackagedDoor", legacyContents, std::nullopt, "HX Vantel Staging",
                                     Setup::None},
                      NoAdoptionCase{"NoLegacyFile", std::nullopt, "https://console.example",
                                     "HX Vantel Staging", Setup::None},
                      NoAdoptionCase{"DamagedLegacyFile", "{\"door\": \"https://console.example\"",
                                     "https://console.example", "HX Vantel Staging", Setup::None},
                      NoAdoptionCase{"OwnFileExists", legacyContents, "https://console.example",
                                     "HX Vantel Staging", Setup::OwnFile},
                      NoAdoptionCase{"OwnPathIsAFolder", legacyContents, "https://console.example",
                                     "HX Vantel Staging", Setup::OwnFolder}),
    testing::CaseName{});

TEST_F(Settings, HealingWritesAFreshFileWhenThereIsNone) {
    app.heal();
    const auto written = readFile(app.own);
    ASSERT_TRUE(written);
    // Compared as parsed values, so layout doesn't matter. A fresh file gets no allowedOrigins
    // member.
    EXPECT_EQ(Json::parse(*written),
              Json({{"door", "https://console.example"}, {"toolsClientId", client}, {"mcpName", "vantel"}}));
    EXPECT_EQ(modeOf(app.own), 0600u);
    EXPECT_EQ(app.lines, std::vector<std::string>{healedLine});
}

// The allowed origins leave out the packaged door, so the file needs healing. The rewrite replaces
// that list and cuts the path "/app" off the door, while `zeta` and `repositories` must come
// through with their values intact.
TEST_F(Settings, HealingRewritesKeepingEveryOtherMember) {
    put(app.own, R"({"zeta":{"deep":[1,"x"]},"repositories":[{"name":"docs","path":"/r"}],
                     "door":"https://console.example/app","allowedOrigins":["https://a","https://b"],
                     "toolsClientId":")" +
                     client + R"(","mcpName":"vantel"})");
    ::chmod(app.own.c_str(), 0644);
    app.heal();
    const std::string written = readFile(app.own).value_or("");
    EXPECT_EQ(Json::parse(written),
              Json::parse(R"({"zeta":{"deep":[1,"x"]},"repositories":[{"name":"docs","path":"/r"}],
                     "door":"https://console.example","allowedOrigins":["https://console.example"],
                     "toolsClientId":")" +
                          client + R"(","mcpName":"vantel"})"));
    // Pretty-printed with sorted keys.
    EXPECT_NE(written.find('\n'), std::string::npos);
    // The input starts with "zeta" and has "repositories" before "door", so a writer that kept the
    // input order would fail here.
    EXPECT_LT(written.find("\"allowedOrigins\""), written.find("\"door\""));
    EXPECT_LT(written.find("\"repositories\""), written.find("\"toolsClientId\""));
    EXPECT_LT(written.find("\"toolsClientId\""), written.find("\"zeta\""));
    // The file was 0644 before; a rewrite also narrows its mode.
    EXPECT_EQ(modeOf(app.own), 0600u);
    EXPECT_EQ(app.lines, std::vector<std::string>{healedLine});
    EXPECT_EQ(entries(app.own.parent_path()), std::vector<std::string>{"local-settings.json"});
}

TEST_F(Settings, HealingLeavesAHealthyFileUntouched) {
    // Nothing here needs healing: the door may carry a path, and an allowed origin may differ in
    // case and end in a slash.
    const std::string healthy = R"({"door":"https://console.example/app/",
        "allowedOrigins":["HTTPS://CONSOLE.EXAMPLE/"],"toolsClientId":")" +
                                client + R"(","mcpName":"vantel","repositories":[]})";
    put(app.own, healthy);
    ::chmod(app.own.c_str(), 0644);
    // Sets both file times to a fixed moment in the past. A rewrite with identical bytes would
    // pass the contents check, but would move the modification time away from 1000000000.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, app.own.c_str(), past, 0), 0);

    app.heal();
    struct stat info {};
    ASSERT_EQ(::stat(app.own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(readFile(app.own), healthy);
    // A wide mode alone is no reason to rewrite; 0600 comes only with a write that is needed
    // anyway.
    EXPECT_EQ(modeOf(app.own), 0644u);
    EXPECT_TRUE(app.lines.empty());
}

// Files a user may have edited by hand, or that another program wrote, that are not JSON objects.
struct DamagedCase {
    const char* name;
    std::string contents;
};

class DamagedFile : public Settings, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFile, IsMovedAsideWholeBeforeHealingStartsAfresh) {
    const std::string& contents = GetParam().contents;
    put(app.own, contents);
    // Without an MCP name the fresh file has no mcpName member, as the comparison below expects.
    app.heal(packaged, std::nullopt);

    // A missing file is read as the JSON text "null", so the comparison fails normally instead of
    // the parser throwing on empty input.
    EXPECT_EQ(Json::parse(readFile(app.own).value_or("null")),
              Json({{"door", "https://console.example"}, {"toolsClientId", client}}));
    const std::vector<std::string> names = entries(app.own.parent_path());
    ASSERT_EQ(names.size(), 2u);
    // "local-settings.json" is a prefix of the name given to the damaged file, so it sorts first
    // and names[1] is the file set aside.
    ASSERT_EQ(names[0], "local-settings.json");
    const std::string& aside = names[1];
    EXPECT_TRUE(std::regex_match(aside, std::regex(R"(local-settings\.json\.damaged-\d{8}T\d{6}Z)")))
        << aside;
    // Compared without printing: one case is 16 MiB.
    EXPECT_TRUE(readFile(app.own.parent_path() / aside) == contents);
    ASSERT_EQ(app.lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The text in the parentheses is the reason, which
    // varies from case to case, so it is left out of the check.
    EXPECT_EQ(app.lines[0].rfind("moved the damaged settings file aside to " +
                                     (app.own.parent_path() / aside).string() + " (",
                                 0),
              0u)
        << app.lines[0];
    EXPECT_EQ(app.lines[1], healedLine);
}

// Well-formed members carried by every damaged case. None of them is rescued into the fresh file;
// they survive only in the file set aside.
const std::string keptMembers = R"("repositories": [{"name": "docs", "path": "/r"}], "theme": "dark")";

// A reader that stops at the NUL would take the third case for a valid object; the byte is added
// through std::string because a plain literal would end there. The lone byte E9 is not valid
// UTF-8. In the last case `pad` alone is maxSettingsSize long, so the whole file is over the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(DamagedCase{"TrailingComma", "{" + keptMembers + ",}"},
                      DamagedCase{"TopLevelArray", "[{" + keptMembers + "}]"},
                      DamagedCase{"GarbageAfterANul", "{" + keptMembers + "}" + std::string(1, '\0') + "x"},
                      DamagedCase{"InvalidUtf8InAMember", "{" + keptMembers + ", \"note\": \"caf\xE9\"}"},
                      DamagedCase{"LargerThanTheLimit", "{" + keptMembers + ", \"pad\": \"" +
                                                            std::string(maxSettingsSize, 'x') + "\"}"}),
    testing::CaseName{});

// The name of a file set aside is only exact to the second, so two quick repairs would pick the
// same one, and the second must not overwrite the first. If the clock moves on in between, the
// names differ anyway and the test still holds.
TEST_F(Settings, ASecondDamagedFileInTheSameSecondGetsANameOfItsOwn) {
    put(app.own, "{,}");
    app.heal();
    put(app.own, "{,,}");
    app.heal();
    std::vector<std::string> contents;
    for (const auto& name : entries(app.own.parent_path())) {
        if (name != "local-settings.json") {
            contents.push_back(readFile(app.own.parent_path() / name).value_or(""));
        }
    }
    std::sort(contents.begin(), contents.end());
    // A comma sorts before a closing brace, so "{,,}" comes first.
    EXPECT_EQ(contents, (std::vector<std::string>{"{,,}", "{,}"}));
}

// Valid JSON that a double cannot hold, or that nests deeper than a parsed value may, stays byte
// for byte when healing rewrites the other members.
TEST_F(Settings, HealingWritesBackEveryOtherMemberExactly) {
    // Each value changes or fails if it goes through an ordinary parse and print: 1e400 overflows
    // a double, 2e-400 underflows to zero, 1.50E+2 would come back in another spelling, and
    // 18446744073709551616 is one more than a 64-bit unsigned integer holds. The 600 brackets test
    // nesting, the text its escapes.
    const std::vector<std::string> values = {"123456789012345678901234567890",
                                             "1e400",
                                             "-0.0",
                                             "1.50E+2",
                                             std::string(600, '[') + std::string(600, ']'),
                                             R"("caf\u00e9 \/ \ud83d\ude00")",
                                             "{\"n\": 18446744073709551616, \"list\": [1.0, 2e-400]}"};
    // The door of another host is what forces the rewrite; the values become members m0 to m6.
    std::string text = R"({"door": "https://other.example")";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += ", \"m" + std::to_string(i) + "\": " + values[i];
    }
    put(app.own, text + "}");

    app.heal();

    const std::string written = readFile(app.own).value_or("");
    // Only the door is turned into a Json value. The other members are looked up as raw text,
    // since parsing them would hide the very changes this test is after.
    const auto object = JsonObjectText::parse(written);
    ASSERT_TRUE(object) << written;
    EXPECT_EQ(object->value("door"), Json("https://console.example"));
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_NE(written.find("\"m" + std::to_string(i) + "\": " + values[i]), std::string::npos)
            << values[i];
    }
    // No second file: odd values alone must not get the file treated as damaged.
    EXPECT_EQ(entries(app.own.parent_path()), std::vector<std::string>{"local-settings.json"});
    EXPECT_EQ(app.lines, std::vector<std::string>{healedLine});
}

// Runs `step` as a user who cannot read a 0600 file owned by someone else: as an unprivileged
// user the file itself is made unreadable; as root (who reads every file) the step runs in a
// child process that has given up root for "nobody". The folders from `root` down to the file
// are the test's own. Gives the lines the step logged.
std::vector<std::string> asUserWhoCannotRead(const fs::path& root, const fs::path& file,
                                             const std::function<void(const Logger&)>& step) {
    // Mode 0 shuts out even the owner, so the step can run in this process. The mode is put back
    // afterwards so that the caller can read the file again.
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
        std::vector<std::string> lines;
        step([&](std::string_view line) { lines.emplace_back(line); });
        ::chmod(file.c_str(), 0600);
        return lines;
    }
    // The folders must let "nobody" reach the file, and even write beside it: the atomic
    // rename would then be allowed to replace the file it cannot read.
    for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            ::chmod(folder.c_str(), (info.st_mode & 07777) | 0777);
        }
        // Stops at `root`, or at the top of the file system should `file` not lie below `root`,
        // where parent_path would return the same path for ever.
        if (folder == root || !folder.has_relative_path()) {
            break;
        }
    }
    int fds[2];
    // Failures of the setup come back as a log line, which then fails the caller's comparison.
    if (::pipe(fds) != 0) {
        return {"no pipe"};
    }
    // After the fork the child has its own copy of memory, so lines it collected in a vector would
    // never reach the parent; they travel through the pipe instead.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. All three ids are set, so root can't be taken back. Exit code 2 tells the parent
        // that the step never ran.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        // Each line gets a newline, by which the parent splits the output again. The child then
        // leaves through _exit, so it never runs the destructor that would delete the test's
        // folder.
        step([&](std::string_view line) {
            const std::string text = std::string(line) + "\n";
            (void)!::write(fds[1], text.data(), text.size());
        });
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    // Reads until end of file, which comes only when no write end is open any more; that is why
    // the parent closed its own first. Reading before waitpid also keeps the child from blocking
    // on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {"the step failed as nobody"};
    }
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(Settings, HealingLeavesAFileItCannotReadAlone) {
    // The door is of another host, so a healing that could read this file would rewrite it.
    const std::string original = R"({"door":"https://other.example","repositories":[]})";
    put(app.own, original);
    ::chmod(app.own.c_str(), 0600);
    // Calls healSettings directly, because app.heal() logs into app.lines, and in the forked child
    // that would be lost.
    const auto lines = asUserWhoCannotRead(folder.path(), app.own, [&](const Logger& log) {
        healSettings(app.own, packaged, client, "vantel", packaged, log);
    });
    EXPECT_EQ(readFile(app.own), original);
    EXPECT_EQ(entries(app.own.parent_path()), std::vector<std::string>{"local-settings.json"});
    EXPECT_EQ(lines, std::vector<std::string>{"can't read the settings file " + app.own.string() +
                                              " (Permission denied); leaving it alone and going on "
                                              "without settings"});
}

// A named pipe would block a plain open for ever; a link to a device would read without end.
TEST_F(Settings, HealingLeavesWhatIsNotARegularFileAlone) {
    struct OddCase {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const std::vector<OddCase> cases = {
        {"Fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "it is a named pipe"},
        {"Folder", [](const fs::path& at) { fs::create_directories(at / "inside"); }, "it is a folder"},
        {"LinkToADevice", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "it is a device"},
    };
    for (const OddCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the previous case, so that each one finds only its own odd entry.
        fs::remove_all(app.own.parent_path());
        fs::create_directories(app.own.parent_path());
        c.make(app.own);
        app.lines.clear();
        // symlink_status looks at the link itself. With status, a link to a device would be
        // reported as the device.
        const auto type = fs::symlink_status(app.own).type();

        app.heal();

        EXPECT_EQ(fs::symlink_status(app.own).type(), type);
        EXPECT_EQ(entries(app.own.parent_path()), std::vector<std::string>{"local-settings.json"});
        EXPECT_EQ(app.lines,
                  std::vector<std::string>{"can't read the settings file " + app.own.string() + " (" +
                                           c.reason + "); leaving it alone and going on without settings"});
    }
}

TEST_F(Settings, HealingLogsTheDoorInEffect) {
    // Goes past app.heal(), which always passes a client id. With neither id nor name the log line
    // is still the same.
    healSettings(app.own, packaged, std::nullopt, std::nullopt, *Url::parse("https://console.example"),
                 app.logger());
    EXPECT_EQ(app.lines, std::vector<std::string>{healedLine});
}

TEST_F(Settings, WithoutAPackagedDoorNothingTouchesTheFile) {
    put(app.legacy, legacyContents);
    // With a packaged door this text would be set aside as damaged.
    put(app.own, "not json");
    app.adopt(std::nullopt);
    app.heal(std::nullopt);
    EXPECT_EQ(readFile(app.own), "not json");
    EXPECT_TRUE(app.lines.empty());
}

// Renaming a new file onto the link's own path would turn the link into a regular file and leave
// the target stale, so the write has to go to the resolved path.
TEST_F(Settings, HealingThroughALinkReplacesItsTarget) {
    const fs::path real = folder / "dotfiles" / "vantel.json";
    put(real, R"({"door":"https://other.example","repositories":[]})");
    fs::create_directories(app.own.parent_path());
    fs::create_symlink(real, app.own);
    app.heal();
    EXPECT_TRUE(fs::is_symlink(app.own));
    EXPECT_EQ(Json::parse(readFile(real).value_or("null"))["door"], "https://console.example");
    EXPECT_EQ(Json::parse(readFile(real).value_or("null"))["repositories"], Json::array());
}

// On a full disk neither repair may lose the old file, leave a temporary file or claim success.
TEST(SettingsOnAFullDisk, FailedWritesKeepTheOldFileAndLogNothing) {
    // The body runs in a forked child, where a failed EXPECT would be lost to the parent, so every
    // check returns a description instead.
    const auto outcome = testing::inSmallFileSystem([](const fs::path& root) -> std::string {
        Installation app(root);
        const std::string original =
            R"({"door":"https://other.example","repositories":[{"name":"docs","path":"/r"}]})";
        if (!writeFileAtomically(app.own, original, FileMode::KeepExisting) ||
            !writeFileAtomically(app.legacy, legacyContents, FileMode::KeepExisting)) {
            return "the starting files could not be written";
        }
        fs::create_directory(root / "filler");
        // The disk is filled only after both starting files are in place, and from then on each
        // write of a repair has to fail.
        testing::fillFileSystem(root / "filler");

        app.heal();
        if (readFile(app.own) != original) {
            return "healing changed the old file";
        }
        if (entries(app.own.parent_path()) != std::vector<std::string>{"local-settings.json"}) {
            return "healing left a temporary file";
        }

        // Shares the support folder, and so the legacy file, but has an own path where no file
        // exists yet. With app.own adoption would stop early and never try to write.
        Installation other(root);
        other.own = other.support / "HX Vantel Beta" / "local-settings.json";
        other.adopt(packaged, "HX Vantel Beta");
        if (fs::exists(other.own)) {
            return "adoption left a settings file";
        }
        // Holds whether or not the failed adoption created the folder, as entries() gives an empty
        // list for a missing one.
        if (!entries(other.own.parent_path()).empty()) {
            return "adoption left a temporary file";
        }
        if (!app.lines.empty() || !other.lines.empty()) {
            return "a failed write was logged";
        }
        return {};
    });
    if (!outcome) {
        GTEST_SKIP() << "no mount namespace for a small file system here";
    }
    EXPECT_EQ(*outcome, "");
}

} // namespace
} // namespace vantel
