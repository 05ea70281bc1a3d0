/*
 * Keeps window frames and the page zoom in one key file, and shrinks or moves frames so that they
 * fit a work area. Each window name is a group of its own, and the zoom has a separate group.
 * Loading reads the file anew each time and falls back to no frame, or to a zoom of 1, when a
 * needed value is missing or unusable. Both saves go through update(), which rereads the file,
 * sets the caller's keys and writes the whole back.
 */
#include "platform/gtk/shell/frame_store.hpp"

#include "base/log.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <glib/gstdio.h>

namespace vantel::gtk {

namespace {

// load() and save() pair these by index with x, y, width and height, so the order must match in
// all three places.
constexpr std::array<const char*, 4> keys{"x", "y", "width", "height"};
constexpr const char* maximizedKey = "maximized";
// A group no window name can take: window names are texts of the application, not of this file.
constexpr const char* viewGroup = "#views";
constexpr const char* zoomKey = "zoom";
constexpr double minimumZoom = 0.25;
constexpr double maximumZoom = 5.0;

// Owns one reference to the key file; copying is off because two owners would release it twice.
struct KeyFile {
    GKeyFile* file = g_key_file_new();
    KeyFile() = default;
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    ~KeyFile() { g_key_file_unref(file); }
};

bool update(const std::filesystem::path& path, const std::function<void(GKeyFile*)>& change) {
    KeyFile keyFile;
    // Keep what others saved; a missing or damaged file starts afresh.
    g_key_file_load_from_file(keyFile.file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    change(keyFile.file);
    g_mkdir_with_parents(path.parent_path().c_str(), 0700);
    GErrorPtr error;
    // g_key_file_save_to_file writes a temporary file and renames it over the old one.
    if (!g_key_file_save_to_file(keyFile.file, path.c_str(), error.out())) {
        log("window state not saved: " + error.message());
        return false;
    }
    return true;
}

} // namespace

platform::Rect fitFrame(const platform::Rect& frame, const platform::Rect& workArea) {
    if (workArea.isEmpty()) {
        return frame;
    }
    platform::Rect fitted = frame;
    fitted.width = std::min(frame.width, workArea.width);
    fitted.height = std::min(frame.height, workArea.height);
    // The size is cut first, so the upper bound doesn't fall below the lower one, which std::clamp
    // requires. With a work area from 0 to 1920, a frame at x 1500 and 800 wide moves to 1120.
    fitted.x = std::clamp(frame.x, workArea.x, workArea.maxX() - fitted.width);
    fitted.y = std::clamp(frame.y, workArea.y, workArea.maxY() - fitted.height);
    return fitted;
}

platform::Size fitMinSize(platform::Size size, const platform::Rect& workArea) {
    if (workArea.isEmpty()) {
        return size;
    }
    return platform::Size{std::min(size.width, workArea.width), std::min(size.height, workArea.height)};
}

std::optional<SavedFrame> FrameStore::load(const std::string& name) const {
    KeyFile keyFile;
    if (!g_key_file_load_from_file(keyFile.file, file_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A fresh error for each key, as GLib expects it unset; one missing or malformed number
        // rejects the whole frame.
        GErrorPtr error;
        values[i] = g_key_file_get_double(keyFile.file, name.c_str(), keys[i], error.out());
        if (error) {
            return std::nullopt;
        }
    }
    const platform::Rect frame{values[0], values[1], values[2], values[3]};
    if (frame.isEmpty()) {
        return std::nullopt;
    }
    // Files written before the state was saved have no such key: a normal window.
    const bool maximized = g_key_file_get_boolean(keyFile.file, name.c_str(), maximizedKey, nullptr) != FALSE;
    return SavedFrame{frame, maximized ? WindowState::Maximized : WindowState::Normal};
}

bool FrameStore::save(const std::string& name, const SavedFrame& saved) const {
    return update(file_, [&](GKeyFile* file) {
        const platform::Rect& frame = saved.frame;
        const std::array<double, 4> values{frame.x, frame.y, frame.width, frame.height};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            g_key_file_set_double(file, name.c_str(), keys[i], values[i]);
        }
        g_key_file_set_boolean(file, name.c_str(), maximizedKey, saved.state == WindowState::Maximized);
    });
}

double FrameStore::loadZoom() const {
    KeyFile keyFile;
    if (!g_key_file_load_from_file(keyFile.file, file_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return 1.0;
    }
    GErrorPtr error;
    const double level = g_key_file_get_double(keyFile.file, viewGroup, zoomKey, error.out());
    // A level out of range is replaced, not clamped: 0.1 gives 1, not 0.25.
    return !error && level >= minimumZoom && level <= maximumZoom ? level : 1.0;
}

bool FrameStore::saveZoom(double level) const {
    return update(file_, [&](GKeyFile* file) { g_key_file_set_double(file, viewGroup, zoomKey, level); });
}

} // namespace vantel::gtk
