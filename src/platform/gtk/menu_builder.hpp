#pragma once

#include "platform/gtk/glib_ptr.hpp"
#include "platform/menu.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <string>

namespace vantel::gtk {

// A menu bar made for one window, with the key accelerators of its items.
struct WindowMenuBar {
    // A floating widget until the window packs it.
    GtkWidget* bar = nullptr;
    GObjectPtr<GtkAccelGroup> accelerators;
};

using MenuPerformer = std::function<void(platform::MenuAction)>;

// Builds a window's menu bar from the model. Activating an item calls `perform` with the item's
// action; items without one are shown disabled. `applicationName` titles the untitled
// application menu. Key equivalents become Ctrl accelerators; an upper-case letter adds Shift.
WindowMenuBar buildMenuBar(const platform::MenuBar& model, const std::string& applicationName,
                           MenuPerformer perform);

} // namespace vantel::gtk
