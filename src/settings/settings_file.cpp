/*
 * Sorts whatever lies at the settings path into one of four states, and lets a writer replace it
 * without losing a damaged file. A writer passes the result of readSettings to clearForRewrite and
 * calls writeSettingsFile only when that gives true. Nothing is kept between calls: each read goes
 * back to the disk.
 */
#include "settings/settings_file.hpp"

#include <chrono>
#include <ctime>
#include <variant>

namespace vantel {

namespace fs = std::filesystem;

namespace {

// The time as yyyymmddThhmmssZ, in UTC.
std::string utcStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    // The stamp takes 16 characters and a terminating null, which fit; strftime leaves the
    // buffer's contents unspecified when the result doesn't.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

} // namespace

SettingsContent readSettings(const fs::path& settingsFile) {
    auto read = readRegularFile(settingsFile, maxSettingsSize);
    if (auto* error = std::get_if<ReadError>(&read)) {
        switch (error->kind) {
        case ReadError::Kind::Missing:
            return {};
        case ReadError::Kind::TooLarge:
            // Counted as damaged rather than unreadable, so clearForRewrite moves an oversized
            // file aside instead of stopping the writer.
            return {SettingsContent::State::Damaged, std::nullopt, std::nullopt, error->reason};
        case ReadError::Kind::Unreadable:
            return {SettingsContent::State::Unreadable, std::nullopt, std::nullopt, error->reason};
        }
    }
    Bytes& text = std::get<Bytes>(read);
    std::optional<JsonObjectText> object = JsonObjectText::parse(text);
    if (!object) {
        return {SettingsContent::State::Damaged, std::nullopt, std::nullopt, "it is not a JSON object"};
    }
    // `text` refers into `read`, so its bytes are moved out only here, after the parse has used
    // them.
    return {SettingsContent::State::Object, std::move(text), std::move(object), {}};
}

std::optional<Bytes> readSettingsText(const fs::path& settingsFile) {
    auto read = readRegularFile(settingsFile, maxSettingsSize);
    // A ReadError of any kind becomes nothing, but bytes that arrive are not parsed: text that
    // readSettings calls damaged is still returned here.
    if (auto* contents = std::get_if<Bytes>(&read)) {
        return std::move(*contents);
    }
    return std::nullopt;
}

std::optional<JsonObjectText> readSettingsObject(const fs::path& settingsFile) {
    return readSettings(settingsFile).object;
}

bool clearForRewrite(const fs::path& settingsFile, const SettingsContent& found, const Logger& log) {
    switch (found.state) {
    case SettingsContent::State::Missing:
    case SettingsContent::State::Object:
        // Nothing is moved: a missing file has nothing to save, and a sound object is replaced
        // directly by the write that follows.
        return true;
    case SettingsContent::State::Unreadable:
        log("can't read the settings file " + settingsFile.string() + " (" + found.reason +
            "); leaving it alone and going on without settings");
        return false;
    case SettingsContent::State::Damaged:
        break;
    }
    // Through a link, the damaged file is the link's target; the link stays and is written
    // through afterwards.
    const fs::path damaged = resolveLinks(settingsFile);
    std::string failure;
    const std::optional<fs::path> aside =
        moveAsideWithoutReplacing(damaged, damaged.string() + ".damaged-" + utcStamp(), failure);
    if (!aside) {
        log("can't move the damaged settings file " + damaged.string() + " aside (" + failure +
            "); leaving it alone");
        return false;
    }
    log("moved the damaged settings file aside to " + aside->string() + " (" + found.reason + ")");
    return true;
}

bool writeSettingsFile(const fs::path& settingsFile, std::string_view contents, FileMode mode) {
    return writeFileAtomically(settingsFile, contents, mode);
}

void removeLeftoverSettingsTemporaries(const fs::path& settingsFile) {
    removeLeftoverTemporaries(settingsFile);
}

} // namespace vantel
