#pragma once

#include "platform/bundle.hpp"

#include <gtk/gtk.h>
#include <string>

namespace vantel::gtk {

// What the About window and --version tell: from the bundle's information property list.
struct AboutInfo {
    std::string name;
    // "unknown" for a piece the bundle does not give.
    std::string version;
    std::string build;
    std::string commit;
};

AboutInfo aboutInfo(const platform::Bundle& bundle);

// "<name> <version>", then "build <build>" and "commit <commit>", one a line.
std::string versionText(const AboutInfo& info);

// Shows the About window over `parent` (or none); it closes with its own button.
void showAboutWindow(GtkWindow* parent, const AboutInfo& info, GdkPixbuf* logo);

} // namespace vantel::gtk
