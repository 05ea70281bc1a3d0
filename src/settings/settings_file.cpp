#include "settings/settings_file.hpp"

namespace vantel {

std::optional<Json> readSettingsObject(const std::filesystem::path& settingsFile) {
    const std::optional<Bytes> contents = readFile(settingsFile);
    if (!contents) {
        return std::nullopt;
    }
    return parseJsonObject(*contents);
}

std::optional<Bytes> serialiseSettings(const Json& settings) {
    try {
        return settings.dump(2) + "\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writeSettingsFile(const std::filesystem::path& settingsFile, std::string_view contents, FileMode mode) {
    return writeFileAtomically(settingsFile, contents, mode);
}

} // namespace vantel
