/*
 * Builds the GTK widgets of one window's menu bar from the model and connects them to a single
 * performer. Each item with an action gets its own binding on the heap, which shares the performer
 * with the others and is deleted by GLib along with its signal handler. The accelerators take
 * effect once the window adds their group, and showing the widgets is left to the caller.
 */
#include "platform/gtk/menu_builder.hpp"

#include <cctype>
#include <memory>

namespace vantel::gtk {

namespace {

// What one item's "activate" handler holds; freed with the handler.
struct ItemBinding {
    std::shared_ptr<const MenuPerformer> perform;
    platform::MenuAction action;
};

void onItemActivate(GtkMenuItem*, gpointer data) {
    const auto* binding = static_cast<const ItemBinding*>(data);
    (*binding->perform)(binding->action);
}

// For example, "s" becomes Ctrl+S and "S" becomes Ctrl+Shift+S, both with the key value of the
// small letter; "1" becomes Ctrl+1.
void addAccelerator(GtkWidget* entry, GtkAccelGroup* accelerators, const std::string& key) {
    // An empty key, a longer one such as "F5" and punctuation leave the item without an
    // accelerator. The cast keeps isalnum defined where char is signed and the byte is above 127.
    if (key.size() != 1 || std::isalnum(static_cast<unsigned char>(key[0])) == 0) {
        return;
    }
    const auto letter = static_cast<unsigned char>(key[0]);
    const bool shift = std::isupper(letter) != 0;
    const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(letter)));
    gtk_widget_add_accelerator(entry, "activate", accelerators, keyval,
                               static_cast<GdkModifierType>(GDK_CONTROL_MASK | (shift ? GDK_SHIFT_MASK : 0)),
                               GTK_ACCEL_VISIBLE);
}

} // namespace

WindowMenuBar buildMenuBar(const platform::MenuBar& model, const std::string& applicationName,
                           MenuPerformer perform) {
    WindowMenuBar built{gtk_menu_bar_new(), GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new())};
    const auto shared = std::make_shared<const MenuPerformer>(std::move(perform));
    for (const platform::Menu& menu : model.menus) {
        GtkWidget* top =
            gtk_menu_item_new_with_label(menu.title.empty() ? applicationName.c_str() : menu.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), built.accelerators.get());
        for (const platform::MenuItem& item : menu.items) {
            if (item.kind == platform::MenuItem::Kind::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
            if (item.action) {
                g_signal_connect_data(
                    entry, "activate", toGCallback(&onItemActivate), new ItemBinding{shared, *item.action},
                    [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); },
                    GConnectFlags{});
            } else {
                gtk_widget_set_sensitive(entry, FALSE);
            }
            // Disabled items get theirs too, so their labels still show the key.
            addAccelerator(entry, built.accelerators.get(), item.key);
            // The menu takes over the new widget's floating reference and owns it from here.
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(built.bar), top);
    }
    return built;
}

} // namespace vantel::gtk
