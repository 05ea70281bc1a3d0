#include "app/app.hpp"
#include "base/text.hpp"

namespace vantel {

namespace {

// The origin as "scheme://host[:port]" with the scheme's default port left out, as the engine
// reports a frame's origin.
bool isDoorOrigin(const Url& door, const platform::SecurityOrigin& origin) {
    if (!door.scheme() || !door.host() || origin.host.empty()) {
        return false;
    }
    const std::string scheme = text::lower(*door.scheme());
    int port = door.port().value_or(0);
    if ((scheme == "https" && port == 443) || (scheme == "http" && port == 80)) {
        port = 0;
    }
    return text::lower(origin.protocol) == scheme && text::lower(origin.host) == text::lower(*door.host()) &&
           origin.port == port;
}

std::string_view nameOf(platform::Permission permission) {
    switch (permission) {
    case platform::Permission::Notifications:
        return "notifications";
    case platform::Permission::Clipboard:
        return "the clipboard";
    case platform::Permission::Media:
        return "the camera or microphone";
    case platform::Permission::Geolocation:
        return "the location";
    case platform::Permission::Other:
        break;
    }
    return "a permission";
}

} // namespace

platform::PermissionAnswer App::decidePermission(platform::WebView&, platform::Permission permission,
                                                 const platform::SecurityOrigin& origin) {
    // The console may show desktop notifications; nothing else (camera, microphone, location,
    // reading the clipboard) is given to any page.
    const bool allowed =
        permission == platform::Permission::Notifications && isDoorOrigin(config_.door, origin);
    const std::string who =
        origin.host.empty() ? std::string("a page") : origin.protocol + "://" + origin.host;
    log_(std::string(allowed ? "allowed " : "denied ") + std::string(nameOf(permission)) + " to " + who);
    return allowed ? platform::PermissionAnswer::Allow : platform::PermissionAnswer::Deny;
}

} // namespace vantel
