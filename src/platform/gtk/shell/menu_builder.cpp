/*
 * Turns the application's platform-neutral menu model into GTK menus in two stages. linuxMenus()
 * converts the model to plain data, adding the window commands and shortcuts, and touches no
 * widgets. buildMenuBar() then turns that data into a menu bar and its accelerator group.
 * Activated items reach one performer through a small heap binding per item, which lives as long
 * as the signal handler. Because an empty title stands for a separator and a missing command for a
 * disabled item, both stages have to agree on those two conventions.
 */
#include "platform/gtk/shell/menu_builder.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

namespace vantel::gtk {

namespace {

constexpr auto ctrl = GDK_CONTROL_MASK;
constexpr auto ctrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
constexpr auto alt = GDK_MOD1_MASK;
constexpr auto none = GdkModifierType{};

LinuxMenuItem separator() {
    return LinuxMenuItem{};
}

LinuxMenuItem item(std::string title, WindowCommand command, std::vector<Shortcut> shortcuts) {
    return LinuxMenuItem{std::move(title), MenuCommand{command}, std::move(shortcuts)};
}

// The model's key equivalent with Ctrl for the command key.
std::vector<Shortcut> modelShortcut(const platform::MenuItem& item) {
    // A key that is empty, longer than one byte (which includes non-ASCII UTF-8 characters) or
    // punctuation gives no shortcut. The cast to unsigned char matters because isalnum() is
    // undefined for negative char values.
    if (item.key.size() != 1 || std::isalnum(static_cast<unsigned char>(item.key[0])) == 0) {
        return {};
    }
    const auto letter = static_cast<unsigned char>(item.key[0]);
    const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(letter)));
    // The keyval is the lower-case letter and the case of the model's key goes into the modifiers:
    // "q" gives Ctrl+q, "Z" gives Ctrl+Shift+z.
    std::vector<Shortcut> shortcuts{{keyval, std::isupper(letter) != 0 ? ctrlShift : ctrl}};
    if (item.action == platform::MenuAction::Reload) {
        // Pushed second, so the menu shows the Ctrl shortcut while F5 works without being shown.
        shortcuts.push_back({GDK_KEY_F5, none});
    }
    return shortcuts;
}

// Comparing whole variants checks the alternative as well as the value, so a WindowCommand with
// the same underlying number as `action` does not match.
bool holds(const LinuxMenu& menu, platform::MenuAction action) {
    return std::any_of(menu.items.begin(), menu.items.end(), [&](const LinuxMenuItem& each) {
        return each.command && *each.command == MenuCommand{action};
    });
}

// What one item's "activate" handler holds; freed with the handler.
struct ItemBinding {
    // Shared by the bindings of the whole menu bar, so the performer lasts until the last handler
    // is gone.
    std::shared_ptr<const MenuPerformer> perform;
    MenuCommand command;
};

void onItemActivate(GtkMenuItem*, gpointer data) {
    const auto* binding = static_cast<const ItemBinding*>(data);
    (*binding->perform)(binding->command);
}

} // namespace

std::vector<LinuxMenu> linuxMenus(const platform::MenuBar& model, const std::string& applicationName) {
    std::vector<LinuxMenu> menus;
    for (const platform::Menu& menu : model.menus) {
        LinuxMenu converted{menu.title.empty() ? applicationName : menu.title, {}};
        for (const platform::MenuItem& each : menu.items) {
            if (each.kind == platform::MenuItem::Kind::Separator) {
                converted.items.push_back(separator());
                continue;
            }
            // Linux desktops have no hiding of an application's windows as one.
            if (each.action == platform::MenuAction::Hide) {
                continue;
            }
            std::optional<MenuCommand> command;
            if (each.action) {
                command = *each.action;
            }
            // An item without an action keeps an empty command here, which buildMenuBar() shows as
            // a disabled entry.
            converted.items.push_back(LinuxMenuItem{each.title, command, modelShortcut(each)});
        }
        menus.push_back(std::move(converted));
    }

    // Finds a menu by an action it holds, not by its title, which may differ or be empty in the
    // model. The iterator it returns is invalid once `menus` grows.
    const auto withAction = [&](platform::MenuAction action) {
        return std::find_if(menus.begin(), menus.end(),
                            [&](const LinuxMenu& menu) { return holds(menu, action); });
    };
    // If no menu holds Quit, Print and Close Window are not added at all.
    if (auto application = withAction(platform::MenuAction::Quit); application != menus.end()) {
        auto& items = application->items;
        // Before Quit, which ends the menu.
        auto at = std::find_if(items.begin(), items.end(), [](const LinuxMenuItem& each) {
            return each.command && *each.command == MenuCommand{platform::MenuAction::Quit};
        });
        const std::vector<LinuxMenuItem> added{
            separator(),
            item("Print…", WindowCommand::Print, {{GDK_KEY_p, ctrl}}),
            item("Close Window", WindowCommand::Close, {{GDK_KEY_w, ctrl}}),
            separator(),
        };
        // Items "X, Quit" become "X, separator, Print…, Close Window, separator, Quit". `at` is
        // sure to point at Quit, since withAction() chose this menu for holding it.
        items.insert(at, added.begin(), added.end());
    }
    auto view = withAction(platform::MenuAction::Reload);
    if (view == menus.end()) {
        menus.push_back(LinuxMenu{"View", {}});
        // push_back() may have moved the menus, so the iterator is taken afresh.
        view = std::prev(menus.end());
    }
    // The first shortcut of an item is the one displayed. Zoom In also takes Ctrl+= because on
    // many layouts plus is typed with Shift on that key, and the keypad keys have keyvals of their
    // own.
    const std::vector<LinuxMenuItem> viewItems{
        separator(),
        item("Zoom In", WindowCommand::ZoomIn,
             {{GDK_KEY_plus, ctrl}, {GDK_KEY_equal, ctrl}, {GDK_KEY_KP_Add, ctrl}}),
        item("Zoom Out", WindowCommand::ZoomOut, {{GDK_KEY_minus, ctrl}, {GDK_KEY_KP_Subtract, ctrl}}),
        item("Actual Size", WindowCommand::ZoomReset, {{GDK_KEY_0, ctrl}, {GDK_KEY_KP_0, ctrl}}),
        separator(),
        item("Find…", WindowCommand::Find, {{GDK_KEY_f, ctrl}}),
        item("Find Next", WindowCommand::FindNext, {{GDK_KEY_g, ctrl}}),
        item("Find Previous", WindowCommand::FindPrevious, {{GDK_KEY_g, ctrlShift}}),
        separator(),
        item("Back", WindowCommand::Back, {{GDK_KEY_Left, alt}}),
        item("Forward", WindowCommand::Forward, {{GDK_KEY_Right, alt}}),
        separator(),
        item("Full Screen", WindowCommand::FullScreen, {{GDK_KEY_F11, none}}),
    };
    view->items.insert(view->items.end(), viewItems.begin(), viewItems.end());
    // Added after the View menu has been settled, so Help comes last even when View had to be
    // created.
    menus.push_back(LinuxMenu{"Help", {item("About " + applicationName, WindowCommand::About, {})}});
    return menus;
}

// The caller has to attach the returned accelerator group to its window, or the keys do nothing
// there; the menu items only register their shortcuts in the group.
WindowMenuBar buildMenuBar(const std::vector<LinuxMenu>& menus, MenuPerformer perform) {
    WindowMenuBar built{gtk_menu_bar_new(), GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new())};
    // One copy of the performer serves all items, however many bindings point to it.
    const auto shared = std::make_shared<const MenuPerformer>(std::move(perform));
    for (const LinuxMenu& menu : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), built.accelerators.get());
        for (const LinuxMenuItem& each : menu.items) {
            if (each.title.empty()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(each.title.c_str());
            if (each.command) {
                // GObject owns the binding from here: the destroy notifier deletes it when the
                // handler is disconnected or the item is destroyed, so nothing else may delete it.
                g_signal_connect_data(
                    entry, "activate", toGCallback(&onItemActivate), new ItemBinding{shared, *each.command},
                    [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); },
                    GConnectFlags{});
            } else {
                gtk_widget_set_sensitive(entry, FALSE);
            }
            // The shortcuts trigger the same "activate" signal as a click, so keys and menu share
            // one path. Only the first carries the visible flag; Zoom In, with three, displays
            // Ctrl++ alone.
            for (std::size_t i = 0; i < each.shortcuts.size(); ++i) {
                gtk_widget_add_accelerator(entry, "activate", built.accelerators.get(),
                                           each.shortcuts[i].keyval, each.shortcuts[i].modifiers,
                                           i == 0 ? GTK_ACCEL_VISIBLE : GtkAccelFlags{});
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(built.bar), top);
    }
    return built;
}

} // namespace vantel::gtk
