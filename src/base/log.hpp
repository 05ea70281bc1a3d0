#pragma once

#include <string_view>

namespace vantel {

// Writes the message and one line feed to standard error in a single write(2), so lines from
// several threads never interleave, then hands the message to the installed sink, if any.
// Never fails in a way the caller sees.
void log(std::string_view message);

// The same, to any descriptor (tests use a pipe). The sink is not called.
void logTo(int fd, std::string_view message);

// A second destination for every line of log(), given the message without its line feed. It
// may be called from any thread and must not call log() itself.
using LogSink = void (*)(std::string_view message);
// Installs `sink` (nullptr removes it). Meant for start-up, before other threads log.
void setLogSink(LogSink sink);

} // namespace vantel
