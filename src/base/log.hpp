#pragma once

#include <string_view>

namespace vantel {

// Writes the message and one line feed to standard error in a single write(2), so lines from
// several threads never interleave. Never fails in a way the caller sees.
void log(std::string_view message);

// The same, to any descriptor (tests use a pipe).
void logTo(int fd, std::string_view message);

} // namespace vantel
