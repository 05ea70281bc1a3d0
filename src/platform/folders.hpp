#pragma once

#include <filesystem>

namespace vantel::platform {

// Well-known folders of the current user. Computing a folder never creates it.
class Folders {
public:
    virtual ~Folders() = default;
    virtual std::filesystem::path home() const = 0;
    // Where applications keep per-user settings, one folder per application inside.
    virtual std::filesystem::path applicationSupport() const = 0;
    // Where applications keep per-user caches, one folder per application inside.
    virtual std::filesystem::path caches() const = 0;
};

} // namespace vantel::platform
