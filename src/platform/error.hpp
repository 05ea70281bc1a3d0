#pragma once

#include <string>

namespace vantel::platform {

// A failure reported by the platform, in the user's words: the one error type every platform
// interface reports (URL session, processes).
struct Error {
    enum class Kind { Failed, Cancelled };
    std::string localizedDescription;
    Kind kind = Kind::Failed;
    bool cancelled() const { return kind == Kind::Cancelled; }
};

} // namespace vantel::platform
