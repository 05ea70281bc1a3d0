#pragma once

#include "platform/bundle.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantel::gtk {

// The keys of the bundle an organisation sets for every user of an installed copy, in the
// system's configuration file.
inline const std::vector<std::string> organisationKeys{"VantelDoor", "VantelToolsClientId", "VantelMcpName"};

// The system's configuration file of a bundle installed as <prefix>/lib/hx-vantel/Name.app:
// /etc/hx-vantel/bundle.conf for the prefix /usr, else <prefix>/etc/hx-vantel/bundle.conf. None
// for a bundle anywhere else (a build, a copy): that is an installation of its own.
std::optional<std::filesystem::path> systemConfigurationFile(const std::filesystem::path& root);

// Sets in `info` the organisation's keys that `file` gives a value in its group [Bundle] (a
// GLib key file), over the bundle's own. A missing file changes nothing. Gives the lines to log:
// which keys it set, keys it cannot set, and a file that cannot be read.
std::vector<std::string> applySystemConfiguration(Json& info, const std::filesystem::path& file);

// An application bundle laid out as Name.app/Contents/{Info.plist, MacOS, Resources, Frameworks}.
class PlistBundle final : public platform::Bundle {
public:
    // Reads Contents/Info.plist of the bundle at `root`, and the system's configuration file over
    // it when the bundle is installed; an error text when the property list is missing, unreadable
    // or not a property list with a dictionary at the top.
    static std::variant<std::unique_ptr<PlistBundle>, std::string>
    open(const std::filesystem::path& root, std::vector<std::string> arguments,
         std::filesystem::path executable = {});

    // The bundle holding `executable` (…/Name.app/Contents/MacOS/executable), if it lies in one.
    static std::optional<std::filesystem::path> rootOfExecutable(const std::filesystem::path& executable);

    std::filesystem::path resourcesFolder() const override;
    std::optional<Json> infoValue(std::string_view key) const override;
    std::vector<std::string> arguments() const override { return arguments_; }
    // The resolved executable; the bundle's own Contents/MacOS/hx-vantel when none was given.
    std::filesystem::path executablePath() const override;

    const std::filesystem::path& root() const { return root_; }
    // What reading the system's configuration file had to say, for the log.
    const std::vector<std::string>& notes() const { return notes_; }
    std::filesystem::path frameworksFolder() const { return root_ / "Contents" / "Frameworks"; }
    // CFBundleName when it is a non-empty text, otherwise "HX Vantel".
    std::string displayName() const;
    // The application's URL scheme, as start-up derives it.
    std::string scheme() const;
    // The reverse-DNS application id, valid on the session bus:
    // "example.vantel.<scheme, "-" as "_">.<name without spaces>".
    std::string applicationId() const;

private:
    PlistBundle(std::filesystem::path root, Json info, std::vector<std::string> arguments,
                std::filesystem::path executable, std::vector<std::string> notes);

    std::filesystem::path root_;
    Json info_;
    std::vector<std::string> arguments_;
    std::filesystem::path executable_;
    std::vector<std::string> notes_;
};

// The property list text converted to JSON (dictionaries, arrays, strings, integers, reals,
// booleans; dates and data become null). No value when it is not a property list.
std::optional<Json> propertyListToJson(const std::string& text);

} // namespace vantel::gtk
