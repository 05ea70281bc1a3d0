/*
 * Builds a desktop notification and sends it through the process's default application, once that
 * is registered.
 */
#include "platform/gtk/desktop/notifications.hpp"

#include "platform/gtk/glib/glib_ptr.hpp"

#include <gio/gio.h>

namespace vantel::gtk {

void sendNotification(const std::string& id, const std::string& title, const std::string& body,
                      const std::vector<NotificationButton>& buttons) {
    GApplication* application = g_application_get_default();
    if (application == nullptr || !g_application_get_is_registered(application)) {
        return;
    }
    const auto notification = GObjectPtr<GNotification>::adopt(g_notification_new(title.c_str()));
    g_notification_set_body(notification.get(), body.c_str());
    for (const auto& button : buttons) {
        // An action "open" is sent as "app.open", so callers leave the prefix out. The new variant
        // is floating and the notification takes it over.
        g_notification_add_button_with_target_value(notification.get(), button.label.c_str(),
                                                    ("app." + button.action).c_str(),
                                                    g_variant_new_uint32(button.target));
    }
    // Sending again under the same id replaces the earlier notification.
    g_application_send_notification(application, id.c_str(), notification.get());
}

} // namespace vantel::gtk
