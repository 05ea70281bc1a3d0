// glibc's form; macOS names only the calling thread (pthread_setname_np(name)) and takes its own
// file here.
#include "platform/posix/thread_name.hpp"

#include <pthread.h>
#include <string>

namespace vantel {

void nameThisThread(const char* name) {
    // Longer names are refused, not cut.
    const std::string kept = std::string(name).substr(0, 15);
    pthread_setname_np(pthread_self(), kept.c_str());
}

} // namespace vantel
