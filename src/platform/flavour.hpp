#pragma once

#include <optional>
#include <string>

namespace vantel::platform {

// The user-facing texts that name the computer or its installer. "{appName}", "{legacyName}" and
// "{door}" stand for the values the caller puts in.
struct Texts {
    std::string listUnanswered;
    std::string downloadUnfinished;
    std::string notSaved;
    std::string installerOpening;
    std::string installerRefused;
    // No installer took the verified package. "{package}" is its path, "{quotedPackage}" the same
    // quoted for a shell.
    std::string installerMissing;
    std::string settingsCopied;
    std::string settingsSet;
};

// The installer packages of the update list this system takes.
enum class PackageFormat { MacInstaller, DebianPackage };

// When the verified package goes to the system's installer. AfterReply: the page hears
// "installing" first and the installer opens a moment later. BeforeReply: the page hears
// "installing" only once an installer has accepted the package.
enum class InstallerHandOver { AfterReply, BeforeReply };

// Where a build without a packaged door keeps its settings, until it has a file in the support
// folder: beside the helper script, or there only when the user can write that folder (a bundle
// installed by the system is not the user's to write in).
enum class UnpackagedSettings { BesideHelper, BesideHelperWhenWritable };

// What the application says and takes differently on each system, chosen by the backend.
struct Flavour {
    Texts texts;
    PackageFormat packages = PackageFormat::MacInstaller;
    // The machine's architecture as the update list names it; absent where the list names none.
    std::optional<std::string> architecture;
    InstallerHandOver handOver = InstallerHandOver::AfterReply;
    UnpackagedSettings unpackagedSettings = UnpackagedSettings::BesideHelper;
};

// The wording and packages of the design target, a Mac.
inline Flavour macFlavour() {
    return {
        {"Vantel didn't answer. Check this Mac is online, then try again.",
         "The download didn't finish. Check this Mac is online, then try again.",
         "The new version couldn't be saved on this Mac.",
         "The installer is opening: choose Continue, then Install. {appName} closes now, and opens again by "
         "itself when the installer finishes.",
         "The Mac's Installer didn't open the new version.",
         "The Mac's Installer didn't open the new version.",
         "copied this Mac's settings from {legacyName}'s folder", "set this Mac's settings to {door}"},
        PackageFormat::MacInstaller,
        std::nullopt,
        InstallerHandOver::AfterReply,
        UnpackagedSettings::BesideHelper};
}

} // namespace vantel::platform
