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

// The port lines of complete output lines, in order; a line that is not valid UTF-8 gives nothing.
// A line counts when it contains "#port=" and its last "#" piece holds "&"-separated name=value
// pairs with a port of ASCII digits from 1 to 65535 without a leading zero and a token of 1 to
// 512 ASCII letters, digits, "-", "_", "." and "~". Those characters go into a script's string
// literal unescaped.
std::vector<PortReport> portReports(const Bytes& text);

// Reads the helper's standard output as it arrives: a line split over several reads counts once,
// whole. An unfinished line is kept up to `maxLine` bytes; a longer one is dropped up to its end.
class PortLineReader {
public:
    static constexpr std::size_t maxLine = 4096;

    // The port lines completed by `chunk`.
    std::vector<PortReport> read(const Bytes& chunk);

private:
    std::string pending_;
    bool overlong_ = false;
};

} // namespace vantel
