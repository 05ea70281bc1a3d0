// Entry point of the web-process extension: WebKit loads this module into every web process
// and calls the function below once, with the UI process's start-up data.

#include "platform/gtk/webext/channel_extension.hpp"
#include "platform/gtk/webext/messages.hpp"

#include <exception>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* userData) {
    try {
        auto data = vantel::gtk::messages::decodeInitData(const_cast<GVariant*>(userData));
        if (!data) {
            g_printerr("web extension: no channel names in the start-up data\n");
            data.emplace();
        }
        // Lives as long as the web process.
        static vantel::gtk::webext::ChannelExtension state(extension, std::move(*data));
    } catch (const std::exception& error) {
        g_printerr("web extension: not started: %s\n", error.what());
    }
}
