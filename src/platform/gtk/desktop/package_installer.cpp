/*
 * Asks PackageKit over the session bus to install a package file, and falls back to launching a
 * package manager when there is no bus or no such service. The request and its callback travel
 * together in one heap object, handed to the asynchronous call and taken back when the reply
 * arrives. Each path ends in one call of the callback, where true means that the package was
 * handed over, not that it was installed.
 */
#include "platform/gtk/desktop/package_installer.hpp"

#include "base/log.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"

#include <exception>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <utility>

namespace vantel::gtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* packageKit = "org.freedesktop.PackageKit";
constexpr const char* packageKitPath = "/org/freedesktop/PackageKit";
constexpr const char* packageKitModify = "org.freedesktop.PackageKit.Modify";

// Owned by a unique_ptr until the bus call starts, then by the call's user data, then by a
// unique_ptr again in onInstallCalled.
struct Pending {
    fs::path package;
    std::function<void(bool)> done;
};

// Catches here because the callback can run inside a GLib callback, and an exception must not
// unwind through C code.
void finish(const Pending& pending, bool accepted) {
    try {
        pending.done(accepted);
    } catch (const std::exception& error) {
        log("the installer's answer could not be handled: " + std::string(error.what()));
    }
}

bool isPackageManager(GAppInfo* info) {
    if (info == nullptr || !G_IS_DESKTOP_APP_INFO(info)) {
        return false;
    }
    const char* categories = g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(info));
    if (categories == nullptr) {
        return false;
    }
    // Splitting compares whole entries: "System;PackageManager;" matches, while a longer word that
    // merely contains the name does not.
    gchar** names = g_strsplit(categories, ";", -1);
    const bool found = g_strv_contains(names, "PackageManager");
    g_strfreev(names);
    return found;
}

// The default application for Debian packages when it is a package manager, else the first
// recommended one that is.
GObjectPtr<GAppInfo> packageManager() {
    auto chosen = GObjectPtr<GAppInfo>::adopt(g_app_info_get_default_for_type(debianPackageType, FALSE));
    if (isPackageManager(chosen.get())) {
        return chosen;
    }
    chosen.reset();
    GList* recommended = g_app_info_get_recommended_for_type(debianPackageType);
    // Stops at the first match. The pointer takes its own reference, since freeing the list below
    // drops the list's references, including the one to the chosen entry.
    for (GList* each = recommended; each != nullptr && !chosen; each = each->next) {
        if (isPackageManager(static_cast<GAppInfo*>(each->data))) {
            chosen = GObjectPtr<GAppInfo>::retain(static_cast<GAppInfo*>(each->data));
        }
    }
    g_list_free_full(recommended, g_object_unref);
    return chosen;
}

bool openWithPackageManager(const fs::path& package) {
    const auto manager = packageManager();
    if (!manager) {
        log("no package manager is set to open Debian packages");
        return false;
    }
    const std::string name =
        g_app_info_get_name(manager.get()) != nullptr ? g_app_info_get_name(manager.get()) : "";
    auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(package.c_str()));
    // A one-element list on the stack that borrows the file from its owner above, so it must not
    // be freed with the GList functions.
    GList files{file.get(), nullptr, nullptr};
    GErrorPtr error;
    if (!g_app_info_launch(manager.get(), &files, nullptr, error.out())) {
        log("could not open the new version with " + name + ": " + error.message());
        return false;
    }
    log("handed the new version to " + name);
    return true;
}

// Errors that say the session has no PackageKit to speak to, rather than that it refused.
bool noPackageKit(const GError* error) {
    if (error == nullptr || error->domain != G_DBUS_ERROR) {
        return false;
    }
    // The spawn errors belong here too: the bus knew a service to start but could not get it
    // running, so nobody has seen the request yet.
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
    default:
        return false;
    }
}

void onInstallCalled(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back what installDebianPackage released, so every return below frees it.
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr) {
        g_variant_unref(reply);
        log("handed the new version to the desktop's package installer");
        finish(*pending, true);
        return;
    }
    // Only an absent service leads to the fallback. A real refusal, such as the user cancelling,
    // is reported as it is and opens no second installer.
    if (noPackageKit(error.get())) {
        finish(*pending, openWithPackageManager(pending->package));
        return;
    }
    log("the desktop's package installer did not take the new version: " + error.message());
    finish(*pending, false);
}

} // namespace

void installDebianPackage(const fs::path& package, std::function<void(bool accepted)> done) {
    auto pending = std::make_unique<Pending>(Pending{package, std::move(done)});
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        // Without a bus the callback runs before this function returns, so a caller must be ready
        // for it by then.
        finish(*pending, openWithPackageManager(package));
        return;
    }
    // The "^as" in the format reads up to the null entry and copies the strings, so this array
    // need not outlive the call below.
    const char* files[] = {package.c_str(), nullptr};
    // No time limit: the installer answers once the user has gone through its steps.
    g_dbus_connection_call(bus.get(), packageKit, packageKitPath, packageKitModify, "InstallPackageFiles",
                           g_variant_new("(u^ass)", 0u, files, ""), G_VARIANT_TYPE("()"),
                           G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, onInstallCalled, pending.release());
}

} // namespace vantel::gtk
