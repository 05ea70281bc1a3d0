#pragma once

#include "platform/geometry.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vantel::gtk {

// Window frames saved by name in a small key file, one group per name.
class FrameStore {
public:
    explicit FrameStore(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<platform::Rect> load(const std::string& name) const;
    // Rewrites the file (atomically, keeping the other names); false when it could not be written.
    bool save(const std::string& name, const platform::Rect& frame) const;

private:
    std::filesystem::path file_;
};

} // namespace vantel::gtk
