/*
 * Gives an installation its first settings from a legacy file, and brings existing settings into
 * line with the packaged values. The AppRules calls decide the new contents; the functions here do
 * the reading, checking and writing around them. An empty answer from those calls means no write,
 * and the closing log line comes only after a successful one.
 */
#include "settings/settings_repair.hpp"

#include "rules/config.hpp"
#include "rules/settings.hpp"

namespace vantel {

namespace fs = std::filesystem;

namespace {

std::string filled(std::string_view line, std::string_view placeholder, const std::string& value) {
    std::string text(line);
    // Only the first placeholder is replaced, and a line without one comes back unchanged: with
    // "Old", "from {legacyName}'s folder" becomes "from Old's folder".
    if (const auto at = text.find(placeholder); at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

} // namespace

fs::path legacySettingsFile(const fs::path& supportFolder) {
    return supportFolder / AppRules::legacyName / settingsFileName;
}

void adoptOldSettings(const fs::path& settingsFile, const fs::path& supportFolder,
                      const std::optional<Url>& packagedDoor, const std::string& appName, const Logger& log,
                      std::string_view copiedLine) {
    if (!packagedDoor) {
        return;
    }
    // A missing file sets no error; a failed lookup does, and counts as present so that settings
    // which may exist aren't overwritten.
    std::error_code error;
    // Anything there, even a folder, means this installation already has its settings.
    if (fs::exists(settingsFile, error) || error) {
        return;
    }
    const std::optional<Bytes> adopted = AppRules::adopt(
        std::nullopt, readSettingsText(legacySettingsFile(supportFolder)), packagedDoor, appName);
    if (!adopted) {
        return;
    }
    if (!writeSettingsFile(settingsFile, *adopted, FileMode::OwnerOnly)) {
        return;
    }
    log(filled(copiedLine, "{legacyName}", AppRules::legacyName));
}

void healSettings(const fs::path& settingsFile, const std::optional<Url>& packagedDoor,
                  const std::optional<std::string>& packagedClient,
                  const std::optional<std::string>& packagedMcp, const Url& door, const Logger& log,
                  std::string_view setLine) {
    // Without a packaged door nothing is healed, so the file is not even looked at.
    if (!packagedDoor) {
        return;
    }
    const SettingsContent found = readSettings(settingsFile);
    // A damaged or unreadable file leaves `found.text` empty, just as a missing one does;
    // clearForRewrite later tells them apart by state.
    const std::optional<JsonObjectText> healed =
        AppRules::healed(found.text, packagedDoor, packagedClient, packagedMcp);
    if (!healed) {
        return;
    }
    // Serialised before clearForRewrite, so a failure here leaves a damaged file still in its
    // place.
    const std::optional<Bytes> contents = healed->serialised();
    if (!contents) {
        return;
    }
    if (!clearForRewrite(settingsFile, found, log)) {
        return;
    }
    if (!writeSettingsFile(settingsFile, *contents, FileMode::OwnerOnly)) {
        return;
    }
    log(filled(setLine, "{door}", door.text()));
}

} // namespace vantel
