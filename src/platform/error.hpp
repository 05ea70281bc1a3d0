#pragma once

#include <string>

namespace vantel::platform {

// A failure reported by the platform, in the user's words: the one error type every platform
// interface reports (URL session, processes).
struct Error {
    // Failed: anything not named below (no connection, a reset, a body cut short).
    // NotSaved: a download's body could not be written to its file.
    enum class Kind { Failed, Cancelled, TimedOut, Redirected, TooLarge, NotSaved };
    std::string localizedDescription;
    Kind kind = Kind::Failed;
    bool cancelled() const { return kind == Kind::Cancelled; }
};

} // namespace vantel::platform
