#pragma once

#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace vantel::gtk {

// Whether the web views offer the engine's developer tools (Inspect Element): a debug build does,
// and the environment variable VANTEL_DEVELOPER_TOOLS (given as `setting`) overrides the build,
// "1" turning them on and "0" off.
enum class BuildKind { Debug, Release };
bool developerToolsWanted(const char* setting, BuildKind build);
// The same for this process: its build and its environment.
bool developerToolsWanted();

// What a context menu was opened on, as far as its items go.
enum class LinkKind {
    None,
    // A link the page's own host serves, or one without a host.
    Own,
    // A link to another host: it can only go to the user's browser.
    Foreign,
};

// `linkUri`'s kind on a page at `pageUri`; None without a link. Hosts compare without case.
LinkKind linkKind(const char* linkUri, const char* pageUri);

// One item of the menu the view shows: an item of the engine's menu, by its position there, or
// one of ours in its place.
struct ContextMenuEntry {
    enum class Kind { Engine, OpenInBrowser, CopyLinkAddress };
    Kind kind = Kind::Engine;
    std::size_t engineIndex = 0;
    bool operator==(const ContextMenuEntry&) const = default;
};

// The view's menu from the engine's items, in order: items that would open a new window or save
// what was clicked are dropped (they lead nowhere here); a foreign link's "Open Link" becomes
// "Open Link in Browser"; copying a link is "Copy Link Address"; Inspect Element stays only with
// `developerTools`. Separators (NO_ACTION) stay only between items.
std::vector<ContextMenuEntry> contextMenuEntries(const std::vector<WebKitContextMenuAction>& engine,
                                                 LinkKind link, bool developerTools);

} // namespace vantel::gtk
