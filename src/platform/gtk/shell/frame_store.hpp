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

// `frame` made to fit `workArea`: no larger than it, then moved (not shrunk further) until it
// lies wholly inside. A work area of no size leaves the frame as it is.
platform::Rect fitFrame(const platform::Rect& frame, const platform::Rect& workArea);
// A minimum window size no larger than `workArea`, so that the window can always fit it.
platform::Size fitMinSize(platform::Size size, const platform::Rect& workArea);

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
