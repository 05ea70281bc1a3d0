#include "platform/gtk/desktop/quit_signals.hpp"

#include "base/log.hpp"

#include <csignal>
#include <exception>
#include <glib-unix.h>
#include <string>

namespace vantel::gtk {

QuitSignals::QuitSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    // GLib's handler only wakes the main loop; the callback runs there, so it may do anything.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sources_.push_back(g_unix_signal_add(
            number,
            [](gpointer self) -> gboolean {
                try {
                    static_cast<QuitSignals*>(self)->onSignal_();
                } catch (const std::exception& error) {
                    log(std::string("application: quitting on a signal failed: ") + error.what());
                }
                return G_SOURCE_CONTINUE;
            },
            this));
    }
}

QuitSignals::~QuitSignals() {
    for (guint source : sources_) {
        g_source_remove(source);
    }
}

} // namespace vantel::gtk
