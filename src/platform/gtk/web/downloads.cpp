/*
 * Saves what the web views download into the user's download folder and reports on it through
 * desktop notifications. Each accepted download gets a number and an Entry in running_; the
 * engine's signals then choose its file, count its bytes, note a failure and finally take the
 * entry out again. A saved file's path moves on to saved_ under the same number. Notification
 * buttons send that number back through application actions, which look it up in running_ to
 * cancel or in saved_ to open. The work is bound to the main thread, and exceptions are caught in
 * the signal handlers because they must not pass through GLib's C frames.
 */
#include "platform/gtk/web/downloads.hpp"

#include "base/log.hpp"
#include "platform/gtk/desktop/notifications.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vantel::gtk {

namespace {

// In bytes, not characters, since file systems limit names that way. It leaves room for the number
// freeName may add below the 255 bytes common on Linux.
constexpr std::size_t longestName = 200;

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    // Continuation bytes look like 10xxxxxx, so this walks back to the start of the character that
    // the cut would split. With a limit of 200 and a three-byte character at 199 to 201, `end`
    // goes from 200 to 199 and the whole character is dropped. Indexing text[end] is valid because
    // the text is longer than `bytes` here.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// Gives an empty string when the path can't be turned into a URI, for instance a relative one;
// launchDefault then does nothing.
std::string fileUri(const std::filesystem::path& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

void launchDefault(const std::string& uri) {
    GErrorPtr error;
    if (!uri.empty() && !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) {
        log("could not open " + uri + ": " + error.message());
    }
}

} // namespace

// Reduces a name suggested by the server to a single path component. "../../.bashrc" becomes
// ".bashrc" at the last separator and then "bashrc"; ".." has nothing left after trimming and
// becomes "download".
std::string safeFileName(std::string_view suggested) {
    // Only what follows the last separator of either kind is a name.
    if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string name;
    for (const char c : suggested) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // test below would drop all non-ASCII text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            continue;
        }
        name += c;
    }
    // Must come before the cut: cutUtf8 relies on well-formed sequences, and replacing bad bytes
    // can make the name longer.
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
        GCharPtr valid(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
        name = valid.get();
    }
    // Leading dots go so that the file is not hidden and the name can't be "." or "..".
    const auto first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
        name.pop_back();
    }
    name = cutUtf8(std::move(name), longestName);
    return name.empty() ? "download" : name;
}

// The answer holds just for the moment `taken` was asked, so the caller still has to create the
// file exclusively. The search has no upper bound and ends when `taken` first returns false.
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& name,
                               const std::function<bool(const std::filesystem::path&)>& taken) {
    if (!taken(folder / name)) {
        return folder / name;
    }
    // "report.pdf" → "report (1).pdf"; a name without extension gets the number at its end.
    const auto dot = name.rfind('.');
    // A dot at the very start marks a hidden file, not an extension: ".profile" becomes ".profile
    // (1)". The last dot decides otherwise, so "a.tar.gz" becomes "a.tar (1).gz".
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (unsigned number = 1;; ++number) {
        const auto candidate = folder / (stem + " (" + std::to_string(number) + ")" + extension);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

std::filesystem::path downloadFolder() {
    // GLib returns null when the desktop has no download folder configured; the home folder serves
    // then.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        folder != nullptr && *folder != '\0') {
        return folder;
    }
    return g_get_home_dir();
}

std::string folderShownAs(const std::filesystem::path& folder, const std::filesystem::path& home) {
    // Appending an empty component gives both paths a trailing separator, so "/home/a" and
    // "/home/a/" compare equal.
    if ((folder / "").lexically_normal() == (home / "").lexically_normal()) {
        return "your home folder";
    }
    // The separator is added and taken off again by parent_path(), so "/x/Downloads" and
    // "/x/Downloads/" both give "Downloads" instead of an empty last component.
    const GCharPtr name(g_filename_display_basename((folder / "").parent_path().c_str()));
    return name ? std::string(name.get()) : folder.string();
}

std::string progressText(std::uint64_t received, std::uint64_t total, bool started) {
    if (!started) {
        return "Waiting for the server\u2026";
    }
    const GCharPtr got(g_format_size(received));
    // A total of 0 means the length is unknown, and dividing by it below must not happen. When
    // more has come than was announced, a share would exceed 100 %, so the amount stands alone.
    if (total == 0 || received > total) {
        return got.get();
    }
    const GCharPtr of(g_format_size(total));
    // Integer division rounds down: 2 of 3 bytes show as 66 %, and 100 % appears only when all the
    // announced bytes are in.
    return std::string(got.get()) + " of " + of.get() + " (" + std::to_string(received * 100 / total) + " %)";
}

// State of one download under way. Signal handlers hold a plain pointer to it, so it lives on the
// heap at a fixed address and must outlast its connections. `connections` is declared last and
// therefore destroyed first, before the reference to the download.
struct Downloads::Entry {
    Entry(Downloads& of, guint32 numbered, WebKitDownload* started)
        : owner(of), number(numbered), download(GObjectPtr<WebKitDownload>::retain(started)) {}
    Downloads& owner;
    guint32 number = 0;
    GObjectPtr<WebKitDownload> download;
    // Empty until onDecideDestination has created the file. Once set, there is a file on disk that
    // must be removed if the download does not complete.
    std::filesystem::path destination;
    std::string name;
    // The reason shown to the user. Our own reason is set before cancelling, and onFailed then
    // keeps it instead of the engine's message.
    std::string failure;
    bool failed = false;
    // The user's Cancel ended it.
    bool cancelled = false;
    std::uint64_t received = 0;
    // When the progress was last told (monotonic microseconds).
    gint64 toldAt = 0;
    std::vector<SignalConnection> connections;
};

namespace {

// The progress notification is replaced at most this often.
constexpr gint64 progressIntervalUs = G_USEC_PER_SEC;

// One id for the whole life of a download, so its progress, failure and completion replace one
// another instead of piling up.
std::string notificationId(guint32 number) {
    return "download-" + std::to_string(number);
}

} // namespace

Downloads::Downloads(WebKitWebContext* context) {
    startedConnection_ = connectSignal(context, "download-started", &Downloads::onStarted, this);
}

Downloads::~Downloads() {
    // Comes first so that no new download can enter running_ during the teardown.
    startedConnection_.disconnect();
    // Nothing of a download under way outlives its entry: its handlers go first, then the
    // download itself and its unfinished file.
    const auto running = std::move(running_);
    for (const auto& [number, entry] : running) {
        entry->connections.clear();
        webkit_download_cancel(entry->download.get());
        if (!entry->destination.empty()) {
            // The overload with an error code is used because an exception must not leave a
            // destructor.
            std::error_code ignored;
            std::filesystem::remove(entry->destination, ignored);
        }
    }
    // The actions were connected with a plain pointer to this object. The application can outlive
    // it, so they are taken off its map before the pointer goes stale.
    if (actionsInstalled_) {
        if (GApplication* application = g_application_get_default(); application != nullptr) {
            for (const char* name : {"open-download", "show-download", "cancel-download"}) {
                g_action_map_remove_action(G_ACTION_MAP(application), name);
            }
        }
    }
}

void Downloads::onStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    try {
        static_cast<Downloads*>(self)->started(download);
    } catch (const std::exception& error) {
        log(std::string("download refused: ") + error.what());
        webkit_download_cancel(download);
    }
}

void Downloads::started(WebKitDownload* download) {
    mainThread_.check();
    // Only what a page of ours asked for is downloaded.
    if (webkit_download_get_web_view(download) == nullptr) {
        webkit_download_cancel(download);
        return;
    }
    const guint32 number = ++next_;
    // The handlers get the address inside the unique_ptr; moving that pointer into the map leaves
    // the address unchanged.
    auto entry = std::make_unique<Entry>(*this, number, download);
    Entry* data = entry.get();
    entry->connections.push_back(
        connectSignal(download, "decide-destination", &Downloads::onDecideDestination, data));
    entry->connections.push_back(connectSignal(download, "received-data", &Downloads::onReceivedData, data));
    entry->connections.push_back(connectSignal(download, "failed", &Downloads::onFailed, data));
    entry->connections.push_back(connectSignal(download, "finished", &Downloads::onFinished, data));
    running_[number] = std::move(entry);
}

// Creates the target file and hands it to the engine. Returning TRUE on each path ends the
// signal's emission, so no default handling picks another destination after a refusal.
gboolean Downloads::onDecideDestination(WebKitDownload* download, const char* suggested, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->owner.mainThread_.check();
    try {
        const std::filesystem::path folder = downloadFolder();
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        entry->name = safeFileName(suggested != nullptr ? suggested : "");
        // The file is made here, exclusively, so that two downloads of one name never share it
        // and nothing existing is overwritten; the engine then writes into it.
        for (int attempts = 0; attempts < 100; ++attempts) {
            const auto path = freeName(folder, entry->name, [](const std::filesystem::path& candidate) {
                std::error_code error;
                // symlink_status does not follow links, so a dangling link counts as taken. This
                // matches O_EXCL below, which refuses such a link too; with status() the same name
                // would be offered again and again.
                return std::filesystem::symlink_status(candidate, error).type() !=
                       std::filesystem::file_type::not_found;
            });
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                entry->destination = path;
                break;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        if (entry->destination.empty()) {
            // Set before the cancel, which leads to onFailed and may free the entry; `entry` must
            // not be used after that call.
            entry->failure = "it could not be saved in " + folder.string();
            webkit_download_cancel(download);
            return TRUE;
        }
        // The empty file made above already exists, and the engine would refuse to write to it
        // without this.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, fileUri(entry->destination).c_str());
        entry->owner.tellProgress(*entry);
    } catch (const std::exception& error) {
        // If the file was already created when the exception came, the failed branch of finished()
        // removes it.
        entry->failure = error.what();
        webkit_download_cancel(download);
    }
    return TRUE;
}

void Downloads::onReceivedData(WebKitDownload*, guint64 length, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->owner.mainThread_.check();
    try {
        const bool first = entry->received == 0;
        entry->received += length;
        // The first bytes are told at once, so "Waiting for the server" gives way without delay.
        // After that a second must pass: told at 5,000,000 µs, a chunk at 5,400,000 is only
        // counted and one at 6,000,000 is told.
        if (first || g_get_monotonic_time() - entry->toldAt >= progressIntervalUs) {
            entry->owner.tellProgress(*entry);
        }
    } catch (const std::exception& error) {
        log(std::string("download: ") + error.what());
    }
}

void Downloads::tellProgress(Entry& entry) {
    mainThread_.check();
    installActions();
    entry.toldAt = g_get_monotonic_time();
    WebKitURIResponse* response = webkit_download_get_response(entry.download.get());
    // Without a response the total is 0, which progressText takes as an unknown length.
    const std::uint64_t total = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
    sendNotification(notificationId(entry.number), "Downloading " + entry.name,
                     progressText(entry.received, total, entry.received > 0),
                     {{"Cancel", "cancel-download", entry.number}});
}

// Only records the failure. WebKit emits "finished" after "failed" as well, and onFinished does
// the cleaning up and the reporting.
void Downloads::onFailed(WebKitDownload*, GError* error, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->owner.mainThread_.check();
    entry->failed = true;
    if (entry->failure.empty() && error != nullptr) {
        entry->failure = error->message;
    }
}

void Downloads::onFinished(WebKitDownload*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->owner.mainThread_.check();
    Downloads& owner = entry->owner;
    const auto found = owner.running_.find(entry->number);
    if (found == owner.running_.end()) {
        return;
    }
    // Ends with this handler: its handlers go with it; the signal's emission keeps the
    // download alive meanwhile.
    const std::unique_ptr<Entry> ending = std::move(found->second);
    owner.running_.erase(found);
    try {
        owner.finished(*ending);
    } catch (const std::exception& error) {
        log(std::string("download: ") + error.what());
    }
}

void Downloads::finished(Entry& entry) {
    mainThread_.check();
    installActions();
    // The name is still empty when the download failed before a destination was asked for.
    const std::string name = entry.name.empty() ? std::string("A file") : entry.name;
    const std::string id = notificationId(entry.number);
    if (entry.failed) {
        if (!entry.destination.empty()) {
            std::error_code ignored;
            std::filesystem::remove(entry.destination, ignored);
        }
        // Looked at only for a failed download: if Cancel came too late and the data was complete,
        // the file is kept and reported as saved.
        if (entry.cancelled) {
            log("download cancelled: " + name);
            sendNotification(id, "Download cancelled", name + " was not downloaded.");
            return;
        }
        log("download failed: " + name + ": " + entry.failure);
        sendNotification(id, "Download failed", name + " was not downloaded: " + entry.failure + ".");
        return;
    }
    // Lets the buttons of the notification find the file after its Entry is gone.
    saved_[entry.number] = entry.destination;
    log("download saved: " + entry.destination.string());
    sendNotification(
        id, "Download finished",
        entry.destination.filename().string() + " was saved in " +
            folderShownAs(entry.destination.parent_path(), g_get_home_dir()) + ".",
        {{"Open", "open-download", entry.number}, {"Show in folder", "show-download", entry.number}});
}

// Called before notifications are sent, not from the constructor, because the default application
// may not exist that early. Without one it does nothing and a later call tries again; the flag
// keeps the actions from being added twice.
void Downloads::installActions() {
    GApplication* application = g_application_get_default();
    if (actionsInstalled_ || application == nullptr) {
        return;
    }
    actionsInstalled_ = true;
    for (const char* name : {"open-download", "show-download", "cancel-download"}) {
        GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_UINT32);
        // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
        // It captures nothing, so the object comes in as `self`.
        const auto activate = +[](GSimpleAction* activated, GVariant* parameter, gpointer self) {
            if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_UINT32)) {
                return;
            }
            try {
                static_cast<Downloads*>(self)->activate(g_action_get_name(G_ACTION(activated)),
                                                        g_variant_get_uint32(parameter));
            } catch (const std::exception& error) {
                log(std::string("download: ") + error.what());
            }
        };
        g_signal_connect(action, "activate", G_CALLBACK(activate), this);
        g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
        // The action map holds its own reference, so the one from g_simple_action_new is given up
        // here.
        g_object_unref(action);
    }
}

void Downloads::activate(const char* action, guint32 number) {
    mainThread_.check();
    const std::string_view name(action);
    if (name != "cancel-download") {
        open(number, name == "show-download");
        return;
    }
    // The number comes from whoever activated the action; only a download under way is ended.
    const auto found = running_.find(number);
    if (found == running_.end()) {
        return;
    }
    // Must precede the cancel: finished() may run inside that call and reads the flag to choose
    // between "cancelled" and "failed".
    found->second->cancelled = true;
    // May finish the download, and free its entry, before it returns.
    webkit_download_cancel(found->second->download.get());
}

void Downloads::open(guint32 number, bool inFolder) {
    mainThread_.check();
    // The number comes from whoever activated the action; only files saved here are opened.
    const auto found = saved_.find(number);
    if (found == saved_.end()) {
        return;
    }
    const std::filesystem::path file = found->second;
    if (!inFolder) {
        launchDefault(fileUri(file));
        return;
    }
    // The file manager's "show items" selects the file in its folder; without one, the folder.
    GDBusConnection* bus = g_application_get_dbus_connection(g_application_get_default());
    if (bus == nullptr) {
        launchDefault(fileUri(file.parent_path()));
        return;
    }
    // The "^as" format reads the array up to its null element. The strings are copied into the
    // variant, so `uri` need only last until the call is made.
    const char* uris[] = {nullptr, nullptr};
    const std::string uri = fileUri(file);
    uris[0] = uri.c_str();
    // The reply arrives after this function has returned, so the folder's URI is put on the heap
    // and the callback takes ownership of it, whatever the outcome. The callback uses nothing of
    // this object and may run after it is gone.
    auto* fallback = new std::string(fileUri(file.parent_path()));
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
            GErrorPtr error;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
            // No reply means the call failed, for instance because no file manager offers the
            // service or none answered within 5000 ms; then the folder is opened without a
            // selection.
            if (reply != nullptr) {
                g_variant_unref(reply);
                return;
            }
            launchDefault(*folder);
        },
        fallback);
}

} // namespace vantel::gtk
