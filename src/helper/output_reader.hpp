#pragma once

#include "base/bytes.hpp"

#include <string>
#include <vector>

namespace vantel {

// One port line of the helper: where it listens and the token a client must present.
struct PortReport {
    std::string port;
    std::string token;
    bool operator==(const PortReport&) const = default;
};

// The port lines of one chunk of the helper's standard output, in order. Each chunk is judged by
// itself: a chunk that is not valid UTF-8 gives nothing, and a line split over two chunks is lost.
// A line counts when it contains "#port=" and its last "#" piece holds "&"-separated name=value
// pairs with a port of numbers and a token of letters, numbers, "-" and "_".
std::vector<PortReport> portReports(const Bytes& chunk);

} // namespace vantel
