#pragma once

#include "platform/gtk/glib/glib_ptr.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace vantel::gtk {

// A name a page suggested for a download, made safe to create in the download folder: no
// folder part, no path separators or control characters, no leading dots or spaces (so it is
// neither hidden nor "." or ".."), at most 200 bytes; "download" when nothing is left.
std::string safeFileName(std::string_view suggested);

// `name` in `folder`, or the first of "name (1).ext", "name (2).ext", ... for which `taken`
// is false.
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& name,
                               const std::function<bool(const std::filesystem::path&)>& taken);

// The user's download folder: G_USER_DIRECTORY_DOWNLOAD, else the home folder.
std::filesystem::path downloadFolder();

// Downloads the console's pages start (a response the engine does not show, an attachment, a
// link with the download attribute): saved in the download folder under the suggested name,
// never over an existing file, and told with a desktop notification offering "Open" and "Show
// in folder". A failed download is told the same way and leaves no file behind.
class Downloads {
public:
    explicit Downloads(WebKitWebContext* context);
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

private:
    struct Entry;
    static void onStarted(WebKitWebContext* context, WebKitDownload* download, gpointer self);
    static gboolean onDecideDestination(WebKitDownload* download, const char* suggested, gpointer entry);
    static void onFailed(WebKitDownload* download, GError* error, gpointer entry);
    static void onFinished(WebKitDownload* download, gpointer entry);

    void started(WebKitDownload* download);
    void installActions();
    void open(guint32 number, bool inFolder);

    SignalConnection startedConnection_;
    guint32 next_ = 0;
    // Finished downloads by number, the only files the notification's buttons can name.
    std::map<guint32, std::filesystem::path> saved_;
    bool actionsInstalled_ = false;
};

} // namespace vantel::gtk
