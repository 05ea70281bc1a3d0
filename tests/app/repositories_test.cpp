/*
 * Checks how the application learns where the needed repositories lie and records it in the
 * settings file. A pass takes the needed names, shows a folder panel for each one without a usable
 * location, or for every one when started from the menu, and after the last panel writes the file
 * and restarts the helper if the list has changed. The fixture sets the needed names and a running
 * helper directly in the application; the fake answers the panels from folderAnswers, or holds
 * them open when a test asks for that. Tests then compare the file, the log lines and the helper's
 * fate.
 */
#include "app_fixture.hpp"

#include <sys/stat.h>

namespace vantel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The end of the panel's question for ordinary repositories; tests put "Where is " and the name
// before it.
constexpr std::string_view general = " on this computer? Your work in Vantel needs it.";

// Starts the application without finishing its launch, so the launcher has started nothing yet and
// any launch seen in a test comes from a recorded change.
class Repositories : public AppTest {
protected:
    void SetUp() override {
        start();
        settings = app->config().settingsFile;
        // Put in place directly, so that a restart shows as one termination of this process and
        // one new launch.
        AppTestAccess::helper(*app) = oldHelper;
    }

    // Bypasses the filter that names from the console go through, so names must be given in their
    // final lower-case form.
    void need(std::vector<std::string> names) { AppTestAccess::needed(*app) = std::move(names); }
    // A pass, with every panel answered as the fake answers them, on the main queue.
    void askForMissing() {
        // Asks only for names that have no recorded folder or whose folder no longer exists.
        app->askForRepositories(App::AskFor::Missing);
        fake.queue.drain();
    }
    // Goes the way of the menu command, which asks for every needed name whether recorded or not.
    void chooseAgain() {
        fake.app.chooseAgain();
        fake.queue.drain();
    }

    // A folder that exists, as the settings file records it.
    std::string folder(const std::string& name) {
        const fs::path path = temp / "work" / name;
        fs::create_directories(path);
        return path.string();
    }

    void writeSettings(const Json& contents) { writeText(settings, contents.dump(2)); }
    Json readSettings() { return Json::parse(readText(settings)); }

    // Builds the list in the order given. JSON arrays compare by position, so the comparisons with
    // the file check the order as well.
    static Json entries(std::vector<std::pair<std::string, std::string>> locations) {
        Json list = Json::array();
        for (auto& [name, path] : locations) {
            list.push_back(Json{{"name", name}, {"path", path}});
        }
        return list;
    }

    // The settings file was not written: same bytes, same modification time.
    void expectUntouched(const std::string& before, fs::file_time_type modified) {
        EXPECT_EQ(readText(settings), before);
        EXPECT_EQ(fs::last_write_time(settings), modified);
    }

    // The running helper was asked to stop and a new one started on the file just written.
    void expectRestarted() {
        EXPECT_EQ(oldHelper->terminations, 1);
        ASSERT_EQ(fake.launcher.launches.size(), 1u);
        // The application must hold the newly launched process; otherwise a later stop would go to
        // the old one.
        EXPECT_EQ(AppTestAccess::helper(*app), fake.launcher.launches[0].process);
    }
    void expectNotRestarted() {
        EXPECT_EQ(oldHelper->terminations, 0);
        EXPECT_TRUE(fake.launcher.launches.empty());
    }

    // Backdated, so that a rewrite within the same clock tick still shows.
    fs::file_time_type backdate() {
        // Call this after the file is written and keep the result for expectUntouched(): any
        // rewrite sets the time to now, about an hour away from it.
        const auto old = fs::last_write_time(settings) - 1h;
        fs::last_write_time(settings, old);
        return old;
    }

    fs::path settings;
    std::shared_ptr<fake::FakeProcess> oldHelper = std::make_shared<fake::FakeProcess>(77);
};

TEST_F(Repositories, NothingNeededAsksNothing) {
    chooseAgain();
    askForMissing();
    EXPECT_TRUE(fake.app.folderPanels.empty());
    // Not even an empty file is made when there is nothing to record.
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_TRUE(lines.empty());
    expectNotRestarted();
}

TEST_F(Repositories, EveryNeededNameRecordedAtAFolderThatExistsAsksNothing) {
    // The file lists the names in another order than they are needed, and hx-docs lies in a folder
    // called docs. Neither counts as a difference: names are looked up in the file, not compared
    // with the folder's name.
    writeSettings({{"door", "https://console.vantel.test"},
                   {"repositories", entries({{"hx-docs", folder("docs")}, {"alpha", folder("alpha")}})}});
    const std::string before = readText(settings);
    const auto modified = backdate();
    need({"alpha", "hx-docs"});

    askForMissing();

    EXPECT_TRUE(fake.app.folderPanels.empty());
    expectUntouched(before, modified);
    EXPECT_TRUE(lines.empty());
    expectNotRestarted();
}

TEST_F(Repositories, ANameNoLongerNeededIsDroppedWithoutAPanel) {
    const std::string alpha = folder("alpha");
    writeSettings({{"door", "https://console.vantel.test"},
                   {"repositories", entries({{"alpha", alpha}, {"beta", folder("beta")}})}});
    need({"alpha"});

    askForMissing();

    EXPECT_TRUE(fake.app.folderPanels.empty());
    // The file is written because the list changed, although no panel was shown: beta's folder
    // exists, but nobody needs it any more.
    EXPECT_EQ(readSettings()["repositories"], entries({{"alpha", alpha}}));
    EXPECT_EQ(lines, (std::vector<std::string>{"recorded 1 repositories", "helper started"}));
    expectRestarted();
}

TEST_F(Repositories, ACancelledPanelKeepsItsOldLocationAndTheNextPanelStillComes) {
    // The path is recorded but never created, so alpha counts as missing and gets a panel.
    writeSettings({{"door", "https://console.vantel.test"},
                   {"repositories", entries({{"alpha", (temp / "vanished/alpha").string()}})}});
    need({"alpha", "beta"});
    const std::string beta = folder("beta");
    // The first panel is cancelled. The second answer ends in a slash, which must not reach the
    // file: beta is expected without it.
    fake.app.folderAnswers = {std::nullopt, fs::path(beta + "/")};

    askForMissing();

    ASSERT_EQ(fake.app.folderPanels.size(), 2u) << "a vanished folder is asked for again";
    EXPECT_EQ(fake.app.folderPanels[0].prompt, "This is alpha");
    EXPECT_EQ(fake.app.folderPanels[1].prompt, "This is beta");
    // Cancelling is not forgetting: alpha keeps its recorded path even though nothing is there.
    // Beta's new location makes the write necessary.
    EXPECT_EQ(readSettings()["repositories"],
              entries({{"alpha", (temp / "vanished/alpha").string()}, {"beta", beta}}));
    EXPECT_EQ(lines, (std::vector<std::string>{"recorded 2 repositories", "helper started"}));
    expectRestarted();
}

TEST_F(Repositories, CancellingEveryPanelWritesNothing) {
    writeSettings({{"door", "https://console.vantel.test"}});
    const std::string before = readText(settings);
    const auto modified = backdate();
    // No answers are supplied, so both panels come back cancelled and there is nothing new to
    // record.
    need({"alpha", "beta"});

    askForMissing();

    EXPECT_EQ(fake.app.folderPanels.size(), 2u);
    expectUntouched(before, modified);
    EXPECT_TRUE(lines.empty());
    expectNotRestarted();
}

TEST_F(Repositories, OnlyTheDocumentationRepositoryHasAMessageOfItsOwn) {
    // The special text goes by the exact name: hx-docs2 merely begins with it and docs is only a
    // part of it, so both get the general one.
    need({"hx-docs", "hx-docs2", "docs", "a"});
    askForMissing();
    ASSERT_EQ(fake.app.folderPanels.size(), 4u);
    EXPECT_EQ(fake.app.folderPanels[0].message,
              "Where is hx-docs on this computer? Vantel's console starts there, with the estate's rules.");
    EXPECT_EQ(fake.app.folderPanels[1].message, "Where is hx-docs2" + std::string(general));
    EXPECT_EQ(fake.app.folderPanels[2].message, "Where is docs" + std::string(general));
    EXPECT_EQ(fake.app.folderPanels[3].message, "Where is a" + std::string(general));
    EXPECT_EQ(fake.app.folderPanels[0].prompt, "This is hx-docs");
    EXPECT_EQ(fake.app.folderPanels[3].prompt, "This is a");
}

TEST_F(Repositories, ANameNeededTwice) {
    need({"alpha", "alpha"});
    const std::string first = folder("first");
    fake.app.folderAnswers = {fs::path(first)};

    askForMissing();
    // The answer to the first occurrence serves the second, yet both entries are written because
    // the name is needed twice.
    EXPECT_EQ(fake.app.folderPanels.size(), 1u) << "chosen at its first occurrence";
    EXPECT_EQ(readSettings()["repositories"], entries({{"alpha", first}, {"alpha", first}}));

    // From the menu: asked for at every occurrence, the last answer counts.
    const std::string second = folder("second");
    // Two panels are answered with different folders. The first is overwritten by the second, and
    // both entries end up with it; with the earlier panel that makes 1 + 2 = 3.
    fake.app.folderAnswers = {fs::path(temp / "work"), fs::path(second)};
    chooseAgain();
    EXPECT_EQ(fake.app.folderPanels.size(), 3u);
    EXPECT_EQ(readSettings()["repositories"], entries({{"alpha", second}, {"alpha", second}}));
}

TEST_F(Repositories, TheMenuAsksForEveryNameAgain) {
    const std::string old = folder("old");
    // The recorded folder exists, so a pass for missing locations would ask nothing; the menu must
    // ask all the same.
    writeSettings({{"door", "https://console.vantel.test"}, {"repositories", entries({{"alpha", old}})}});
    need({"alpha"});
    const std::string chosen = folder("new");
    fake.app.folderAnswers = {fs::path(chosen)};

    chooseAgain();

    EXPECT_EQ(fake.app.folderPanels.size(), 1u);
    EXPECT_EQ(readSettings()["repositories"], entries({{"alpha", chosen}}));
    expectRestarted();
}

TEST_F(Repositories, OtherSettingsAndTheFilesModeStay) {
    // Includes a nested value, so a rewrite that kept only the settings the application knows, or
    // only flat ones, would fail the comparison.
    const Json others = {{"door", "https://console.vantel.test"},
                         {"toolsClientId", "client-1"},
                         {"mcpName", "vantel"},
                         {"estate", {{"rules", Json::array({1, 2})}}}};
    Json contents = others;
    contents["repositories"] = entries({{"gone", "/nowhere"}});
    writeSettings(contents);
    // Owner may read and write, group may read. The write must carry this mode over to the new
    // contents.
    fs::permissions(settings, fs::perms(0640));
    need({"alpha"});
    const std::string alpha = folder("alpha");
    fake.app.folderAnswers = {fs::path(alpha)};

    askForMissing();

    Json expected = others;
    expected["repositories"] = entries({{"alpha", alpha}});
    EXPECT_EQ(readSettings(), expected);
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(::stat(settings.c_str(), &info), 0);
    // The mask keeps the permission bits, with set-id and sticky, and drops the file type that
    // st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A damaged file is kept beside the new one, whole, and the log says where.
TEST_F(Repositories, ASettingsFileThatIsMissingOrNotAnObjectIsMadeAnew) {
    // An absent value means that no file is written. The trailing comma makes the second text
    // invalid JSON, while the third is valid but holds a list where an object is needed.
    const std::vector<std::pair<std::string, std::optional<std::string>>> files = {
        {"missing", std::nullopt},
        {"trailingComma", R"({"door": "https://console.vantel.test", "theme": "dark",})"},
        {"array", "[{\"door\": \"x\"}]"}};
    const std::string alpha = folder("alpha");
    need({"alpha"});
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        // Removes the whole folder, so that a file moved aside in one round isn't counted in the
        // next.
        fs::remove_all(settings.parent_path());
        lines.clear();
        if (contents) {
            writeText(settings, *contents);
        }
        fake.app.folderAnswers = {fs::path(alpha)};

        askForMissing();

        ASSERT_TRUE(fs::exists(settings));
        // Nothing is salvaged from the damaged text: "theme" is gone, and the door comes from the
        // application's configuration, as it does when there was no file.
        EXPECT_EQ(readSettings(), (Json{{"door", "https://console.vantel.test"},
                                        {"repositories", entries({{"alpha", alpha}})}}));
        // Collects whatever else lies in the folder instead of expecting a certain name, which the
        // test leaves open.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
            if (entry.path() != settings) {
                aside.push_back(entry.path());
            }
        }
        if (!contents) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(lines, (std::vector<std::string>{"recorded 1 repositories", "helper started"}));
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readText(aside[0]), *contents);
        ASSERT_EQ(lines.size(), 3u);
        // rfind with position 0 matches only at the start. The reason in brackets that follows is
        // not compared.
        EXPECT_EQ(lines[0].rfind("moved the damaged settings file aside to " + aside[0].string() + " (", 0),
                  0u)
            << lines[0];
        EXPECT_EQ(lines[1], "recorded 1 repositories");
    }
}

TEST_F(Repositories, WhatCannotBeReadIsLeftAloneAndTheHelperKeepsRunning) {
    // Makes the settings path itself a folder, with something inside that would be lost if the
    // path were cleared to make room for a file.
    fs::create_directories(settings / "inside");
    need({"alpha"});
    fake.app.folderAnswers = {fs::path(folder("alpha"))};

    askForMissing();

    EXPECT_TRUE(fs::is_directory(settings / "inside"));
    // One line and no "recorded" after it: having failed to read, the pass doesn't go on to write,
    // so there is no reason to restart the helper.
    EXPECT_EQ(lines,
              std::vector<std::string>{"can't read the settings file " + settings.string() +
                                       " (it is a folder); leaving it alone and going on without settings"});
    expectNotRestarted();
}

TEST_F(Repositories, AFailedWriteIsReportedAndTheHelperKeepsRunning) {
    // The settings folder cannot be made: a file stands in its place.
    writeText(settings.parent_path(), "not a folder");
    need({"alpha"});
    fake.app.folderAnswers = {fs::path(folder("alpha"))};

    askForMissing();

    EXPECT_EQ(readText(settings.parent_path()), "not a folder");
    // The helper is restarted only after a successful write, so "helper started" must not follow.
    EXPECT_EQ(lines, std::vector<std::string>{"could not record repositories in " + settings.string()});
    expectNotRestarted();
}

// The console may name its repositories again while a panel is open; its latest list is written.
TEST_F(Repositories, TheNamesNeededAfterTheLastPanelDecideWhatIsWritten) {
    need({"alpha", "beta"});
    const std::string alpha = folder("alpha");
    const std::string beta = folder("beta");
    fake.app.folderAnswers = {fs::path(alpha), fs::path(beta)};
    // Runs as each panel is shown and changes the needed names in the middle of the pass.
    fake.log.observer = [this](const std::string& call) {
        if (call == "folderPanel") {
            need({"beta"});
        }
    };

    askForMissing();

    // The pass keeps asking for the names it began with, but writes those needed at its end, so
    // the folder chosen for alpha is left out.
    EXPECT_EQ(fake.app.folderPanels.size(), 2u);
    EXPECT_EQ(readSettings()["repositories"], entries({{"beta", beta}}));
}

TEST_F(Repositories, AConsoleRequestAsksForWhatIsMissingOnceTheMessageIsHandled) {
    // The launch is completed here because this test needs a loaded page that can post the
    // request.
    fake.app.finishLaunching();
    fake.engine.dataStore.completeRemovals();
    fake.queue.drain();
    const auto frame = web().frameInfo(1, true, {"https", "console.vantel.test", 0});
    const std::string docs = folder("docs");
    fake.app.folderAnswers = {fs::path(docs)};

    web().postMessage("vantelApp", Json{{"op", "repositories"}, {"names", {"HX-Docs", "not a name"}}}, frame);
    // The panel must wait for the queue; shown from inside the message handler, it would hold up
    // the handling of the message.
    EXPECT_TRUE(fake.app.folderPanels.empty());
    fake.queue.drain();

    ASSERT_EQ(fake.app.folderPanels.size(), 1u);
    EXPECT_EQ(fake.app.folderPanels[0].prompt, "This is hx-docs");
    EXPECT_EQ(readSettings()["repositories"], entries({{"hx-docs", docs}}));
}

TEST_F(Repositories, WhileAPanelIsOpenTheApplicationGoesOnAndAsksNothingMore) {
    fake.app.finishLaunching();
    fake.engine.dataStore.completeRemovals();
    fake.queue.drain();
    need({"alpha", "beta"});
    // From here on a panel stays open until answerPanel() is called, which lets the test act while
    // the pass is waiting.
    fake.app.holdPanels = true;
    askForMissing();
    ASSERT_TRUE(fake.app.panelOpen());

    // The helper's port line reaches the page meanwhile.
    const std::size_t evaluations = web().evaluations.size();
    fake.launcher.output(0, "#port=8123&token=abc\n");
    fake.queue.drain();
    // The port line caused one more script evaluation in the page, so the open panel doesn't block
    // the main queue.
    EXPECT_EQ(web().evaluations.size(), evaluations + 1);
    // Another request waits for the pass under way, which reads the names again at its end.
    chooseAgain();
    askForMissing();
    // Neither the menu nor a second request opened another panel over the one for alpha.
    EXPECT_EQ(fake.app.folderPanels.size(), 1u);

    const std::string beta = folder("beta");
    need({"beta"});
    // Cancels alpha. The panel for beta follows at once, as part of the same pass.
    EXPECT_TRUE(fake.app.answerPanel(std::nullopt));
    EXPECT_EQ(fake.app.folderPanels.size(), 2u);
    EXPECT_TRUE(fake.app.answerPanel(fs::path(beta)));
    EXPECT_EQ(readSettings()["repositories"], entries({{"beta", beta}}));
    // One launch came from finishLaunching(), the second from the restart.
    EXPECT_EQ(fake.launcher.launches.size(), 2u) << "restarted after the write";
}

TEST_F(Repositories, QuittingWithAPanelOpenRecordsAndStartsNothing) {
    need({"alpha", "beta"});
    fake.app.holdPanels = true;
    askForMissing();
    ASSERT_TRUE(fake.app.panelOpen());
    fake.app.terminate();
    // The panel goes with the application and its pass ends there, so beta is not asked for.
    EXPECT_FALSE(fake.app.panelOpen()) << "quitting closes the panel";

    // Even an answer that comes after the end has begun starts nothing.
    start();
    AppTestAccess::helper(*app) = oldHelper;
    need({"alpha"});
    askForMissing();
    // Called directly instead of through terminate(), which would close the panel: this way an
    // answer can still arrive after the end has begun.
    app->applicationWillTerminate();
    EXPECT_TRUE(fake.app.answerPanel(fs::path(folder("alpha"))));
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_TRUE(fake.launcher.launches.empty());
    // One panel for alpha in each half of the test; beta was not reached in the first.
    EXPECT_EQ(fake.app.folderPanels.size(), 2u);
}

TEST_F(Repositories, RecordedLocations) {
    const std::string alpha = folder("alpha");
    // Expected results of recorded(). In the first text names are put in lower case, entries
    // without a textual path are skipped, and the later of two equal names wins: "Alpha" gives
    // /a/, then "ALPHA" replaces it with /a2. Any element that is not an object makes the whole
    // list count as empty, as does a list that isn't where it belongs.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
        {R"({"repositories": [{"name": "Alpha", "path": "/a/"}, {"name": "b"}, {"name": "c", "path": 3},
                              {"name": "ALPHA", "path": "/a2"}]})",
         {{"alpha", "/a2"}}},
        {R"({"repositories": [{"name": "alpha", "path": "/a"}, "beta"]})", {}},
        {R"({"repositories": {"name": "alpha", "path": "/a"}})", {}},
        {R"({"door": "https://console.vantel.test"})", {}},
        {R"([{"name": "alpha", "path": "/a"}])", {}},
        {"not json", {}},
    };
    for (const auto& [contents, expected] : cases) {
        SCOPED_TRACE(contents);
        writeText(settings, contents);
        EXPECT_EQ(app->recorded(), expected);
    }
    // A file that doesn't exist reads the same as one without locations.
    fs::remove(settings);
    EXPECT_TRUE(app->recorded().empty());

    // A list with one element that is not an object records nothing, so the name is asked for.
    writeText(settings,
              Json{{"repositories", Json::array({Json{{"name", "alpha"}, {"path", alpha}}, "beta"})}}.dump());
    need({"alpha"});
    askForMissing();
    // Alpha's folder exists and its own entry is in order, so the panel can only come from the
    // list being rejected as a whole.
    EXPECT_EQ(fake.app.folderPanels.size(), 1u);
}

} // namespace
} // namespace vantel::testing
