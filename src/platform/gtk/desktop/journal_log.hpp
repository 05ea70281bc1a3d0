#pragma once

#include <string_view>

namespace vantel::gtk {

enum class JournalLog { Installed, NotInstalled };

// When `errorStream` is not a terminal (a desktop launch, a service), every line of log() also
// goes to the systemd journal under the identifier "hx-vantel", its text unchanged, with the
// priority of its severity (errors 3, warnings 4, the rest 6). On a
// terminal the lines stay on standard error only.
JournalLog installJournalLog(int errorStream);

// Sends one message to the journal as a record of its own, with the priority of its severity.
void writeToJournal(std::string_view message);

} // namespace vantel::gtk
