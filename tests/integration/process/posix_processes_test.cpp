/*
 * Launches shell children through the POSIX launcher and checks what comes back: output, standard
 * error, exit status, environment, open descriptors and reaping. Output bytes flow through the
 * launcher's callbacks into an OutputSink and the exit status into a shared Ends record, while the
 * test thread blocks on their condition variables for at most the patience bound. The callbacks
 * hold shared pointers to these objects, so they stay valid if a launcher thread runs one after
 * the fixture is gone. Two orders matter: errors must be set before launchShell, and a test that
 * signals a child first waits for its "ready" line.
 */
#include "platform/posix/posix_processes.hpp"
#include "temp_folder.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace vantel {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::LaunchRequest;
using platform::Process;

// Generous bound for a child to do its work; reaching it means the test failed, not a timing.
constexpr auto patience = 20s;

// Collects a child's output from the reader thread, which may outlive a test's last look.
class OutputSink : public std::enable_shared_from_this<OutputSink> {
public:
    // The returned callback owns a reference to the sink, so the sink must already be held by a
    // shared_ptr; shared_from_this throws std::bad_weak_ptr otherwise.
    std::function<void(const Bytes&)> handler() {
        return [self = shared_from_this()](const Bytes& chunk) {
            std::lock_guard lock(self->mutex_);
            self->text_ += chunk;
            self->changed_.notify_all();
        };
    }

    // Searches the whole collected text each time, so an expected string split over two chunks
    // ("rea", then "dy") is still found, and text that came before the call counts at once. False
    // means the bound ran out.
    bool waitFor(const std::string& expected) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return text_.find(expected) != std::string::npos; });
    }

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

class ProcessLauncherTest : public ::testing::Test {
protected:
    // Puts the script and its extra arguments into a request wired to the fixture's sinks. A
    // failed launch is recorded as a test failure and gives null, so callers check the pointer
    // before they use it.
    std::shared_ptr<Process> launchShell(const std::string& script, std::vector<std::string> extra = {},
                                         platform::Environment environment = {{"PATH", "/usr/bin:/bin"}}) {
        LaunchRequest request;
        request.executable = "/bin/sh";
        request.arguments = {"-c", script};
        // With sh -c, the words after the script become its positional parameters starting at $0:
        // the first extra is $0, the second $1.
        request.arguments.insert(request.arguments.end(), extra.begin(), extra.end());
        request.environment = std::move(environment);
        request.onOutput = sink->handler();
        if (errors) {
            request.onError = errors->handler();
        }
        // Captures copies of the two shared pointers instead of the fixture, because the end may
        // be reported when the test object no longer exists.
        request.onExit = [ends = ends, errors = errors](const platform::ExitStatus& status) {
            std::lock_guard lock(ends->mutex);
            // Snapshot of standard error at the moment of the end; a chunk delivered later would
            // be missing here, which is how the order is checked. The sink's lock is taken inside
            // this one, and the tests nest them the same way round.
            ends->errorsAtEnd = errors ? errors->text() : "";
            ends->statuses.push_back(status);
            ends->changed.notify_all();
        };
        auto result = launcher->launch(std::move(request));
        if (auto* error = std::get_if<Error>(&result)) {
            ADD_FAILURE() << "launch failed: " << error->localizedDescription;
            return nullptr;
        }
        return std::get<std::shared_ptr<Process>>(result);
    }

    // True once the pid has no process entry at all: a zombie still has one.
    static bool waitUntilReaped(int pid) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        const std::string entry = "/proc/" + std::to_string(pid);
        while (std::chrono::steady_clock::now() < deadline) {
            // The parent gets no event when a process entry disappears, so /proc is polled every
            // 10 ms until the path is gone.
            if (::access(entry.c_str(), F_OK) != 0) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The ends the launched children reported, from their waiting threads.
    struct Ends {
        std::mutex mutex;
        std::condition_variable changed;
        // A list, so that an end reported twice shows up as a size of 2 instead of overwriting the
        // first.
        std::vector<platform::ExitStatus> statuses;
        // What the child's standard error had delivered when its end was reported.
        std::string errorsAtEnd;
    };
    // Gives the first reported status, or nothing when the bound runs out. The lock is released on
    // return, so a test that reads Ends afterwards takes it again.
    std::optional<platform::ExitStatus> waitForEnd() {
        std::unique_lock lock(ends->mutex);
        if (!ends->changed.wait_for(lock, patience, [&] { return !ends->statuses.empty(); })) {
            return std::nullopt;
        }
        return ends->statuses.front();
    }

    std::unique_ptr<platform::ProcessLauncher> launcher = makePosixProcessLauncher();
    std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
    // When set before a launch, the child's standard error is read into it.
    std::shared_ptr<OutputSink> errors;
    std::shared_ptr<Ends> ends = std::make_shared<Ends>();
};

TEST_F(ProcessLauncherTest, AnExitIsReportedWithItsCodeOnceTheChildIsReaped) {
    auto process = launchShell("exit 3");
    ASSERT_TRUE(process);
    const auto end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, platform::ExitStatus::Kind::Exited);
    EXPECT_EQ(end->value, 3);
    EXPECT_TRUE(waitUntilReaped(process->processIdentifier()));
}

TEST_F(ProcessLauncherTest, StandardErrorHasAHandlerOfItsOwnAndArrivesBeforeTheEnd) {
    // launchShell looks at this pointer only while it builds the request, so setting it later
    // would leave standard error without a handler.
    errors = std::make_shared<OutputSink>();
    // Closing standard output first: the error pipe must not depend on it.
    auto process = launchShell("echo out; exec 1>&-; echo 'exec: python3: not found' >&2; exit 127");
    ASSERT_TRUE(process);
    const auto end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->value, 127);
    std::lock_guard lock(ends->mutex);
    EXPECT_EQ(ends->errorsAtEnd, "exec: python3: not found\n");
    // Read without waiting: the output too must have been delivered by the time the end is
    // reported.
    EXPECT_EQ(sink->text(), "out\n");
}

TEST_F(ProcessLauncherTest, AnEndBySignalIsReportedWithTheSignal) {
    // With exec, sleep takes over the shell's pid, so the signal reaches the sleeping program
    // itself and no grandchild is left holding the output pipe.
    auto process = launchShell("echo ready; exec sleep 300");
    ASSERT_TRUE(process);
    ASSERT_TRUE(sink->waitFor("ready"));
    process->terminate();
    const auto end = waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, platform::ExitStatus::Kind::Signalled);
    EXPECT_EQ(end->value, SIGTERM);
    std::lock_guard lock(ends->mutex);
    EXPECT_EQ(ends->statuses.size(), 1u);
}

TEST_F(ProcessLauncherTest, OutputReachesTheHandlerAndTheChildIsReaped) {
    // The doubled backslash leaves a backslash and an n for the child's printf, which turns them
    // into the newline expected below.
    auto process = launchShell("printf '#port=8123&token=abc\\n'");
    ASSERT_TRUE(process);
    EXPECT_TRUE(sink->waitFor("#port=8123&token=abc\n"));
    EXPECT_TRUE(waitUntilReaped(process->processIdentifier()));
    // Signalling a reaped child must be harmless (and must not hit a reused pid).
    process->terminate();
}

TEST_F(ProcessLauncherTest, ArgumentsAndOnlyTheGivenEnvironmentReachTheChild) {
    // If HOME were missing in the parent too, "[unset]" would appear even when the whole
    // environment leaked through.
    ASSERT_NE(std::getenv("HOME"), nullptr) << "the test relies on HOME being set here";
    auto process = launchShell(
        "printf '[%s][%s][%s][%s][%s]' \"$0\" \"$1\" \"$VANTEL_APP_PID\" "
        "\"$PYTHONDONTWRITEBYTECODE\" \"${HOME-unset}\"",
        {"/a dir/vantel_helper.py", "with \"quotes\" and $dollar"},
        {{"PATH", "/usr/bin:/bin"}, {"VANTEL_APP_PID", "4242"}, {"PYTHONDONTWRITEBYTECODE", "1"}});
    ASSERT_TRUE(process);
    // Waits for the last field printed, so the exact comparison that follows sees the complete
    // text.
    EXPECT_TRUE(sink->waitFor("[unset]"));
    EXPECT_EQ(sink->text(), "[/a dir/vantel_helper.py][with \"quotes\" and $dollar][4242][1][unset]");
}

TEST_F(ProcessLauncherTest, TerminateEndsASleepingChildWithoutLeavingAZombie) {
    auto process = launchShell("echo ready; exec sleep 300");
    ASSERT_TRUE(process);
    ASSERT_TRUE(sink->waitFor("ready"));
    const int pid = process->processIdentifier();
    process->terminate();
    EXPECT_TRUE(waitUntilReaped(pid));
    process->terminate();
}

TEST_F(ProcessLauncherTest, MissingExecutableIsAnErrorWithTheSystemsText) {
    LaunchRequest request;
    request.executable = "/nonexistent/vantel/zsh";
    request.onOutput = sink->handler();
    auto result = launcher->launch(std::move(request));
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    const auto& error = std::get<Error>(result);
    EXPECT_FALSE(error.cancelled());
    EXPECT_NE(error.localizedDescription.find("No such file or directory"), std::string::npos)
        << error.localizedDescription;
}

TEST_F(ProcessLauncherTest, OnlyStandardDescriptorsReachTheChild) {
    // A descriptor the parent forgot to mark close-on-exec must not leak either.
    const int careless = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(careless, 0);
    // The descriptor stays open in the parent until the launch returns. The glob is expanded
    // before the loop runs, so it may name the descriptor the shell used to read the directory;
    // the -e test drops that one once it is closed.
    auto process =
        launchShell("for f in /proc/self/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done; "
                    "echo end");
    ::close(careless);
    ASSERT_TRUE(process);
    ASSERT_TRUE(sink->waitFor("end"));
    std::istringstream listed(sink->text());
    std::string fd;
    bool sawOutput = false;
    while (listed >> fd && fd != "end") {
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2")
            << "descriptor " << fd << " leaked: " << sink->text();
        // Guards against an empty listing, which would pass the loop without having checked a
        // descriptor.
        sawOutput = sawOutput || fd == "1";
    }
    EXPECT_TRUE(sawOutput) << sink->text();
}

TEST_F(ProcessLauncherTest, ReaderOutlivesTheProcessObject) {
    testing::TempFolder folder;
    const auto marker = folder / "go";
    auto process =
        launchShell("echo first; while [ ! -e \"$0\" ]; do sleep 0.01; done; echo late", {marker.string()});
    ASSERT_TRUE(process);
    ASSERT_TRUE(sink->waitFor("first"));
    const int pid = process->processIdentifier();
    // Drops the test's reference while the child still polls for the marker file, so "late" can
    // only arrive if reading goes on without it.
    process.reset();
    std::ofstream(marker).put('x');
    EXPECT_TRUE(sink->waitFor("late"));
    EXPECT_TRUE(waitUntilReaped(pid));
}

TEST(ProcessLauncherInfo, ReportsThisProcess) {
    auto launcher = makePosixProcessLauncher();
    EXPECT_EQ(launcher->processIdentifier(), ::getpid());
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(launcher->environment().at("PATH"), path);
    ::setenv("VANTEL_PROCESS_TEST", "a=b", 1);
    // The environment must be read afresh after setenv, and an entry must be split at its first
    // equals sign: "a=b" stays whole as the value.
    EXPECT_EQ(launcher->environment().at("VANTEL_PROCESS_TEST"), "a=b");
    ::unsetenv("VANTEL_PROCESS_TEST");
}

TEST(LoginShell, KeepsOnlyUsablePosixShells) {
    struct Case {
        const char* name;
        std::filesystem::path recorded;
        std::filesystem::path expected;
    };
    // The shells expected to be kept must exist on the machine running the test, since a missing
    // path falls back to /bin/sh even when its name is that of a shell.
    const Case cases[] = {
        {"bash is kept", "/bin/bash", "/bin/bash"},
        {"dash is kept", "/bin/dash", "/bin/dash"},
        {"sh is kept", "/bin/sh", "/bin/sh"},
        {"a non-POSIX shell falls back", "/bin/false", "/bin/sh"},
        {"nologin falls back", "/usr/sbin/nologin", "/bin/sh"},
        {"a missing zsh falls back", "/nonexistent/bin/zsh", "/bin/sh"},
        {"a relative path falls back", "bash", "/bin/sh"},
        {"nothing recorded falls back", "", "/bin/sh"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posixShellOrDefault(c.recorded), c.expected) << c.name;
    }
    // The account's shell differs between machines, so only the absolute path is checked.
    const auto shell = makePosixProcessLauncher()->loginShell();
    EXPECT_TRUE(shell.is_absolute()) << shell;
}

} // namespace
} // namespace vantel
