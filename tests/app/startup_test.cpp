/*
 * Checks how start-up turns the bundle's values, the user's folders and the files already on disk
 * into one Config, and which menus the application offers. A test first changes fake.bundleValue
 * or writes files under temp, then calls config(), which works everything out anew from what it
 * finds at that moment; a second call in the same test therefore sees the later changes. What
 * start-up logs gathers in `lines`, so a test that compares the log in several steps clears it in
 * between. The scheme cases and the menu bar are plain tables of input and expected result.
 */
#include "app_fixture.hpp"
#include "case_name.hpp"
#include "rules/config.hpp"

#include <sys/stat.h>

namespace vantel::testing {
namespace {

namespace fs = std::filesystem;
using StartUp = AppTest;

TEST_F(StartUp, HelperFolderInsideTheBundleWhenItHoldsTheScript) {
    EXPECT_EQ(config().helperDir, fake.bundleValue.resources / "helper");
}

TEST_F(StartUp, HelperFolderBesideTheBundleOtherwise) {
    // The fixture's bundle comes with a helper folder in its resources; taking it away is what
    // makes the search fall through to the folder next to the bundle.
    fs::remove_all(fake.bundleValue.resources / "helper");
    EXPECT_EQ(config().helperDir, temp / "Applications/helper");

    // A relative executable path is taken against the current folder.
    fake.bundleValue.argv = {"A/B.app/Contents/MacOS/B"};
    // Going up from the executable B past MacOS, Contents and B.app leaves A, so the helper is
    // looked for in A/helper under the current folder.
    EXPECT_EQ(config().helperDir, fs::current_path() / "A/helper");
}

TEST_F(StartUp, FoldersFollowTheApplicationName) {
    fake.bundleValue.info["CFBundleName"] = "HX Vantel Beta";
    const Config values = config();
    EXPECT_EQ(values.appName, "HX Vantel Beta");
    // The support folder stays free of the application's name; the settings file adds the name
    // below it, and the updates folder has it below .cache. Two applications with different names
    // thus share neither file nor folder.
    EXPECT_EQ(values.supportFolder, temp / "home/.config");
    EXPECT_EQ(values.updatesFolder, temp / "home/.cache/HX Vantel Beta/updates");
    EXPECT_EQ(values.settingsFile, temp / "home/.config/HX Vantel Beta/local-settings.json");
    // Working the folders out creates none of them.
    EXPECT_FALSE(fs::exists(temp / "home"));
}

TEST_F(StartUp, SettingsFileBesideTheHelperOnlyWithoutPackagedDoorAndOwnFile) {
    const fs::path own = temp / "home/.config/HX Vantel/local-settings.json";
    EXPECT_EQ(config().settingsFile, own) << "a packaged door always uses the support folder";

    // Without a packaged door and with no settings file of its own yet, the application uses the
    // file beside the helper.
    fake.bundleValue.info.erase("VantelDoor");
    EXPECT_EQ(config().settingsFile, fake.bundleValue.resources / "helper/local-settings.json");

    // An existing file in the support folder is enough to win, even one holding an empty object:
    // its presence decides here, not its contents.
    writeText(own, "{}");
    EXPECT_EQ(config().settingsFile, own);
}

// Linux: a bundle the system installed is not the user's to write in, so its settings go to the
// user's folder. A helper folder that does not exist cannot be written either (a test running as
// root can write everywhere else).
TEST_F(StartUp, SettingsFileBesideTheHelperOnlyWhereTheUserCanWriteWhenTheSystemSaysSo) {
    fake.bundleValue.info.erase("VantelDoor");
    fs::remove_all(fake.bundleValue.resources / "helper");
    const Logger quiet = [](std::string_view) {};
    // Left without a flavour argument, makeConfig follows the Mac's rule and picks a path in a
    // folder that does not exist.
    EXPECT_EQ(makeConfig(fake.bundleValue, fake.foldersValue, quiet).settingsFile,
              temp / "Applications/helper/local-settings.json")
        << "the Mac keeps them beside the helper whatever the folder";

    // Starting from the Mac's flavour and changing one field shows that this field alone moves the
    // settings file.
    platform::Flavour linux = platform::macFlavour();
    linux.unpackagedSettings = platform::UnpackagedSettings::BesideHelperWhenWritable;
    EXPECT_EQ(makeConfig(fake.bundleValue, fake.foldersValue, quiet, linux).settingsFile,
              temp / "home/.config/HX Vantel/local-settings.json");
    // Writing the script brings the helper folder in the resources back, so the helper is found
    // inside the bundle again and its folder can be written. That turns the same call's answer
    // from the user's folder to the one beside the helper.
    writeText(fake.bundleValue.resources / "helper/vantel_helper.py", "");
    EXPECT_EQ(makeConfig(fake.bundleValue, fake.foldersValue, quiet, linux).settingsFile,
              fake.bundleValue.resources / "helper/local-settings.json");
}

TEST_F(StartUp, RefusedDoorsAreLoggedWithTheReasonAndNoSecrets) {
    fake.bundleValue.info["VantelDoor"] = "https://console.vantel.test/app?token=secret";
    Config values = config();
    EXPECT_FALSE(values.packagedDoor);
    // The address is logged without its query, so the token stays out of the log while the path,
    // the reason for the refusal, stays in.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "refused the packaged door https://console.vantel.test/app: it has a path"});

    lines.clear();
    fake.bundleValue.info.erase("VantelDoor");
    // With no packaged door the saved one is read. Both the user name before the @ and the query
    // must be missing from the logged line, and the refused door gives way to the default one.
    writeText(fake.bundleValue.resources / "helper/local-settings.json",
              R"({"door": "http://me@console.internal.test/console/?k=secret"})");
    values = config();
    EXPECT_EQ(values.door, AppRules::defaultDoor());
    EXPECT_EQ(lines,
              std::vector<std::string>{"refused the saved door http://console.internal.test/console/: it "
                                       "is neither https nor http on this computer"});

    lines.clear();
    // A saved door that passes the rules is taken without a word in the log.
    writeText(fake.bundleValue.resources / "helper/local-settings.json",
              R"({"door": "https://console.internal.test"})");
    config();
    EXPECT_TRUE(lines.empty());
}

TEST_F(StartUp, DoorFromTheSettingsFileWithoutPackagedDoor) {
    fake.bundleValue.info.erase("VantelDoor");
    writeText(fake.bundleValue.resources / "helper/local-settings.json",
              R"({"door": "HTTPS://Console.Internal.Test/console/"})");
    // Scheme and host come back in lower case and the path stays. A path is allowed in a saved
    // door, whereas a packaged door with one is refused.
    EXPECT_EQ(config().door.text(), "https://console.internal.test/console/");
}

TEST_F(StartUp, PackagedDoorWinsOverTheSettingsFile) {
    writeText(temp / "home/.config/HX Vantel/local-settings.json", R"({"door": "https://other.test"})");
    const Config values = config();
    // This has to stop the test when there is no packaged door, because the next line dereferences
    // it.
    ASSERT_TRUE(values.packagedDoor);
    EXPECT_EQ(values.door, *values.packagedDoor);
    EXPECT_EQ(values.door.text(), "https://console.vantel.test");
}

TEST_F(StartUp, AdoptsLegacySettingsBeforeChoosingTheDoor) {
    fake.bundleValue.info["CFBundleName"] = "HX Vantel Staging";
    // The older settings lie in the folder named HX Vantel, while this application is called HX
    // Vantel Staging and has no file of its own yet.
    const std::string legacy = R"({"door": "https://console.vantel.test/app", "repositories": []})";
    writeText(temp / "home/.config/HX Vantel/local-settings.json", legacy);

    const Config values = config();
    // The copy is made during config() and is the same text to the byte, not a version parsed and
    // written again.
    EXPECT_EQ(readText(values.settingsFile), legacy);
    EXPECT_EQ(values.settingsFile, temp / "home/.config/HX Vantel Staging/local-settings.json");
    struct stat info {};
    ASSERT_EQ(::stat(values.settingsFile.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 lets the owner read and
    // write and shuts out everyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(lines, std::vector<std::string>{"copied this Mac's settings from HX Vantel's folder"});
}

TEST_F(StartUp, BundleValuesGoThroughTheirRules) {
    fake.bundleValue.info["CFBundleShortVersionString"] = "1.4";
    fake.bundleValue.info["CFBundleVersion"] = "27";
    fake.bundleValue.info["VantelToolsClientId"] = " 0A1B2C3D-0000-4000-8000-00000000ABCD ";
    fake.bundleValue.info["VantelMcpName"] = "vantel-dev";
    const Config values = config();
    // The build number is joined to the short version with a dot: 1.4 and 27 give 1.4.27. The
    // client id loses its surrounding spaces and its capitals.
    EXPECT_EQ(values.myVersion, "1.4.27");
    EXPECT_EQ(values.packagedClient, "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(values.packagedMcp, "vantel-dev");
    EXPECT_EQ(values.resources, fake.bundleValue.resources);
}

TEST_F(StartUp, ValuesThatAreNotTextCountAsAbsent) {
    fake.bundleValue.info["CFBundleName"] = 7;
    fake.bundleValue.info["VantelDoor"] = Json::array({"https://console.vantel.test"});
    // The number 2.4 looks like a version but is not turned into the text "2.4"; the version is
    // absent, just as the number 7 leaves the default name.
    fake.bundleValue.info["CFBundleShortVersionString"] = 2.4;
    const Config values = config();
    EXPECT_EQ(values.appName, "HX Vantel");
    EXPECT_FALSE(values.packagedDoor);
    EXPECT_FALSE(values.myVersion);
}

struct SchemeCase : NamedCase {
    // The JSON text of the bundle's URL types. No value means the key is removed from the bundle,
    // which is a different input from an empty list.
    std::optional<std::string> urlTypes;
    std::string scheme;
};

class Scheme : public AppTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(Scheme, FirstSchemeOfTheFirstEntryOrTheDefault) {
    if (GetParam().urlTypes) {
        fake.bundleValue.info["CFBundleURLTypes"] = Json::parse(*GetParam().urlTypes);
    } else {
        fake.bundleValue.info.erase("CFBundleURLTypes");
    }
    EXPECT_EQ(config().appScheme, GetParam().scheme);
}

// One wrong part spoils the whole declaration: a 3 after a good scheme, or "x" after a good entry,
// gives the default although the first scheme was fine. An empty dictionary after the first entry
// does no harm. A first entry without schemes is not skipped in favour of the second.
INSTANTIATE_TEST_SUITE_P(
    StartUp, Scheme,
    ::testing::Values(
        SchemeCase{"declared", R"([{"CFBundleURLSchemes": ["HXVantel-Dev2", "hxvantel-other"]}, {}])",
                   "hxvantel-dev2"},
        SchemeCase{"missing", std::nullopt, "hxvantel"}, SchemeCase{"emptyList", "[]", "hxvantel"},
        SchemeCase{"firstEntryWithoutSchemes", R"([{}, {"CFBundleURLSchemes": ["hxvantel-dev"]}])",
                   "hxvantel"},
        SchemeCase{"emptySchemeList", R"([{"CFBundleURLSchemes": []}])", "hxvantel"},
        SchemeCase{"schemeNotText", R"([{"CFBundleURLSchemes": ["hxvantel-dev", 3]}])", "hxvantel"},
        SchemeCase{"laterEntryNotADictionary", R"([{"CFBundleURLSchemes": ["hxvantel-dev"]}, "x"])",
                   "hxvantel"},
        SchemeCase{"notAList", R"({"CFBundleURLSchemes": ["hxvantel-dev"]})", "hxvantel"},
        SchemeCase{"invalidScheme", R"([{"CFBundleURLSchemes": ["other"]}])", "hxvantel"}),
    CaseName{});

TEST(MenuBar, TitlesActionsAndKeys) {
    using platform::MenuAction;
    const platform::MenuBar bar = makeMenuBar("HX Vantel Beta");
    // The checks below index the menus directly, so a different count must end the test here.
    ASSERT_EQ(bar.menus.size(), 3u);

    struct Row {
        std::string title;
        std::optional<MenuAction> action;
        std::string key;
    };
    // Flattens a menu into lines of title, action number and key, so one comparison covers order,
    // separators and contents. An item that is not a separator must have an action, because it is
    // dereferenced.
    const auto rows = [](const platform::Menu& menu) {
        std::vector<std::string> text;
        for (const auto& item : menu.items) {
            text.push_back(item.kind == platform::MenuItem::Kind::Separator
                               ? "---"
                               : item.title + " | " + std::to_string(static_cast<int>(*item.action)) + " | " +
                                     item.key);
        }
        return text;
    };
    // Builds the expected line in the same format as above; the two must change together.
    const auto row = [](std::string title, MenuAction action, std::string key) {
        return title + " | " + std::to_string(static_cast<int>(action)) + " | " + key;
    };

    EXPECT_EQ(bar.menus[0].title, "");
    EXPECT_EQ(rows(bar.menus[0]), (std::vector<std::string>{
                                      row("Where are my repositories\u2026", MenuAction::ChooseAgain, ""),
                                      row("Hide HX Vantel Beta", MenuAction::Hide, "h"),
                                      row("Quit HX Vantel Beta", MenuAction::Quit, "q"),
                                  }));
    EXPECT_EQ(bar.menus[1].title, "Edit");
    // The capital Z is what sets Redo's key apart from Undo's.
    EXPECT_EQ(rows(bar.menus[1]), (std::vector<std::string>{
                                      row("Undo", MenuAction::Undo, "z"),
                                      row("Redo", MenuAction::Redo, "Z"),
                                      "---",
                                      row("Cut", MenuAction::Cut, "x"),
                                      row("Copy", MenuAction::Copy, "c"),
                                      row("Paste", MenuAction::Paste, "v"),
                                      row("Select All", MenuAction::SelectAll, "a"),
                                  }));
    EXPECT_EQ(bar.menus[2].title, "View");
    EXPECT_EQ(rows(bar.menus[2]), (std::vector<std::string>{row("Reload", MenuAction::Reload, "r")}));
}

} // namespace
} // namespace vantel::testing
