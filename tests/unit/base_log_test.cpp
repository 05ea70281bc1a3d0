/*
 * Covers how a log line is written and how its severity is judged. Written messages go through a
 * pipe, so the tests see the exact bytes that logTo sends to a descriptor. Severity is derived
 * from the text alone, by how the line begins, so rewording a message elsewhere can change its
 * level.
 */
#include "base/log.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace vantel {
namespace {

std::string readAll(int fd) {
    std::string out;
    char buffer[8192];
    ssize_t n;
    // read returns 0 once every write end of the pipe is closed and its data is used up. An error,
    // -1, ends the loop too, and what was read so far is returned.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string logged(std::string_view message) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    std::string out;
    // A reader thread drains the pipe so messages larger than its buffer go through in parts.
    std::thread reader([&] { out = readAll(ends[0]); });
    logTo(ends[1], message);
    ::close(ends[1]);
    // The write end must be closed before this join. While it is open the reader never meets end
    // of file, and the join would wait for ever.
    reader.join();
    ::close(ends[0]);
    return out;
}

TEST(Log, WritesTheMessageAndOneLineFeed) {
    EXPECT_EQ(logged("abc"), "abc\n");
    EXPECT_EQ(logged(""), "\n");
    EXPECT_EQ(logged("set this Mac's settings to https://h\u00E9"),
              "set this Mac's settings to https://h\u00E9\n");
}

TEST(Log, LongMessageArrivesWhole) {
    // Far more than a pipe usually holds, so the message can't be handed over in one go and the
    // writer has to carry on until the last byte.
    const std::string message(300000, 'm');
    EXPECT_EQ(logged(message), message + "\n");
}

struct SeverityCase : testing::NamedCase {
    std::string line;
    Severity severity;
};

class LineSeverity : public ::testing::TestWithParam<SeverityCase> {};

TEST_P(LineSeverity, ByHowTheLineBegins) {
    EXPECT_EQ(severityOf(GetParam().line), GetParam().severity);
}

// Small differences at the start decide: "the helper ended" is a warning, "the helper stopped" is
// information. With "helper: " in front, the same words that make an error drop to information,
// and so does a known phrase that appears later in the line.
INSTANTIATE_TEST_SUITE_P(
    Log, LineSeverity,
    ::testing::Values(
        SeverityCase{"HelperGoneForGood", "the helper keeps failing; not starting it again", Severity::Error},
        SeverityCase{"HelperNotStarted", "the helper didn't start: No such file or directory",
                     Severity::Error},
        SeverityCase{"HelperEndedUnasked", "the helper ended (killed by SIGKILL)", Severity::Warning},
        SeverityCase{"HelperStoppedAsAsked", "the helper stopped (exit status 0)", Severity::Info},
        SeverityCase{"UpdateFailed", "an update didn't finish: The download didn't finish.", Severity::Error},
        SeverityCase{"ConsoleNotLoaded", "console page not loaded: https://c/app: refused",
                     Severity::Warning},
        SeverityCase{"ABlockThrew", "main queue: a block failed: bad_alloc", Severity::Error},
        // The helper may write anything; its words never pass for the application's.
        SeverityCase{"HelperWordsStayInformation", "helper: the helper didn't start: x", Severity::Info},
        SeverityCase{"HelperBlockWords", "helper: main queue: a block failed", Severity::Info},
        SeverityCase{"Progress", "helper handed to the page", Severity::Info},
        SeverityCase{"BeginningMidLine", "note: could not open x", Severity::Info},
        SeverityCase{"Empty", "", Severity::Info}),
    testing::CaseName{});

} // namespace
} // namespace vantel
