/*
 * Works out the start-up configuration from the bundle's keys, the platform's folders and the
 * saved settings, and builds the menu bar. makeConfig first finds the helper folder and the
 * packaged values, then uses both to pick the settings file, and only then reads that file to
 * choose the door. Later steps depend on earlier ones, so the order of the statements matters.
 * Refused doors are logged and start-up goes on.
 */
#include "app/config.hpp"

#include "base/files.hpp"
#include "rules/config.hpp"
#include "rules/settings.hpp"
#include "settings/settings_repair.hpp"

#include <system_error>
#include <unistd.h>

namespace vantel {

namespace fs = std::filesystem;

namespace {

// The error_code overload does not throw; a path that cannot be examined counts as nothing there,
// as does a dangling link.
bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The helper folder inside the bundle; otherwise the folder "helper" beside the bundle, found
// from the executable's path (name.app/Contents/MacOS/executable).
fs::path helperFolder(const platform::Bundle& bundle, const fs::path& resources) {
    // The test is for the script and not just its folder, so an empty helper folder in the bundle
    // does not win.
    const fs::path candidate = resources / "helper";
    if (somethingAt(candidate / "vantel_helper.py")) {
        return candidate;
    }
    const fs::path started = bundle.executablePath();
    if (started.empty()) {
        // Every process has its executable's path; without it the bundle's folder is the only guess.
        return candidate;
    }
    std::error_code error;
    // The executable may have been started by a relative path; going up from that could run out of
    // parents, so it is made absolute first.
    fs::path executable = fs::absolute(started, error);
    if (error) {
        executable = started;
    }
    // For /Apps/X.app/Contents/MacOS/x the parent is /Apps/X.app/Contents/MacOS, and three steps
    // up give /Apps/helper. The normalising works on the text alone, so the result need not exist.
    return (executable.parent_path() / "../../../helper").lexically_normal();
}

// Whether this process may create files in `folder`.
bool writable(const fs::path& folder) {
    // A folder that does not exist also gives false.
    return ::access(folder.c_str(), W_OK) == 0;
}

} // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid; makeConfig copies it into the Config.
const std::vector<std::string>& signInHosts() {
    static const std::vector<std::string> hosts{
        "login.microsoftonline.com",
        "login.live.com",
        "login.windows.net",
        "aadcdn.msauth.net",
        "aadcdn.msftauth.net",
        "autologon.microsoftazuread-sso.com",
        "microsoft.com",
    };
    return hosts;
}

Config makeConfig(platform::Bundle& bundle, platform::Folders& folders, const Logger& log,
                  const platform::Flavour& flavour) {
    const fs::path resources = bundle.resourcesFolder();
    const fs::path helperDir = helperFolder(bundle, resources);
    // Kept in a variable because the same raw value is examined twice: once for the door, once for
    // the reason it was refused.
    const auto doorValue = textValue(bundle, "VantelDoor");
    auto packagedDoor = AppRules::packagedDoor(doorValue);
    if (const auto refusal = AppRules::packagedDoorRefusal(doorValue)) {
        log("refused the packaged door " + refusal->shown + ": " + refusal->reason);
    }
    auto packagedClient = AppRules::packagedClient(textValue(bundle, "VantelToolsClientId"));
    auto appName = AppRules::appName(textValue(bundle, "CFBundleName"));
    auto appScheme = AppRules::scheme(AppRules::declaredScheme(bundle.infoValue("CFBundleURLTypes")));
    auto packagedMcp = AppRules::mcpName(textValue(bundle, "VantelMcpName"));
    const fs::path supportFolder = folders.applicationSupport();
    auto myVersion = AppRules::version(textValue(bundle, "CFBundleShortVersionString"),
                                       textValue(bundle, "CFBundleVersion"));
    // Only the path is composed here; nothing in this function creates the folder.
    const fs::path updatesFolder = folders.caches() / appName / "updates";

    // A build without a packaged door keeps its settings beside the helper script, until a file
    // of its own exists in the support folder.
    const fs::path own = supportFolder / appName / settingsFileName;
    // All three conditions must hold. With a packaged door, or once the support folder has its own
    // file, the answer is `own` whatever the flavour says. Otherwise BesideHelper decides at once,
    // and any other flavour needs a writable helper folder.
    const bool besideHelper =
        !packagedDoor && !somethingAt(own) &&
        (flavour.unpackagedSettings == platform::UnpackagedSettings::BesideHelper || writable(helperDir));
    const fs::path settingsFile = besideHelper ? helperDir / settingsFileName : own;

    adoptOldSettings(settingsFile, supportFolder, packagedDoor, appName, log, flavour.texts.settingsCopied);
    // Read after adoption, so adopted settings count.
    const auto settings = readSettingsText(settingsFile);
    auto door = AppRules::door(packagedDoor, settings);
    // The saved door's refusal is reported only when no door is packaged.
    if (!packagedDoor) {
        if (const auto refusal = AppRules::savedDoorRefusal(settings)) {
            log("refused the saved door " + refusal->shown + ": " + refusal->reason);
        }
    }

    // The moves come last because packagedDoor and appName are still needed above for the paths,
    // the adoption and the door.
    return Config{
        .resources = resources,
        .helperDir = helperDir,
        .packagedDoor = std::move(packagedDoor),
        .packagedClient = std::move(packagedClient),
        .appName = std::move(appName),
        .appScheme = std::move(appScheme),
        .packagedMcp = std::move(packagedMcp),
        .supportFolder = supportFolder,
        .myVersion = std::move(myVersion),
        .updatesFolder = updatesFolder,
        .settingsFile = settingsFile,
        .door = std::move(door),
        .signIn = signInHosts(),
    };
}

platform::MenuBar makeMenuBar(std::string_view appName) {
    using platform::MenuAction;
    using platform::MenuItem;
    // A string is needed for joining with the title literals below, which a string_view does not
    // support.
    const std::string name(appName);
    const auto item = [](std::string title, MenuAction action, std::string key) {
        return MenuItem{MenuItem::Kind::Action, std::move(title), action, std::move(key)};
    };
    platform::Menu application{"",
                               {
                                   item("Where are my repositories\u2026", MenuAction::ChooseAgain, ""),
                                   item("Hide " + name, MenuAction::Hide, "h"),
                                   item("Quit " + name, MenuAction::Quit, "q"),
                               }};
    // Redo's capital "Z" keeps it apart from Undo's "z"; AppKit reads a capital key equivalent as
    // including Shift.
    platform::Menu edit{"Edit",
                        {
                            item("Undo", MenuAction::Undo, "z"),
                            item("Redo", MenuAction::Redo, "Z"),
                            MenuItem::separator(),
                            item("Cut", MenuAction::Cut, "x"),
                            item("Copy", MenuAction::Copy, "c"),
                            item("Paste", MenuAction::Paste, "v"),
                            item("Select All", MenuAction::SelectAll, "a"),
                        }};
    platform::Menu view{"View", {item("Reload", MenuAction::Reload, "r")}};
    return platform::MenuBar{{std::move(application), std::move(edit), std::move(view)}};
}

} // namespace vantel
