/*
 * Decides what a web view's context menu shows, working on action codes and addresses alone and
 * touching no widget. linkKind sorts the clicked link by comparing its host with the page's, and
 * contextMenuEntries uses that kind and the developer tools setting to turn the engine's item list
 * into the list to show. Kept engine items are named by their index, so the result is meaningful
 * only beside the same `engine` vector.
 */
#include "platform/gtk/web/context_menu.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

#include <cstdlib>
#include <string_view>

namespace vantel::gtk {

namespace {

// Items that lead nowhere in this window: the engine opens no window of its own for a link,
// an image, a frame or a medium here, and saves nothing it is asked to from its menu.
bool leadsNowhere(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        return true;
    default:
        return false;
    }
}

// A null or unparsable address and one with a missing or empty host all give nullopt, so callers
// have a single case for "no host".
std::optional<std::string> hostOf(const char* uri) {
    if (uri == nullptr) {
        return std::nullopt;
    }
    const auto url = Url::parseEncoding(uri);
    if (!url || !url->host() || url->host()->empty()) {
        return std::nullopt;
    }
    return text::lower(*url->host());
}

} // namespace

bool developerToolsWanted(const char* setting, BuildKind build) {
    const std::string_view value = setting != nullptr ? setting : "";
    if (value == "1") {
        return true;
    }
    if (value == "0") {
        return false;
    }
    // An unset variable and values other than "1" and "0", such as "true", leave the choice to the
    // build.
    return build == BuildKind::Debug;
}

bool developerToolsWanted() {
#ifdef NDEBUG
    constexpr BuildKind build = BuildKind::Release;
#else
    constexpr BuildKind build = BuildKind::Debug;
#endif
    return developerToolsWanted(std::getenv("VANTEL_DEVELOPER_TOOLS"), build);
}

LinkKind linkKind(const char* linkUri, const char* pageUri) {
    if (linkUri == nullptr || *linkUri == '\0') {
        return LinkKind::None;
    }
    const auto link = hostOf(linkUri);
    if (!link) {
        return LinkKind::Own;
    }
    // A page without a host gives nullopt here, which never equals the link's host, so links with
    // a host are Foreign on it.
    return link == hostOf(pageUri) ? LinkKind::Own : LinkKind::Foreign;
}

std::vector<ContextMenuEntry> contextMenuEntries(const std::vector<WebKitContextMenuAction>& engine,
                                                 LinkKind link, bool developerTools) {
    using Kind = ContextMenuEntry::Kind;
    std::vector<ContextMenuEntry> entries;
    for (std::size_t index = 0; index < engine.size(); ++index) {
        const WebKitContextMenuAction action = engine[index];
        if (leadsNowhere(action) ||
            (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT && !developerTools)) {
            continue;
        }
        if (action == WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK && link == LinkKind::Foreign) {
            entries.push_back({Kind::OpenInBrowser, 0});
            continue;
        }
        if (action == WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD) {
            entries.push_back({Kind::CopyLinkAddress, 0});
            continue;
        }
        const bool separator = action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
        // Dropping items can leave a separator first or next to another one. The kind is tested
        // before the index because our own entries carry index 0, which says nothing about them.
        // With separator, Copy Link, separator, Download Image, separator, just Copy Link Address
        // and the second separator get in, and the loop below removes the latter.
        if (separator && (entries.empty() || (entries.back().kind == Kind::Engine &&
                                              engine[entries.back().engineIndex] == action))) {
            continue;
        }
        entries.push_back({Kind::Engine, index});
    }
    while (!entries.empty() && entries.back().kind == Kind::Engine &&
           engine[entries.back().engineIndex] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) {
        entries.pop_back();
    }
    return entries;
}

} // namespace vantel::gtk
