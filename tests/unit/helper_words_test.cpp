#include "case_name.hpp"
#include "helper/helper_words.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace vantel {
namespace {

using platform::ExitStatus;

struct EndCase : testing::NamedCase {
    ExitStatus status;
    std::string words;
};

class HelperEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(HelperEnd, InWords) {
    EXPECT_EQ(endWords(GetParam().status), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    HelperWords, HelperEnd,
    ::testing::Values(EndCase{"CommandNotFound",
                              {ExitStatus::Kind::Exited, 127},
                              "python3 was not found on the login shell's PATH"},
                      EndCase{"CommandNotRunnable",
                              {ExitStatus::Kind::Exited, 126},
                              "python3 was found on the login shell's PATH but could not be run"},
                      EndCase{"Success", {ExitStatus::Kind::Exited, 0}, "exit status 0"},
                      EndCase{"OtherStatus", {ExitStatus::Kind::Exited, 2}, "exit status 2"},
                      // A signal's number as a status is only a status: 128 + 9 is not a kill.
                      EndCase{"StatusOfAKilledChild", {ExitStatus::Kind::Exited, 137}, "exit status 137"},
                      EndCase{"Kill", {ExitStatus::Kind::Signalled, SIGKILL}, "killed by SIGKILL"},
                      EndCase{"Terminate", {ExitStatus::Kind::Signalled, SIGTERM}, "ended by SIGTERM"},
                      EndCase{"Segfault",
                              {ExitStatus::Kind::Signalled, SIGSEGV},
                              "crashed with SIGSEGV, a bad memory access"},
                      EndCase{"Abort", {ExitStatus::Kind::Signalled, SIGABRT}, "aborted with SIGABRT"},
                      EndCase{"Hangup", {ExitStatus::Kind::Signalled, SIGHUP}, "ended by SIGHUP"},
                      EndCase{"UnnamedSignal", {ExitStatus::Kind::Signalled, 63}, "ended by signal 63"}),
    testing::CaseName{});

struct ErrorLinesCase : testing::NamedCase {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

class HelperErrorLines : public ::testing::TestWithParam<ErrorLinesCase> {};

TEST_P(HelperErrorLines, FitForTheLog) {
    ErrorLineReader reader;
    std::vector<std::string> lines;
    for (const auto& chunk : GetParam().chunks) {
        auto read = reader.read(chunk);
        EXPECT_EQ(read.dropped, 0u);
        lines.insert(lines.end(), read.lines.begin(), read.lines.end());
    }
    EXPECT_EQ(lines, GetParam().lines);
}

const std::string longest(ErrorLineReader::maxLength, 'x');

INSTANTIATE_TEST_SUITE_P(
    HelperWords, HelperErrorLines,
    ::testing::Values(
        ErrorLinesCase{"WholeLines", {"a\nb\n"}, {"a", "b"}},
        ErrorLinesCase{
            "SplitOverReads", {"exec: pyt", "hon3: not", " found\n"}, {"exec: python3: not found"}},
        ErrorLinesCase{"UnfinishedLineWaits", {"no end yet"}, {}},
        ErrorLinesCase{"TheEndCompletesALastLine", {"last words", ""}, {"last words"}},
        ErrorLinesCase{"TheEndAfterWholeLinesAddsNothing", {"a\n", ""}, {"a"}},
        ErrorLinesCase{"CarriageReturnDropped", {"dos\r\n"}, {"dos"}},
        ErrorLinesCase{"BlankLinesDropped", {"\n \t\n\r\nx\n"}, {"x"}},
        ErrorLinesCase{"InvalidUtf8Replaced", {"caf\xc3 \xff\n"}, {"caf\uFFFD \uFFFD"}},
        ErrorLinesCase{"Utf8SplitOverReads", {"caf\xc3", "\xa9\n"}, {"caf\u00e9"}},
        // A helper must not move the terminal's cursor or colour the log.
        ErrorLinesCase{"ControlCharactersReplaced", {"\x1b[31mred\x07\tok\n"}, {"?[31mred?\tok"}},
        ErrorLinesCase{"LongestLineWhole", {longest + "\n"}, {longest}},
        ErrorLinesCase{
            "LongerLineCutOnceToItsEnd", {longest + "yz", "more\nnext\n"}, {longest + "\u2026", "next"}},
        // Cut on a character boundary: no half of "é" before the mark.
        ErrorLinesCase{"CutKeepsCharactersWhole",
                       {std::string(ErrorLineReader::maxLength - 1, 'x') + "\u00e9\u00e9\n"},
                       {std::string(ErrorLineReader::maxLength - 1, 'x') + "\u2026"}}),
    testing::CaseName{});

TEST(HelperWords, OfOneReadOnlyFiftyLinesAreKeptTheRestCounted) {
    ErrorLineReader reader;
    std::string flood;
    for (int line = 0; line < 70; ++line) {
        flood += "l\n";
    }
    const auto read = reader.read(flood);
    EXPECT_EQ(read.lines.size(), ErrorLineReader::maxLinesPerRead);
    EXPECT_EQ(read.dropped, 20u);
    EXPECT_EQ(reader.read("next\n").lines, std::vector<std::string>{"next"});
}

} // namespace
} // namespace vantel
