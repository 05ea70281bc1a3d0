#pragma once

#include "platform/geometry.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vantel::gtk {

enum class WindowState { Normal, Maximized };

// A window's frame as the user left it: the frame it has when not maximised, and whether it was.
struct SavedFrame {
    platform::Rect frame;
    WindowState state = WindowState::Normal;
};

// The backend's own state in a small key file: window frames, one group per name, and the page
// zoom of the application's views.
class FrameStore {
public:
    explicit FrameStore(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<SavedFrame> load(const std::string& name) const;
    // Rewrites the file (atomically, keeping the rest); false when it could not be written.
    bool save(const std::string& name, const SavedFrame& frame) const;

    // The saved zoom level; 1 when none was saved or the value is out of range.
    double loadZoom() const;
    bool saveZoom(double level) const;

private:
    std::filesystem::path file_;
};

} // namespace vantel::gtk
