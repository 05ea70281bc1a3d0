#pragma once

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// The settings file's name inside its folder.
inline const std::string settingsFileName = "local-settings.json";

// A larger settings file is not read: it counts as damaged.
inline constexpr std::size_t maxSettingsSize = 16 * 1024 * 1024;

// Where diagnostic lines go (normally log()).
using Logger = std::function<void(std::string_view)>;

// What is at the settings file's path.
struct SettingsContent {
    enum class State {
        Missing,    // nothing there
        Object,     // a JSON object, in `object`
        Damaged,    // a regular file that is not a usable JSON object (or is too large)
        Unreadable, // something that cannot be read, or is not a regular file
    };
    State state = State::Missing;
    // With State::Object: the file's bytes and the object they hold.
    std::optional<Bytes> text;
    std::optional<JsonObjectText> object;
    // Why the file is damaged or unreadable, for the log.
    std::string reason;
};

// Reads the settings file without blocking and at most maxSettingsSize bytes of it.
SettingsContent readSettings(const std::filesystem::path& settingsFile);

// The settings file's bytes for readers that parse it themselves; nothing when it is missing,
// unreadable, not a regular file or too large.
std::optional<Bytes> readSettingsText(const std::filesystem::path& settingsFile);

// The settings object in the file, or nothing when the file is missing, unreadable, not JSON or
// not an object.
std::optional<JsonObjectText> readSettingsObject(const std::filesystem::path& settingsFile);

// For a writer that is about to replace the file: a damaged file is first moved aside, beside
// it, as "local-settings.json.damaged-<UTC time>", so that nothing the user wrote is lost. An
// unreadable file, or a damaged one that cannot be moved, must be left alone. Gives whether the
// writer may go on; logs what happened either way.
bool clearForRewrite(const std::filesystem::path& settingsFile, const SettingsContent& found,
                     const Logger& log);

// Replaces the settings file as a whole, atomically (see writeFileAtomically): adoption and
// healing pass FileMode::OwnerOnly, other writers FileMode::KeepExisting.
bool writeSettingsFile(const std::filesystem::path& settingsFile, std::string_view contents, FileMode mode);

// Removes temporary files that a write interrupted by a crash left in the settings folder.
void removeLeftoverSettingsTemporaries(const std::filesystem::path& settingsFile);

} // namespace vantel
