#pragma once

#include <string_view>

namespace vantel {

// Writes the message and one line feed to standard error in a single write(2), so lines from
// several threads never interleave, then hands the message to the installed sink, if any.
// Never fails in a way the caller sees.
void log(std::string_view message);

// Inside a catch block: logs "<context>: <what the exception says>" ("an unknown failure" for
// one that is not a std::exception), for the places where a failure ends in a fallback.
void logCaught(std::string_view context);

// The same, to any descriptor (tests use a pipe). The sink is not called.
void logTo(int fd, std::string_view message);

// How much a line matters to whoever reads the system's log.
enum class Severity { Error, Warning, Info };

// The severity of one of the application's own lines, judged by how it begins: something the
// user will miss (the helper gone for good, a failed operation) is an error, a failure that is
// retried or worked around is a warning, everything else, the helper's own lines included, is
// information. Standard error shows no severity; the journal files each line under it.
Severity severityOf(std::string_view message);

// A second destination for every line of log(), given the message without its line feed. It
// may be called from any thread and must not call log() itself.
using LogSink = void (*)(std::string_view message);
// Installs `sink` (nullptr removes it). Meant for start-up, before other threads log.
void setLogSink(LogSink sink);

} // namespace vantel
