#pragma once

#include <glib.h>
#include <string>
#include <vector>

namespace vantel::gtk {

// A button of a desktop notification: activates the application's action `action` (an "app."
// action taking a number) with `target`.
struct NotificationButton {
    std::string label;
    std::string action;
    guint32 target = 0;
};

// Posts a desktop notification through the running application (GNotification: the desktop's
// notification service or portal). Does nothing before the application is registered.
void sendNotification(const std::string& id, const std::string& title, const std::string& body,
                      const std::vector<NotificationButton>& buttons = {});

} // namespace vantel::gtk
