#pragma once

namespace vantel {

// Names the calling thread as debuggers, top and /proc/<pid>/task/<tid>/comm show it. The system
// keeps 15 bytes of it; names here are shorter.
void nameThisThread(const char* name);

} // namespace vantel
