/*
 * Keeps rectangles as four numbers each in a key file, in a group per name. Nothing is cached:
 * load and save both read the file afresh, and save writes the whole of it back.
 */
#include "platform/gtk/frame_store.hpp"

#include "base/log.hpp"
#include "platform/gtk/glib_ptr.hpp"

#include <glib/gstdio.h>

#include <array>

namespace vantel::gtk {

namespace {

// In the order of the Rect's members, which both methods rely on when they pair keys with values
// by index.
constexpr std::array<const char*, 4> keys{"x", "y", "width", "height"};

// Not copyable, because a copy would release the same reference twice.
struct KeyFile {
    GKeyFile* file = g_key_file_new();
    KeyFile() = default;
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    ~KeyFile() { g_key_file_unref(file); }
};

} // namespace

std::optional<platform::Rect> FrameStore::load(const std::string& name) const {
    KeyFile keyFile;
    if (!g_key_file_load_from_file(keyFile.file, file_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        GErrorPtr error;
        values[i] = g_key_file_get_double(keyFile.file, name.c_str(), keys[i], error.out());
        // A missing or malformed number reads as 0, which is also a valid x or y, so only the
        // error tells them apart.
        if (error) {
            return std::nullopt;
        }
    }
    const platform::Rect frame{values[0], values[1], values[2], values[3]};
    if (frame.isEmpty()) {
        return std::nullopt;
    }
    return frame;
}

bool FrameStore::save(const std::string& name, const platform::Rect& frame) const {
    KeyFile keyFile;
    // Keep the frames saved under other names; a missing or damaged file starts afresh.
    g_key_file_load_from_file(keyFile.file, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    const std::array<double, 4> values{frame.x, frame.y, frame.width, frame.height};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        g_key_file_set_double(keyFile.file, name.c_str(), keys[i], values[i]);
    }
    // The mode applies only to folders created here. A failure is not checked, as the save below
    // then fails and logs it.
    g_mkdir_with_parents(file_.parent_path().c_str(), 0700);
    GErrorPtr error;
    // g_key_file_save_to_file writes a temporary file and renames it over the old one.
    if (!g_key_file_save_to_file(keyFile.file, file_.c_str(), error.out())) {
        log("window frame not saved: " + error.message());
        return false;
    }
    return true;
}

} // namespace vantel::gtk
