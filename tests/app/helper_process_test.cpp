/*
 * Drives the helper process through the fake launcher: how it is launched, how its output turns
 * into hand-overs to the page, how its end leads to a restart or to giving up, and how its error
 * output is logged. Output and exits are fed by launch index, where 0 is the helper of start-up
 * and each further launch attempt adds one. Their effects show only after the main queue is
 * drained or the fake clock advanced, so the tests feed, run the queue, then look at the page, the
 * log and the window's bar.
 */
#include "app_fixture.hpp"
#include "case_name.hpp"
#include "relay/page_scripts.hpp"

namespace vantel::testing {
namespace {

namespace fs = std::filesystem;

class HelperTest : public AppTest {
protected:
    // Launching has finished and the first page is loading; the helper has been launched once.
    void SetUp() override {
        launch();
        fake.engine.dataStore.completeRemovals();
        // Launch 0 is used by index throughout, so a start-up with another number of launches
        // stops the test here.
        ASSERT_EQ(fake.launcher.launches.size(), 1u);
        lines.clear();
    }

    // The helper's output as its reader thread reports it, then the main queue runs.
    void output(const Bytes& chunk) {
        // Speaks for the start-up helper only; tests with a second helper call the fake launcher
        // with its index.
        fake.launcher.output(0, chunk);
        fake.queue.drain();
    }

    // The hand-overs seen by the page, as the scripts evaluated in the main frame.
    std::vector<std::string> handOvers() { return web().mainFrameScripts(); }
    std::string handOverOf(const std::string& port, const std::string& token) {
        return handOverScript(config().door, port, token);
    }
};

TEST_F(HelperTest, LaunchesThePythonScriptThroughTheLoginShell) {
    const auto& request = fake.launcher.launches[0].request;
    EXPECT_EQ(request.executable, fs::path("/bin/zsh"));
    const Config expected = config();
    // After -c and the command, the shell takes the next argument as $0 and the one after as $1.
    // The paths are thus never parsed as shell text, and the space in "HX Vantel.app" survives.
    // exec puts python3 in the shell's place, so a signal to the launched process reaches the
    // helper itself.
    EXPECT_EQ(request.arguments, (std::vector<std::string>{"-l", "-c", R"(exec python3 "$0" --settings "$1")",
                                                           (expected.helperDir / "vantel_helper.py").string(),
                                                           expected.settingsFile.string()}));
    EXPECT_EQ(request.arguments[2].size(), 33u);
    EXPECT_TRUE(request.onOutput) << "attached before the launch";
}

TEST_F(HelperTest, EnvironmentIsTheApplicationsOwnPlusThreeEntries) {
    fake.launcher.environmentValue = {
        {"HOME", "/home/user"}, {"VANTEL_APP_NAME", "inherited"}, {"PYTHONDONTWRITEBYTECODE", "0"}};
    fake.launcher.pid = 31337;
    // The start-up launch was made before these values were set, so a second one is needed to see
    // them. HOME passes through, while the inherited name and the "0" are overwritten.
    app->startHelper();
    ASSERT_EQ(fake.launcher.launches.size(), 2u);
    EXPECT_EQ(fake.launcher.launches[1].request.environment,
              (platform::Environment{{"HOME", "/home/user"},
                                     {"VANTEL_APP_PID", "31337"},
                                     {"VANTEL_APP_NAME", "HX Vantel"},
                                     {"PYTHONDONTWRITEBYTECODE", "1"}}));
}

TEST_F(HelperTest, LaunchOutcomesAreLoggedAndOnlyASuccessReplacesTheHelper) {
    // The launch at start-up succeeded.
    const auto first = fake.launcher.launches[0].process;
    // Held here so that its terminations can still be counted after the application has let go of
    // it.
    ASSERT_TRUE(first);

    fake.launcher.launchError = platform::Error{"No such file or directory"};
    app->startHelper();
    EXPECT_EQ(lines, std::vector<std::string>{"the helper didn't start: No such file or directory"});

    // The helper still held is the first one: stopping reaches it.
    app->stopHelper();
    EXPECT_EQ(first->terminations, 1);

    // A later attempt launches afresh.
    fake.launcher.launchError.reset();
    lines.clear();
    app->startHelper();
    EXPECT_EQ(lines, std::vector<std::string>{"helper started"});
    // The failed attempt is recorded too: start-up, the failure and this success make three, so
    // the new helper has index 2.
    ASSERT_EQ(fake.launcher.launches.size(), 3u);
    app->stopHelper();
    EXPECT_EQ(fake.launcher.launches[2].process->terminations, 1);
    // Still one: the second stop reaches only the helper now held.
    EXPECT_EQ(first->terminations, 1);
}

// T: a valid token, with a letter, a digit, "-" and "_".
const std::string T = "Zq9-_x";

struct PortLineCase : NamedCase {
    std::string line;
    // Port and token handed over, or none when the line is ignored.
    std::optional<std::pair<std::string, std::string>> handedOver;
};

class PortLine : public HelperTest, public ::testing::WithParamInterface<PortLineCase> {};

TEST_P(PortLine, HandOver) {
    // The line feed matters: a report counts only once its line is complete.
    output(GetParam().line + "\n");
    if (const auto& expected = GetParam().handedOver) {
        EXPECT_EQ(handOvers(), std::vector<std::string>{handOverOf(expected->first, expected->second)});
    } else {
        EXPECT_TRUE(handOvers().empty());
        // An ignored line leaves no trace in the log either.
        EXPECT_TRUE(lines.empty());
    }
}

using Pair = std::pair<std::string, std::string>;

// A line needs "#port=" in it; the text after its last "#" is split at "&", and each piece into
// name and value. In "#port=1&=port=7" the second piece loses its leading "=", reads as port=7
// and, coming later, wins over 1. In "#port=1&token=...#more" the last piece is "more", which
// holds no port. "token=ab=cd" gives the value "ab=cd", refused for its "="; cut at the second "="
// it would have passed as "ab".
INSTANTIATE_TEST_SUITE_P(
    HelperOutput, PortLine,
    ::testing::Values(
        PortLineCase{"Plain", "#port=8123&token=" + T, Pair{"8123", T}},
        PortLineCase{"TextBefore", "listening #port=8123&token=" + T, Pair{"8123", T}},
        PortLineCase{"LastHashPieceCounts", "x#y#port=1&token=" + T, Pair{"1", T}},
        PortLineCase{"LaterPortWins", "#port=1&port=2&token=" + T, Pair{"2", T}},
        PortLineCase{"LeadingEqualsIgnored", "#port=1&=port=7&token=" + T, Pair{"7", T}},
        PortLineCase{"OtherNamesAndEmptyPiecesIgnored", "#port=5&&mode=x&=&token=" + T + "&", Pair{"5", T}},
        PortLineCase{"TokenFirstWithoutHashPort", "#token=" + T + "&port=8123", std::nullopt},
        PortLineCase{"PortAlone", "#port=8123", std::nullopt},
        PortLineCase{"EmptyPort", "#port=&token=" + T, std::nullopt},
        PortLineCase{"PortWithALetter", "#port=81a3&token=" + T, std::nullopt},
        PortLineCase{"ValueKeepsLaterEquals", "#port=8123&token=ab=cd", std::nullopt},
        PortLineCase{"HashAfterTheReport", "#port=1&token=" + T + "#more", std::nullopt},
        PortLineCase{"CarriageReturnBeforeLineFeed", "#port=8123&token=" + T + "\r", std::nullopt},
        PortLineCase{"PortCaseMatters", "#Port=8123&token=" + T, std::nullopt},
        PortLineCase{"SpaceInTheToken", "#port=8123&token=ab cd", std::nullopt}),
    CaseName{});

// Port and token go into a script unescaped: only ASCII of a fixed set passes, whatever letters
// or digits other scripts have.
struct ValueCase : NamedCase {
    std::string value;
    // Whether the line leads to a hand-over; one bad value drops the whole report.
    bool accepted;
};

// Both rules vary one value and keep the other valid, so that a refusal can only come from the
// value under test.
class PortRule : public HelperTest, public ::testing::WithParamInterface<ValueCase> {};
class TokenRule : public HelperTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PortRule, AsciiDigitsOneTo65535WithoutLeadingZero) {
    output("#port=" + GetParam().value + "&token=" + T + "\n");
    EXPECT_EQ(handOvers().size(), GetParam().accepted ? 1u : 0u);
}

TEST_P(TokenRule, AsciiLettersDigitsAndFourMarksUpTo512) {
    output("#port=8123&token=" + GetParam().value + "\n");
    EXPECT_EQ(handOvers().size(), GetParam().accepted ? 1u : 0u);
}

// 65535 is the highest port 16 bits can hold, so 65536 is the first one out of range. 08123 would
// be in range as a number but is refused for its leading zero, as is the long form of 1. The
// Arabic-Indic digits and the fraction count as numeric in Unicode, so a check that is not limited
// to ASCII could let them in.
INSTANTIATE_TEST_SUITE_P(
    HelperOutput, PortRule,
    ::testing::Values(ValueCase{"Lowest", "1", true}, ValueCase{"Highest", "65535", true},
                      ValueCase{"Zero", "0", false}, ValueCase{"AboveRange", "65536", false},
                      ValueCase{"FiveNines", "99999", false}, ValueCase{"LeadingZero", "08123", false},
                      ValueCase{"Long", "0000000000000000000001", false},
                      ValueCase{"ArabicIndicDigits", "\u0668\u0661", false},
                      ValueCase{"VulgarFraction", "\u00bd", false}, ValueCase{"Sign", "+80", false}),
    CaseName{});

// The lengths 512 and 513 sit on either side of the limit. U+0600 and U+0301 join a neighbouring
// character into one visible unit, so a check by visible character could miss what is inside; each
// code unit has to pass by itself.
INSTANTIATE_TEST_SUITE_P(HelperOutput, TokenRule,
                         ::testing::Values(ValueCase{"AllMarks", "aZ09-_.~", true},
                                           ValueCase{"FullStop", "ab.cd", true},
                                           ValueCase{"Longest", std::string(512, 'k'), true},
                                           ValueCase{"TooLong", std::string(513, 'k'), false},
                                           ValueCase{"Quote", "ab'cd", false},
                                           ValueCase{"Backslash", "ab\\cd", false},
                                           ValueCase{"NonLatinLetters", "\u00fc\u043a\u4e2d", false},
                                           // A prepended letter must not carry a quote past the check.
                                           ValueCase{"PrependThenQuote", "a\u0600'", false},
                                           ValueCase{"CombiningMark", "e\u0301t", false}),
                         CaseName{});

TEST_F(HelperTest, TwoLinesInOneChunkGiveTwoHandOversInOrder) {
    // One read with four lines: plain text, a report, an empty line and another report. Only the
    // reports have an effect.
    fake.launcher.output(0, "starting\n#port=1&token=first\n\n#port=2&token=second\n");
    // The reader only queues: nothing reaches the page before the main queue runs.
    EXPECT_TRUE(handOvers().empty());
    fake.queue.drain();
    EXPECT_EQ(handOvers(), (std::vector<std::string>{handOverOf("1", "first"), handOverOf("2", "second")}));
}

TEST_F(HelperTest, ALineSplitOverSeveralReadsCountsOnceWhole) {
    output("#port=81");
    output("2");
    EXPECT_TRUE(handOvers().empty());
    // Completes "#port=81" + "2" + "3&token=..." to port 8123 and leaves "#port=9&tok" waiting for
    // the next read.
    output("3&token=" + T + "\n#port=9&tok");
    EXPECT_EQ(handOvers(), std::vector<std::string>{handOverOf("8123", T)});
    output("en=" + T + "\n");
    EXPECT_EQ(handOvers(), (std::vector<std::string>{handOverOf("8123", T), handOverOf("9", T)}));
}

TEST_F(HelperTest, AReadEndingInsideAUtf8CharacterLosesNothing) {
    output("note: caf\xc3");
    // c3 and a9 together are one "é". Decoded read by read, each half would be invalid; the report
    // after them shows that reading goes on undisturbed.
    output("\xa9\n#port=1&token=" + T + "\n");
    EXPECT_EQ(handOvers(), std::vector<std::string>{handOverOf("1", T)});
}

TEST_F(HelperTest, OnlyLinesThatAreNotUtf8AreDropped) {
    // The byte ff never occurs in UTF-8. It spoils the first report, which would otherwise be
    // valid, and the second line, but not the third.
    output("#port=1&token=" + T + "\xff\n\xff\n#port=2&token=" + T + "\n");
    EXPECT_EQ(handOvers(), std::vector<std::string>{handOverOf("2", T)});
}

TEST_F(HelperTest, AnOverlongLineIsDroppedToItsEnd) {
    // Past the limit, the tail of the line must not count as a line of its own.
    output(std::string(5000, 'x'));
    // The 5000 characters came without a line feed, so the first report here is still the tail of
    // that line and goes with it. Its line feed ends the skipping, and port 2 counts.
    output("#port=1&token=" + T + "\n#port=2&token=" + T + "\n");
    EXPECT_EQ(handOvers(), std::vector<std::string>{handOverOf("2", T)});
}

TEST_F(HelperTest, NoHandOverOnceTheApplicationObjectIsGone) {
    // Keeps the view readable after the reset. The chunk is already queued by then, so the queued
    // block must cope with an application object that is gone.
    const auto view = fake.lastWebView();
    fake.launcher.output(0, "#port=1&token=" + T + "\n");
    app.reset();
    fake.queue.drain();
    EXPECT_TRUE(view->evaluations.empty());
}

TEST_F(HelperTest, EachLaunchKeepsItsOwnUnfinishedLine) {
    app->startHelper();
    fake.launcher.output(0, "#port=1&tok");
    fake.launcher.output(1, "#port=2&token=" + T + "\n");
    fake.queue.drain();
    EXPECT_EQ(handOvers(), std::vector<std::string>{handOverOf("2", T)});
}

TEST_F(HelperTest, AnEarlierHelpersPortLineStillCounts) {
    app->startHelper();
    // The newer helper reports first: hand-overs follow the order of arrival, not of launch, and
    // the older report is the last to reach the page.
    fake.launcher.output(1, "#port=2&token=new\n");
    fake.launcher.output(0, "#port=1&token=old\n");
    fake.queue.drain();
    EXPECT_EQ(handOvers(), (std::vector<std::string>{handOverOf("2", "new"), handOverOf("1", "old")}));
}

using namespace std::chrono_literals;
using platform::ExitStatus;

class HelperEndTest : public HelperTest {
protected:
    // The newest helper ends as the platform reports it.
    void lastHelperEnds(ExitStatus status) {
        fake.launcher.exit(fake.launcher.launches.size() - 1, status);
        // Handles the end and sets the pause going; the restart itself needs the clock to advance.
        fake.queue.drain();
    }
};

TEST_F(HelperEndTest, AnUnaskedEndRestartsAfterDoublingPausesAndGivesUpAfterFiveInAMinute) {
    const ExitStatus crashed{ExitStatus::Kind::Signalled, 11};
    std::size_t helpers = 1;
    // The pauses add up to 15.5 seconds, so all five restarts still lie within one minute at the
    // sixth end.
    for (const auto pause : {500ms, 1000ms, 2000ms, 4000ms, 8000ms}) {
        SCOPED_TRACE(pause.count());
        lines.clear();
        lastHelperEnds(crashed);
        // One millisecond short of the pause nothing may start; the next millisecond brings
        // exactly one launch.
        fake.queue.advance(pause - 1ms);
        EXPECT_EQ(fake.launcher.launches.size(), helpers);
        fake.queue.advance(1ms);
        ASSERT_EQ(fake.launcher.launches.size(), ++helpers);
        EXPECT_EQ(AppTestAccess::helper(*app), fake.launcher.launches.back().process);
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"the helper ended (crashed with SIGSEGV, a bad memory access)",
                                            "helper started"}));
    }

    // Each new helper is handed over as the first was.
    fake.launcher.output(helpers - 1, "#port=8124&token=new\n");
    fake.queue.drain();
    ASSERT_FALSE(handOvers().empty());
    EXPECT_EQ(handOvers().back(), handOverOf("8124", "new"));

    lines.clear();
    // 127 is the shell's status for a command it cannot find, hence the wording about python3 in
    // the log and on the bar.
    lastHelperEnds(ExitStatus{ExitStatus::Kind::Exited, 127});
    // Longer than the minute in which restarts count: giving up is final and does not lapse as the
    // old restarts age.
    fake.queue.advance(120s);
    EXPECT_EQ(fake.launcher.launches.size(), helpers);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"the helper ended (python3 was not found on the login shell's PATH)",
                                        "the helper keeps failing; not starting it again"}));

    // The console window says why, and "Try again" starts a helper afresh, with its restarts.
    ASSERT_TRUE(window().bar);
    EXPECT_EQ(window().bar->text,
              "The local helper keeps stopping: python3 was not found on the login shell's "
              "PATH. The console cannot reach this computer until it runs.");
    EXPECT_EQ(window().bar->buttons, std::vector<std::string>{"Try again"});
    ASSERT_TRUE(window().press("Try again"));
    // The press launches at once, without a pause or a drain.
    ASSERT_EQ(fake.launcher.launches.size(), ++helpers);
    lastHelperEnds(ExitStatus{ExitStatus::Kind::Exited, 127});
    // The first pause is 500 ms again, not a longer one, so the press has also cleared the count
    // of restarts.
    fake.queue.advance(500ms);
    EXPECT_EQ(fake.launcher.launches.size(), ++helpers);
}

TEST_F(HelperEndTest, RestartsOlderThanAMinuteNoLongerCount) {
    // Twelve ends are more than twice the limit of five, but at two minutes apart no earlier
    // restart is recent enough to count at the next end.
    for (int end = 0; end < 12; ++end) {
        const std::size_t before = fake.launcher.launches.size();
        lastHelperEnds(ExitStatus{ExitStatus::Kind::Exited, 1});
        fake.queue.advance(2min);
        ASSERT_EQ(fake.launcher.launches.size(), before + 1) << "end " << end;
    }
    // The log has not been cleared since set-up, so this covers all twelve ends.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "the helper keeps failing; not starting it again"), 0);
}

TEST_F(HelperEndTest, AHelperAskedToStopIsNotStartedAgain) {
    // Replaced after repositories were recorded: the old helper's end is only logged.
    app->stopHelper();
    app->startHelper();
    lines.clear();
    fake.launcher.exit(0, ExitStatus{ExitStatus::Kind::Signalled, 15});
    // Far beyond the first pause of 500 ms, so a wrongly planned restart would have shown itself.
    // The log says "stopped" here, where an end nobody asked for says "ended".
    fake.queue.advance(10s);
    EXPECT_EQ(fake.launcher.launches.size(), 2u);
    EXPECT_EQ(lines, std::vector<std::string>{"the helper stopped (ended by SIGTERM)"});

    // Quitting: neither the helper's end, nor a restart already waiting, nor anything else
    // starts one.
    lastHelperEnds(ExitStatus{ExitStatus::Kind::Exited, 1});
    // The restart planned by the end just above is still waiting at this point and must find that
    // the application is quitting.
    app->applicationWillTerminate();
    fake.queue.advance(10s);
    app->startHelper();
    EXPECT_EQ(fake.launcher.launches.size(), 2u);
}

TEST_F(HelperEndTest, AHelperThatEndsWhileARestartWaitsIsStartedAgainItself) {
    // The first helper crashes; before its restart is due, repositories are recorded and a
    // second starts, which ends on its own too.
    lastHelperEnds(ExitStatus{ExitStatus::Kind::Signalled, 9});
    app->stopHelper();
    app->startHelper();
    ASSERT_EQ(fake.launcher.launches.size(), 2u);
    lastHelperEnds(ExitStatus{ExitStatus::Kind::Exited, 1});
    // Long enough for both waiting restarts to fall due.
    fake.queue.advance(2s);
    // The first restart finds a newer helper and does nothing; the second's own restart runs.
    ASSERT_EQ(fake.launcher.launches.size(), 3u);
    EXPECT_EQ(AppTestAccess::helper(*app), fake.launcher.launches[2].process);
    // No leftover restart fires later: start-up, the second helper and the second's restart remain
    // the only launches.
    fake.queue.advance(2min);
    EXPECT_EQ(fake.launcher.launches.size(), 3u);
}

TEST_F(HelperEndTest, TryAgainAfterQuittingStartsNothing) {
    // Six ends, ten seconds apart: each pause, at most 8 seconds, runs out before the next end,
    // and all five restarts fall within the last minute. The sixth end therefore gives up and
    // shows the bar.
    for (int end = 0; end <= 5; ++end) {
        lastHelperEnds(ExitStatus{ExitStatus::Kind::Exited, 127});
        fake.queue.advance(10s);
    }
    const std::size_t helpers = fake.launcher.launches.size();
    ASSERT_TRUE(window().bar);
    app->applicationWillTerminate();
    // The bar is still there and its button still answers, but the start behind it is refused.
    EXPECT_TRUE(window().press("Try again"));
    EXPECT_EQ(fake.launcher.launches.size(), helpers);
}

TEST_F(HelperEndTest, TheGiveUpBarStandsUntilAHelperReports) {
    for (int end = 0; end <= 5; ++end) {
        lastHelperEnds(ExitStatus{ExitStatus::Kind::Exited, 127});
        fake.queue.advance(10s);
    }
    ASSERT_TRUE(window().bar);
    // A copy, because the window's bar is replaced and put back below and each state is compared
    // with this one.
    const platform::Bar gaveUp = *window().bar;
    const auto main = web().frameInfo(1, true, {"https", "console.vantel.test", 0});
    web().navigate(main, {"https", "console.vantel.test", 0});
    EXPECT_EQ(window().bar, gaveUp) << "a new page leaves it";

    // An offer of the navigation policy takes its place for as long as it is shown.
    EXPECT_EQ(web().decide(Url::parse("https://other.example/"), platform::NavigationFrame::Unknown),
              platform::NavigationPolicy::Cancel);
    EXPECT_NE(window().bar, gaveUp);
    // The offer's button handler shows the helper's bar again, whichever button was pressed.
    EXPECT_TRUE(window().press("Dismiss"));
    EXPECT_EQ(window().bar, gaveUp);
    web().decide(Url::parse("https://other.example/"), platform::NavigationFrame::Unknown);
    // The other way an offer ends: a main-frame navigation takes it down, and the helper's bar
    // returns.
    web().navigate(main, {"https", "console.vantel.test", 0});
    EXPECT_EQ(window().bar, gaveUp);

    // A helper started another way (repositories recorded) that reports: the bar goes.
    app->startHelper();
    // The last launch is the one just made; the earlier helpers have all ended.
    fake.launcher.output(fake.launcher.launches.size() - 1, "#port=8125&token=back\n");
    fake.queue.drain();
    EXPECT_FALSE(window().bar);
}

class HelperErrorsTest : public HelperTest {
protected:
    void said(const Bytes& chunk) {
        fake.launcher.errorOutput(0, chunk);
        fake.queue.drain();
    }
};

TEST_F(HelperErrorsTest, EachLineIsLoggedAsTheHelpersOnceTheMainQueueRuns) {
    EXPECT_TRUE(fake.launcher.launches[0].request.onError) << "standard error is read, not inherited";
    // One whole line and the start of a second; the rest follows in the next read.
    fake.launcher.errorOutput(0, "/bin/sh: 1: exec: python3: not found\nTraceback (most");
    EXPECT_TRUE(lines.empty());
    fake.queue.drain();
    said(" recent call last):\r\n\n");
    // The carriage return is dropped and the empty line is not logged. Standard output is
    // stricter: there a carriage return makes a report invalid.
    EXPECT_EQ(lines, (std::vector<std::string>{"helper: /bin/sh: 1: exec: python3: not found",
                                               "helper: Traceback (most recent call last):"}));
}

TEST_F(HelperErrorsTest, AFloodIsCutToTwentyLinesInTenSecondsAndSummedUp) {
    std::string flood;
    for (int line = 1; line <= 300; ++line) {
        flood += "line " + std::to_string(line) + "\n";
    }
    // All 300 lines arrive in one read, so the reader's own limit applies before that of the log.
    said(flood);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back(), "helper: line 20");
    // Of one read the reader keeps fifty lines; the rest are counted with the held ones.
    fake.queue.advance(10s);
    ASSERT_EQ(lines.size(), 21u);
    // 280 is the 30 lines kept by the reader but held back from the log, plus the 250 it only
    // counted.
    EXPECT_EQ(lines.back(), "the helper wrote 280 more lines in 10 seconds; they are not shown");
    // A new window, a new allowance.
    said("after\n");
    EXPECT_EQ(lines.back(), "helper: after");
    fake.queue.advance(10s);
    // Twenty lines, the summary and "after" make 22: a window in which nothing was held back ends
    // without a summary.
    EXPECT_EQ(lines.size(), 22u);
}

} // namespace
} // namespace vantel::testing
