#pragma once

#include "base/bytes.hpp"
#include "platform/process.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vantel {

// How a helper ended, in words for the log and the console window: the login shell's statuses
// for a command it could not find or run, signals by name, any other status as its number.
std::string endWords(const platform::ExitStatus& status);

// Reads the helper's standard error as it arrives and gives the lines fit for the log: each
// complete line with invalid UTF-8 and control characters replaced, a carriage return before
// its line feed dropped, cut to `maxLength` bytes (marked with "…"); blank lines are dropped.
// Of one read at most `maxLinesPerRead` lines are kept, the rest only counted.
class ErrorLineReader {
public:
    static constexpr std::size_t maxLength = 500;
    static constexpr std::size_t maxLinesPerRead = 50;

    struct Lines {
        std::vector<std::string> lines;
        std::size_t dropped = 0;
    };
    // The lines completed by `chunk`; an empty chunk is the end of the output, which completes
    // a last line that has no line feed.
    Lines read(const Bytes& chunk);

private:
    void finish(Lines& into);
    std::string pending_;
    // The line being read has been given, cut; its rest is skipped up to its end.
    bool cut_ = false;
};

} // namespace vantel
