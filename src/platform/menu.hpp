#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantel::platform {

// What a menu item does. ChooseAgain is answered by the application object; the others are
// standard actions the platform carries out itself (the focused web view for editing and
// reloading, the application for hiding and quitting).
enum class MenuAction { ChooseAgain, Hide, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Reload };

struct MenuItem {
    enum class Kind { Action, Separator };

    Kind kind = Kind::Action;
    std::string title;
    std::optional<MenuAction> action;
    // The key equivalent typed with the command key (Ctrl on Linux); an upper-case letter adds Shift.
    std::string key;

    static MenuItem separator() { return MenuItem{Kind::Separator, {}, std::nullopt, {}}; }
    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    // Empty for the application menu, whose title the system supplies.
    std::string title;
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
};

// The menu bar: its top-level menus, left to right.
struct MenuBar {
    std::vector<Menu> menus;
    bool operator==(const MenuBar&) const = default;
};

} // namespace vantel::platform
