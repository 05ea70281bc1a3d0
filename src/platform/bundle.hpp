#pragma once

#include "base/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::platform {

// The application bundle the running executable belongs to.
class Bundle {
public:
    virtual ~Bundle() = default;

    // The bundle's resources folder (Contents/Resources).
    virtual std::filesystem::path resourcesFolder() const = 0;

    // The value of a key of the bundle's information property list, converted to JSON
    // (strings, numbers, booleans, arrays, dictionaries); absent when the key is missing.
    virtual std::optional<Json> infoValue(std::string_view key) const = 0;

    // The process's command-line arguments; the first is the executable's path as started.
    virtual std::vector<std::string> arguments() const = 0;

    // The running executable's path, as the system resolved it (a link started through PATH is
    // followed to the file it names); relative paths count from the current folder.
    virtual std::filesystem::path executablePath() const = 0;
};

// A bundle key's value when it is a text; absent when the key is missing or holds anything else.
inline std::optional<std::string> textValue(const Bundle& bundle, std::string_view key) {
    const auto value = bundle.infoValue(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

} // namespace vantel::platform
