#pragma once

// What the extension's parts share: its log line and the clearing of script exceptions.

#include <glib.h>
#include <jsc/jsc.h>
#include <string>

namespace vantel::gtk::webext {

inline void logLine(const std::string& line) {
    g_printerr("%s\n", line.c_str());
}

// Clears a pending exception of `context`, logging it under `what`.
inline void clearException(JSCContext* context, const char* what) {
    if (JSCException* exception = jsc_context_get_exception(context); exception != nullptr) {
        logLine(std::string("web extension: ") + what + ": " + jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
}

} // namespace vantel::gtk::webext
