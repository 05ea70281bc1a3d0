#pragma once

#include "base/thread_affinity.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// `folder` as the user knows it, for "saved in …": "your home folder" for the home folder, else
// its own name as the file manager shows it ("Downloads").
std::string folderShownAs(const std::filesystem::path& folder, const std::filesystem::path& home);

// How far a download has come, for its notification: "Waiting for the server…" before the first
// bytes, then "3.2 MB of 10.0 MB (32 %)", or "3.2 MB" when the size is not known.
std::string progressText(std::uint64_t received, std::uint64_t total, bool started);

// Downloads the console's pages start (a response the engine does not show, an attachment, a
// link with the download attribute): saved in the download folder under the suggested name,
// never over an existing file. While it runs, a desktop notification tells how far it has come
// and offers "Cancel"; at its end another offers "Open" and "Show in folder". A failed or
// cancelled download is told the same way and leaves no file behind. The entries are owned
// here: a download still running when this object goes is cancelled.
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
    static void onReceivedData(WebKitDownload* download, guint64 length, gpointer entry);
    static void onFailed(WebKitDownload* download, GError* error, gpointer entry);
    static void onFinished(WebKitDownload* download, gpointer entry);

    void started(WebKitDownload* download);
    void finished(Entry& entry);
    void tellProgress(Entry& entry);
    void installActions();
    void activate(const char* action, guint32 number);
    void open(guint32 number, bool inFolder);

    // Main thread, where the web context tells of its downloads.
    ThreadAffinity mainThread_;
    SignalConnection startedConnection_;
    guint32 next_ = 0;
    // Downloads under way, by number; each one's signal handlers go with it.
    std::map<guint32, std::unique_ptr<Entry>> running_;
    // Finished downloads by number, the only files the notification's buttons can name.
    std::map<guint32, std::filesystem::path> saved_;
    bool actionsInstalled_ = false;
};

} // namespace vantel::gtk
