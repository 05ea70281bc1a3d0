#include "platform/gtk/desktop/journal_log.hpp"

#include "base/log.hpp"

#include <glib.h>
#include <unistd.h>

namespace vantel::gtk {

namespace {

// Syslog's numbers, which the journal's PRIORITY field takes, and GLib's level of the same
// weight. The writer passes on only the fields it is given, so PRIORITY is set here.
struct JournalPriority {
    const char* priority;
    GLogLevelFlags level;
};

JournalPriority priorityOf(Severity severity) {
    switch (severity) {
    case Severity::Error:
        return {"3", G_LOG_LEVEL_CRITICAL};
    case Severity::Warning:
        return {"4", G_LOG_LEVEL_WARNING};
    case Severity::Info:
        break;
    }
    return {"6", G_LOG_LEVEL_INFO};
}

} // namespace

void writeToJournal(std::string_view message) {
    const JournalPriority priority = priorityOf(severityOf(message));
    const GLogField fields[] = {
        {"MESSAGE", message.data(), static_cast<gssize>(message.size())},
        {"SYSLOG_IDENTIFIER", "hx-vantel", -1},
        {"PRIORITY", priority.priority, -1},
    };
    // The journald writer alone: the line is already on standard error. Without a journal
    // (no socket) the record is dropped.
    g_log_writer_journald(priority.level, fields, G_N_ELEMENTS(fields), nullptr);
}

JournalLog installJournalLog(int errorStream) {
    if (::isatty(errorStream) != 0) {
        setLogSink(nullptr);
        return JournalLog::NotInstalled;
    }
    setLogSink(&writeToJournal);
    return JournalLog::Installed;
}

} // namespace vantel::gtk
