#pragma once

#include "platform/bundle.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantel::gtk {

// An application bundle laid out as Name.app/Contents/{Info.plist, MacOS, Resources, Frameworks}.
class PlistBundle final : public platform::Bundle {
public:
    // Reads Contents/Info.plist of the bundle at `root`; an error text when it is missing, unreadable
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
                std::filesystem::path executable);

    std::filesystem::path root_;
    Json info_;
    std::vector<std::string> arguments_;
    std::filesystem::path executable_;
};

// The property list text converted to JSON (dictionaries, arrays, strings, integers, reals,
// booleans; dates and data become null). No value when it is not a property list.
std::optional<Json> propertyListToJson(const std::string& text);

} // namespace vantel::gtk
