#include "platform/gtk/desktop/journal_log.hpp"

#include "base/log.hpp"

#include <glib.h>
#include <unistd.h>

namespace vantel::gtk {

void writeToJournal(std::string_view message) {
    const GLogField fields[] = {
        {"MESSAGE", message.data(), static_cast<gssize>(message.size())},
        {"SYSLOG_IDENTIFIER", "hx-vantel", -1},
        // Informational: the writer passes only the fields it is given.
        {"PRIORITY", "6", -1},
    };
    // The journald writer alone: the line is already on standard error. Without a journal
    // (no socket) the record is dropped.
    g_log_writer_journald(G_LOG_LEVEL_INFO, fields, G_N_ELEMENTS(fields), nullptr);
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
