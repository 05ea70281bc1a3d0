#pragma once

#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/menu.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantel::gtk {

// What the Linux menus add to the application's menu model; each acts on the window whose menu
// or key chose it.
enum class WindowCommand {
    Print,
    Close,
    ZoomIn,
    ZoomOut,
    ZoomReset,
    Find,
    FindNext,
    FindPrevious,
    Back,
    Forward,
    FullScreen,
    About,
};

using MenuCommand = std::variant<platform::MenuAction, WindowCommand>;

struct Shortcut {
    guint keyval = 0;
    GdkModifierType modifiers{};
};

struct LinuxMenuItem {
    // No title: a separator.
    std::string title;
    std::optional<MenuCommand> command;
    // The first is shown in the menu; the others are the same command on other keys.
    std::vector<Shortcut> shortcuts;
};

struct LinuxMenu {
    std::string title;
    std::vector<LinuxMenuItem> items;
};

// The model's menus as a Linux desktop shows them: the command key is Ctrl (an upper-case
// letter adds Shift), "Hide" is left out (the desktop has no hiding of applications; Ctrl+H is
// the page's), and the commands users of a web-app shell expect are added: print and close
// window in the application menu, zoom, find, history and full screen in the View menu, and a
// Help menu with the About window. `applicationName` titles the application menu and About.
std::vector<LinuxMenu> linuxMenus(const platform::MenuBar& model, const std::string& applicationName);

// A menu bar made for one window, with the key accelerators of its items.
struct WindowMenuBar {
    // A floating widget until the window packs it.
    GtkWidget* bar = nullptr;
    GObjectPtr<GtkAccelGroup> accelerators;
};

using MenuPerformer = std::function<void(const MenuCommand&)>;

// Builds a window's menu bar. Activating an item, by the menu or its key, calls `perform` with
// the item's command; items without one are shown disabled.
WindowMenuBar buildMenuBar(const std::vector<LinuxMenu>& menus, MenuPerformer perform);

} // namespace vantel::gtk
