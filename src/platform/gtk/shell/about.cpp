/*
 * Collects the bundle's name, version, build and commit and presents them in two ways. aboutInfo()
 * reads the bundle into an AboutInfo; versionText() and showAboutWindow() only format that value,
 * so both tell the same facts and neither needs the bundle itself.
 */
#include "platform/gtk/shell/about.hpp"

#include "rules/config.hpp"
#include "rules/links.hpp"

#include <optional>

namespace vantel::gtk {

namespace {

constexpr const char* unknown = "unknown";

// An empty text reads as unknown, as a missing one does.
std::optional<std::string> textOf(const platform::Bundle& bundle, std::string_view key) {
    auto text = platform::textValue(bundle, key);
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

AboutInfo aboutInfo(const platform::Bundle& bundle) {
    // An empty CFBundleVersion becomes nullopt in textOf() and so reads "unknown" here. The name
    // gets no such fallback at this point: AppRules::appName() is handed the optional itself.
    return AboutInfo{
        AppRules::appName(textOf(bundle, "CFBundleName")),
        textOf(bundle, "CFBundleShortVersionString").value_or(unknown),
        textOf(bundle, "CFBundleVersion").value_or(unknown),
        AppRules::commit(textOf(bundle, "VantelCommit")).value_or(unknown),
    };
}

std::string versionText(const AboutInfo& info) {
    return info.name + " " + info.version + "\nbuild " + info.build + "\ncommit " + info.commit + "\n";
}

void showAboutWindow(GtkWindow* parent, const AboutInfo& info, GdkPixbuf* logo) {
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, info.name.c_str());
    gtk_about_dialog_set_version(about, info.version.c_str());
    const std::string comments =
        "The Vantel console in a window of its own.\n\nBuild " + info.build + " · commit " + info.commit;
    gtk_about_dialog_set_comments(about, comments.c_str());
    if (logo != nullptr) {
        gtk_about_dialog_set_logo(about, logo);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), ("About " + info.name).c_str());
    if (parent != nullptr) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    }
    // gtk_widget_show() returns at once, so the dialog outlives this call; this handler destroys
    // it on its response.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

} // namespace vantel::gtk
