/*
 * Exercises the session made by makeSoupUrlSession end to end against loopback HTTP and WebSocket
 * servers that run in a child Python process. A test starts data, download or WebSocket tasks,
 * their completions store results in a Slot, and the test's thread runs the GLib main context
 * until the Slot is filled or patience runs out. The server process is shared by a whole test
 * suite, while the session is new for each test. Completions capture locals by reference, so a
 * test waits for its results before those locals go out of scope.
 */
#include "base/files.hpp"
#include "platform/gtk/net/soup_session.hpp"
#include "platform/posix/posix_processes.hpp"
#include "temp_folder.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vantel {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::WebSocketMessage;

constexpr auto patience = 30s;

// Runs the main context on this thread until `done` holds; false when patience runs out (the
// bound only keeps a broken build from hanging: no test asserts on time).
template <typename Predicate> bool spinUntil(Predicate done) {
    // The steady clock keeps the bound right even if the wall clock is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The condition is tested before the first iteration, so one that already holds returns true
    // without dispatching anything.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // FALSE makes the iteration non-blocking. A blocking one could sleep past the deadline,
        // because a Slot filled on another thread does not wake this context. The 1 ms sleep
        // happens only when nothing was dispatched, so pending events are drained at full speed.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

// A value written by a completion thread and read by the test's thread.
template <typename T> class Slot {
public:
    // Appends instead of overwriting, so one Slot can collect the results of several callbacks in
    // the order they come.
    void set(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    // Waits until at least `count` values have come in: wait(3) returns true once three callbacks
    // have each called set. False means that patience ran out first.
    bool wait(std::size_t count = 1) {
        return spinUntil([&] {
            // The lock is held only while the size is read. It must not be held while the main
            // context runs, or a callback dispatched there would deadlock in set().
            std::lock_guard lock(mutex_);
            return values_.size() >= count;
        });
    }
    // Returns a copy made under the lock, since a later set() may reallocate the vector and leave
    // a reference dangling. An index that has not arrived throws std::out_of_range, so wait comes
    // first.
    T at(std::size_t index) {
        std::lock_guard lock(mutex_);
        return values_.at(index);
    }

private:
    std::mutex mutex_;
    std::vector<T> values_;
};

// The loopback servers of net_test_server.py, one process for the whole suite.
class Servers {
public:
    // Launches the server script and blocks until it has printed its ports. On failure it records
    // a test failure and leaves both ports at 0; a constructor cannot use the ASSERT macros, which
    // return from the function.
    Servers() {
        auto launcher = makePosixProcessLauncher();
        platform::LaunchRequest request;
        request.executable = "/usr/bin/env";
        request.arguments = {"python3", NET_TEST_SERVER};
        // env looks python3 up on the PATH of the environment passed here.
        request.environment = launcher->environment();
        // The callback owns a share of the state instead of pointing at this object, so output
        // that arrives while Servers is being destroyed still finds a live mutex and string.
        auto state = state_;
        request.onOutput = [state](const Bytes& chunk) {
            std::lock_guard lock(state->mutex);
            // Output comes in chunks that need not end at a line break, so they are joined before
            // anything is parsed.
            state->output += chunk;
            state->changed.notify_all();
        };
        auto result = launcher->launch(std::move(request));
        if (auto* error = std::get_if<Error>(&result)) {
            ADD_FAILURE() << error->localizedDescription;
            return;
        }
        process_ = std::get<std::shared_ptr<platform::Process>>(result);
        std::unique_lock lock(state->mutex);
        // Waiting for the newline makes sure both numbers are whole: after a first chunk of
        // "http=40" and a second of "123 ws=40124\n", parsing too early would give port 40. The
        // predicate also covers output that came before the wait began. This wait does not run the
        // main context, so onOutput has to be called on another thread.
        if (!state->changed.wait_for(lock, patience,
                                     [&] { return state->output.find('\n') != std::string::npos; })) {
            ADD_FAILURE() << "the test server did not start";
            return;
        }
        // Still under the lock, as onOutput may append more at any time. A line such as
        // "http=40123 ws=40124" fills both ports; a number that does not match keeps its 0.
        std::sscanf(state->output.c_str(), "http=%d ws=%d", &httpPort_, &wsPort_);
    }
    ~Servers() {
        // Null when the launch failed, in which case there is nothing to stop.
        if (process_) {
            process_->terminate();
        }
    }

    Url http(const std::string& path) const {
        return url("http://127.0.0.1:" + std::to_string(httpPort_) + path);
    }
    Url ws(const std::string& path) const { return url("ws://127.0.0.1:" + std::to_string(wsPort_) + path); }
    static Url url(const std::string& text) {
        auto parsed = Url::parse(text);
        EXPECT_TRUE(parsed) << text;
        return *parsed;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string output;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<platform::Process> process_;
    int httpPort_ = 0;
    int wsPort_ = 0;
};

// A loopback port with nothing listening on it.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port. getsockname then reads
    // the choice back, and since listen is never called, a connection to that port is refused once
    // the socket is closed.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order: 40000 is 0x9C40, which a little-endian host would
    // read as 0x409C, or 16540, without ntohs.
    return ntohs(address.sin_port);
}

// Fixture with one server process per suite and one session per test. WebSocketTest inherits the
// static set-up, so its suite starts a server process of its own after this suite's has been
// deleted.
class UrlSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers = new Servers(); }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
    }

    static Servers* servers;
    // GoogleTest builds a new fixture object for each test, so no connection, task or cancellation
    // carries over from one test to the next.
    std::unique_ptr<platform::UrlSession> session = gtk::makeSoupUrlSession();
};

Servers* UrlSessionTest::servers = nullptr;

// ------------------------------------------------------------------------------------------
// Data tasks

struct DataResult {
    // What one completion was given. An error status such as 404 still fills body and response and
    // leaves error empty. The limits test also uses this type for downloads, with the file's
    // contents as the body.
    std::optional<Bytes> body;
    std::optional<platform::Response> response;
    std::optional<Error> error;
    // Filled in only by the first data test; the others pass {} and leave the default id, which
    // stands for no thread.
    std::thread::id thread;
};

TEST_F(UrlSessionTest, DataTaskGivesBodyAndFinalStatus) {
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    // An HTTP error status counts as a finished task, not as a failure, and a redirect reports the
    // status of the page it led to: 200, not the 3xx in between.
    const Case cases[] = {
        {"/hello", 200, "hello from the test server"},
        {"/missing", 404, "not here"},
        {"/redirect", 200, "hello from the test server"},
    };
    for (const auto& c : cases) {
        Slot<DataResult> result;
        session
            ->dataTask(
                servers->http(c.path),
                [&](auto body, auto response, auto error) {
                    // The thread id has to be taken inside the completion, as it is compared with
                    // the test's own thread below.
                    result.set({std::move(body), response, std::move(error), std::this_thread::get_id()});
                })
            ->resume();
        // ASSERT leaves the test here on a timeout; going on would make at(0) throw.
        ASSERT_TRUE(result.wait()) << c.path;
        const auto got = result.at(0);
        EXPECT_FALSE(got.error) << c.path << ": " << got.error->localizedDescription;
        ASSERT_TRUE(got.response && got.response->statusCode) << c.path;
        EXPECT_EQ(*got.response->statusCode, c.status) << c.path;
        EXPECT_EQ(got.body.value_or("<none>"), c.body) << c.path;
        EXPECT_NE(got.thread, std::this_thread::get_id()) << "completions must not run on the main thread";
    }
}

TEST_F(UrlSessionTest, DataTaskReportsARefusedConnectionAndACancel) {
    Slot<DataResult> refused;
    session
        ->dataTask(Servers::url("http://127.0.0.1:" + std::to_string(closedPort()) + "/"),
                   [&](auto body, auto response, auto error) {
                       refused.set({body, response, error, {}});
                   })
        ->resume();
    ASSERT_TRUE(refused.wait());
    EXPECT_FALSE(refused.at(0).body);
    ASSERT_TRUE(refused.at(0).error);
    // cancelled() is what tells a caller's own cancel from a network failure, so a refused
    // connection must not set it.
    EXPECT_FALSE(refused.at(0).error->cancelled());
    EXPECT_FALSE(refused.at(0).error->localizedDescription.empty());

    Slot<DataResult> cancelled;
    // The task is kept in a variable, unlike in the other data tests, because cancel is called on
    // it after resume.
    auto task = session->dataTask(servers->http("/big"), [&](auto body, auto response, auto error) {
        cancelled.set({body, response, error, {}});
    });
    task->resume();
    // Cancelled before this thread runs the main context again. /big serves the 3 MiB body that
    // the download test checks, which leaves plenty still to transfer.
    task->cancel();
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(cancelled.at(0).error);
    EXPECT_TRUE(cancelled.at(0).error->cancelled());
    EXPECT_FALSE(cancelled.at(0).body);
}

// ------------------------------------------------------------------------------------------
// Download tasks

struct DownloadResult {
    std::optional<std::filesystem::path> location;
    std::optional<int> status;
    std::optional<Error> error;
    // Read inside the completion, because the file is removed once the completion has returned.
    std::optional<Bytes> contents;
};

TEST_F(UrlSessionTest, DownloadStreamsIntoTheFolderAndRemovesTheFileAfterwards) {
    testing::TempFolder temp;
    // The folder need not exist yet.
    const auto folder = temp / "updates";
    Bytes expected;
    // The 3,145,728 bytes repeat every 251, which does not divide any power of two. A lost or
    // swapped block therefore shows: the byte at offset 4096 is 80, not 0 as at the start.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) {
        expected.push_back(static_cast<char>(i % 251));
    }
    struct Case {
        const char* path;
        int status;
        const Bytes* body;
    };
    const Bytes missing = "not here";
    const Case cases[] = {{"/big", 200, &expected}, {"/redirect-missing", 404, &missing}};
    for (const auto& c : cases) {
        Slot<DownloadResult> result;
        session
            ->downloadTask(
                servers->http(c.path), folder,
                [&](auto location, auto response, auto error) {
                    DownloadResult got{location, response ? response->statusCode : std::nullopt, error, {}};
                    if (location) {
                        got.contents = readFile(*location);
                    }
                    result.set(std::move(got));
                })
            ->resume();
        ASSERT_TRUE(result.wait()) << c.path;
        const auto got = result.at(0);
        EXPECT_FALSE(got.error) << c.path;
        ASSERT_TRUE(got.location) << c.path;
        EXPECT_EQ(got.location->parent_path(), folder) << c.path;
        EXPECT_EQ(got.status, c.status) << c.path;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(got.contents == *c.body) << c.path;
        // The result is set from within the completion, so the file may still exist for a moment
        // after wait returns. Polling allows for the removal that follows.
        EXPECT_TRUE(spinUntil([&] { return !std::filesystem::exists(*got.location); }))
            << "left behind: " << *got.location;
    }
}

TEST_F(UrlSessionTest, DownloadKeepsAFileTheCompletionMovedAway) {
    testing::TempFolder folder;
    Slot<bool> moved;
    session
        ->downloadTask(servers->http("/hello"), folder.path(),
                       [&](auto location, auto, auto) {
                           std::error_code error;
                           // The error_code overload reports a failed move through the Slot
                           // instead of throwing out of the completion. Source and target share a
                           // folder, so the rename never crosses file systems.
                           std::filesystem::rename(*location, folder / "kept", error);
                           moved.set(!error);
                       })
        ->resume();
    ASSERT_TRUE(moved.wait());
    EXPECT_TRUE(moved.at(0));
    EXPECT_EQ(readFile(folder / "kept").value_or(""), "hello from the test server");
}

TEST_F(UrlSessionTest, FailedDownloadLeavesNoFile) {
    testing::TempFolder folder;
    Slot<DownloadResult> result;
    session
        ->downloadTask(Servers::url("http://127.0.0.1:" + std::to_string(closedPort()) + "/x"), folder.path(),
                       [&](auto location, auto, auto error) {
                           result.set({location, {}, error, {}});
                       })
        ->resume();
    ASSERT_TRUE(result.wait());
    EXPECT_FALSE(result.at(0).location);
    EXPECT_TRUE(result.at(0).error);
    // Checked at once, without spinUntil: no partial file may be left by the time the completion
    // reports the error.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// ------------------------------------------------------------------------------------------
// Limits, short bodies and the end of the session

TEST_F(UrlSessionTest, TasksFailWhenTheyBreakTheirLimitsOrTheBodyIsCutShort) {
    using Redirects = platform::TaskLimits::Redirects;
    enum class Sink { Data, Download };
    // One row per limit and outcome. An empty `failure` means the task must succeed and deliver
    // the greeting text.
    struct Case {
        const char* name;
        const char* path;
        platform::TaskLimits limits;
        Sink sink;
        std::optional<Error::Kind> failure;
    };
    // Going by the rows below, the fields are the redirect rule, the deadline, the largest body in
    // bytes and the slowest accepted rate in bytes a second. An empty field sets no such limit.
    const platform::TaskLimits sameOrigin{Redirects::SameOrigin, {}, {}, {}};
    const platform::TaskLimits oneSecond{Redirects::Follow, std::chrono::seconds(1), {}, {}};
    const platform::TaskLimits oneMiB{Redirects::Follow, {}, 1024 * 1024, {}};
    // 26 bytes at 4 bytes a second may take 7 s.
    const platform::TaskLimits oneSecondOrSlowRate{Redirects::Follow, std::chrono::seconds(1), {}, 4};
    // Rows come in pairs that differ in one thing. /trickle-announced fails at one second, yet
    // passes with the rate added, since its 26 bytes at 4 a second stretch the deadline to 7 s.
    // /big announces its 3 MiB, while /big-unannounced can only be caught by counting the bytes as
    // they arrive.
    const Case cases[] = {
        {"redirect on the same origin", "/redirect", sameOrigin, Sink::Data, std::nullopt},
        {"redirect to another origin", "/redirect-away", sameOrigin, Sink::Data, Error::Kind::Redirected},
        {"download redirected away", "/redirect-away", sameOrigin, Sink::Download, Error::Kind::Redirected},
        {"steady trickle past the deadline", "/trickle", oneSecond, Sink::Data, Error::Kind::TimedOut},
        {"announced trickle past the deadline", "/trickle-announced", oneSecond, Sink::Download,
         Error::Kind::TimedOut},
        {"announced length stretches the deadline", "/trickle-announced", oneSecondOrSlowRate, Sink::Download,
         std::nullopt},
        {"announced length over the limit", "/big", oneMiB, Sink::Data, Error::Kind::TooLarge},
        {"unannounced body over the limit", "/big-unannounced", oneMiB, Sink::Data, Error::Kind::TooLarge},
        {"body cut short", "/short", {}, Sink::Data, Error::Kind::Failed},
        {"download cut short", "/short", {}, Sink::Download, Error::Kind::Failed},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so the check for leftovers at the end concerns this case
        // alone.
        testing::TempFolder folder;
        Slot<DataResult> result;
        if (c.sink == Sink::Data) {
            session
                ->dataTask(servers->http(c.path), c.limits,
                           [&](auto body, auto response, auto error) {
                               result.set({body, response, error, {}});
                           })
                ->resume();
        } else {
            session
                ->downloadTask(
                    servers->http(c.path), folder.path(), c.limits,
                    [&](auto location, auto response, auto error) {
                        // Reading the file here turns a download into the same DataResult as a
                        // data task, so both kinds share the checks below.
                        result.set({location ? readFile(*location) : std::nullopt, response, error, {}});
                    })
                ->resume();
        }
        ASSERT_TRUE(result.wait()) << c.name;
        const auto got = result.at(0);
        if (!c.failure) {
            EXPECT_FALSE(got.error) << c.name;
            EXPECT_EQ(got.body.value_or("<none>"), "hello from the test server") << c.name;
            continue;
        }
        ASSERT_TRUE(got.error) << c.name;
        EXPECT_EQ(got.error->kind, *c.failure) << c.name << ": " << got.error->localizedDescription;
        EXPECT_FALSE(got.body) << c.name;
        // Trivially true for data tasks; for downloads it proves that a broken limit or a short
        // body also removes the partial file.
        EXPECT_TRUE(spinUntil([&] { return std::filesystem::is_empty(folder.path()); }))
            << c.name << ": file left";
    }
}

TEST_F(UrlSessionTest, DownloadIntoAFolderThatCannotBeMadeIsNotSaved) {
    testing::TempFolder temp;
    // A regular file stands where a parent folder is needed, so "updates" cannot be created below
    // it. The temporary stream closes at the end of this statement, so the file is in place before
    // the download starts.
    std::ofstream(temp / "a-file") << "in the way";
    Slot<DataResult> result;
    session
        ->downloadTask(servers->http("/hello"), temp / "a-file" / "updates",
                       [&](auto, auto response, auto error) {
                           result.set({{}, response, error, {}});
                       })
        ->resume();
    ASSERT_TRUE(result.wait());
    ASSERT_TRUE(result.at(0).error);
    // The server answers /hello normally, so the kind has to say that storing failed, not the
    // transfer.
    EXPECT_EQ(result.at(0).error->kind, Error::Kind::NotSaved) << result.at(0).error->localizedDescription;
}

TEST_F(UrlSessionTest, DestroyingTheSessionWaitsForTheRunningCompletionAndCancelsPendingWork) {
    // Atomic because the completion writes these flags on its own thread while the test reads
    // them.
    std::atomic<bool> running = false;
    std::atomic<bool> runningDone = false;
    session
        ->dataTask(servers->http("/hello"),
                   [&](auto, auto, auto) {
                       running = true;
                       // Holds the completion open long enough for reset() to be called in the
                       // middle of it. A reset that did not wait would return with runningDone
                       // still false.
                       std::this_thread::sleep_for(300ms);
                       runningDone = true;
                   })
        ->resume();
    Slot<std::optional<Error>> pending;
    session->dataTask(servers->http("/trickle"), [&](auto, auto, auto error) { pending.set(error); })
        ->resume();
    // Without this wait the session could be destroyed before the first completion had begun, and
    // nothing would be tested about waiting for it.
    ASSERT_TRUE(spinUntil([&] { return running.load(); }));

    session.reset();
    EXPECT_TRUE(runningDone) << "the session went while a completion was still running";
    // Pending work is not dropped silently: its completion must still be called, with a cancelled
    // error.
    ASSERT_TRUE(pending.wait()) << "the pending task was not ended";
    ASSERT_TRUE(pending.at(0));
    EXPECT_TRUE(pending.at(0)->cancelled()) << pending.at(0)->localizedDescription;
}

// ------------------------------------------------------------------------------------------
// WebSocket tasks

using ReceiveResult = std::variant<WebSocketMessage, Error>;

class WebSocketTest : public UrlSessionTest {
protected:
    std::shared_ptr<platform::WebSocketTask>
    open(const Url& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The request carries a 60 s timeout, longer than patience, so a stuck connection ends the
        // wait in the test first.
        platform::Request request{url, {}, std::chrono::seconds(60), {}};
        request.headers = std::move(headers);
        auto task = session->webSocketTask(request);
        // The task is resumed before it is returned, so callers may send while the handshake is
        // still under way. Tests that must queue something before resume build the task
        // themselves.
        task->resume();
        return task;
    }

    // Arms one receive and waits for its result.
    static ReceiveResult receiveOne(platform::WebSocketTask& task) {
        Slot<ReceiveResult> result;
        task.receive([&](ReceiveResult got) { result.set(std::move(got)); });
        // EXPECT is used since ASSERT needs a void function. If nothing came, at(0) throws and
        // ends the test.
        EXPECT_TRUE(result.wait()) << "no receive result";
        return result.at(0);
    }

    static std::string describe(const ReceiveResult& result) {
        if (auto* error = std::get_if<Error>(&result)) {
            return "error: " + error->localizedDescription;
        }
        // Cut to 80 characters, as some payloads are 1 MiB long and this text goes into failure
        // messages.
        return "message: " + std::get<WebSocketMessage>(result).payload.substr(0, 80);
    }

    static void expectMessage(const ReceiveResult& result, WebSocketMessage::Kind kind,
                              const std::string& payload) {
        // ASSERT returns from this helper only; the calling test goes on after a failure.
        ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(result)) << describe(result);
        const auto& message = std::get<WebSocketMessage>(result);
        EXPECT_EQ(message.kind, kind);
        EXPECT_TRUE(message.payload == payload) << "payload of " << message.payload.size() << " bytes";
    }

    // Whether the server soon reports `close` ("code reason") as the last close of the client
    // whose address had the query `query`.
    ::testing::AssertionResult serverSaw(const std::string& query, const std::string& close) {
        // The server may handle the close some time after the client sent it, so each turn asks
        // again with a new data task. The answer must match exactly: cancel(4000, "all done")
        // gives "4000 all done", and cancel(1000) without a reason gives "1000" with no trailing
        // space.
        const bool seen = spinUntil([&] {
            Slot<std::optional<Bytes>> body;
            session
                ->dataTask(servers->http("/last-close?" + query),
                           [&](auto got, auto, auto) { body.set(got); })
                ->resume();
            return body.wait() && body.at(0).value_or("") == close;
        });
        return seen ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "the server never saw the close " << close;
    }

    static Error expectError(const ReceiveResult& result) {
        EXPECT_TRUE(std::holds_alternative<Error>(result)) << describe(result);
        auto* error = std::get_if<Error>(&result);
        // A default Error lets the caller run its remaining checks after the failure recorded
        // above.
        return error != nullptr ? *error : Error{};
    }
};

TEST_F(WebSocketTest, EchoesTextIncludingLargeMessagesSentBeforeTheConnectionOpened) {
    // Built by hand because open() would resume the task before the sends could be queued.
    platform::Request request{servers->ws("/echo"), {}, std::chrono::seconds(60), {}};
    auto task = session->webSocketTask(request);
    const std::string large(1024 * 1024, 'x');
    Slot<std::optional<Error>> sent;
    // Queued before resume: they must go out in order once the connection opens.
    task->send("first", [&](auto error) { sent.set(error); });
    task->send(large, [&](auto error) { sent.set(error); });
    // U+0000 is valid text.
    const std::string nul("nul \0 inside", 12);
    // The explicit length of 12 is needed: built from the bare literal, the string would end at
    // the zero byte and hold only the first 4 characters.
    task->send(nul, [&](auto error) { sent.set(error); });
    task->resume();
    // Receives are armed one at a time, so an echo that arrives between two of them must be kept,
    // in order, for the next.
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Text, "first");
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Text, large);
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Text, nul);
    // All three send callbacks share one Slot, and at(2) below is valid only once the third has
    // come.
    ASSERT_TRUE(sent.wait(3));
    EXPECT_FALSE(sent.at(0));
    EXPECT_FALSE(sent.at(1));
    EXPECT_FALSE(sent.at(2));
}

TEST_F(WebSocketTest, BinaryArrivesAsData) {
    auto task = open(servers->ws("/binary"));
    // The literal is split because a hex escape takes every hex digit that follows: \xff and "b"
    // in one literal would read as \xffb. The length 5 counts the zero byte, 0xff and "bin".
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Data,
                  std::string("\x00\xff"
                              "bin",
                              5));
}

TEST_F(WebSocketTest, OffersSubprotocolsThenTellsTheChoiceBeforeAnyMessage) {
    platform::Request request{servers->ws("/protocol"),
                              {},
                              std::chrono::seconds(60),
                              {{"Sec-WebSocket-Protocol", "chat, v2.chat"}}};
    auto task = session->webSocketTask(request);
    Slot<std::string> opened;
    // Registered before resume, so the opening cannot happen before there is a callback to tell.
    task->whenOpen([&](std::string protocol) { opened.set(std::move(protocol)); });
    const std::string bytes("\x00\xff\x80 binary", 10);
    task->send(WebSocketMessage{WebSocketMessage::Kind::Data, bytes}, [](auto) {});
    task->resume();
    ASSERT_TRUE(opened.wait());
    // The server picks the second of the two offers, which shows that the whole list reached it
    // and that the choice is its own, not simply the first offer.
    EXPECT_EQ(opened.at(0), "v2.chat");
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Data, bytes);

    // A server that knows nothing of subprotocols chooses none, and the connection works.
    platform::Request plain{
        servers->ws("/echo"), {}, std::chrono::seconds(60), {{"Sec-WebSocket-Protocol", "chat"}}};
    auto unaware = session->webSocketTask(plain);
    Slot<std::string> none;
    unaware->whenOpen([&](std::string protocol) { none.set(std::move(protocol)); });
    unaware->resume();
    unaware->send("still here", [](auto) {});
    ASSERT_TRUE(none.wait());
    // An empty string is how whenOpen reports that no subprotocol was agreed.
    EXPECT_EQ(none.at(0), "");
    expectMessage(receiveOne(*unaware), WebSocketMessage::Kind::Text, "still here");
}

TEST_F(WebSocketTest, ThePeersCloseFrameAndOurOwnCodeAndReason) {
    auto closing = open(servers->ws("/close"));
    closing->send("close, please", [](auto) {});
    // A close by the peer reaches the receiver as an error, but not as a cancelled one; its code
    // and reason are then read from peerClose().
    const auto error = expectError(receiveOne(*closing));
    EXPECT_FALSE(error.cancelled());
    EXPECT_EQ(closing->peerClose(), (WebSocketClose{4321, "bye"}));

    auto task = open(servers->ws("/echo?reason-test"));
    // The round trip proves that the connection is open before cancel; otherwise there might be no
    // connection to send the close frame on.
    task->send("ping", [](auto) {});
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Text, "ping");
    task->cancel(4000, "all done");
    EXPECT_TRUE(serverSaw("reason-test", "4000 all done"));
}

TEST_F(WebSocketTest, OriginHeaderReachesTheServer) {
    auto task = open(servers->ws("/origin"), {{"Origin", "https://console.vantel.test"}});
    // The server sends this message without being sent one first, repeating the Origin it saw in
    // the handshake.
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Text, "origin=https://console.vantel.test");
}

TEST_F(WebSocketTest, RefusedConnectionAndRefusedHandshakeFailTheReceive) {
    auto refused = open(Servers::url("ws://127.0.0.1:" + std::to_string(closedPort()) + "/"));
    const auto connectError = expectError(receiveOne(*refused));
    EXPECT_FALSE(connectError.cancelled());
    EXPECT_FALSE(connectError.localizedDescription.empty());

    auto rejected = open(servers->ws("/refuse"));
    Slot<std::optional<Error>> sent;
    rejected->send("never sent", [&](auto error) { sent.set(error); });
    // The HTTP status of the refused handshake must appear in the text, so that a user can tell a
    // refusal from a dead connection.
    const auto handshakeError = expectError(receiveOne(*rejected));
    EXPECT_NE(handshakeError.localizedDescription.find("403"), std::string::npos)
        << handshakeError.localizedDescription;
    // A send waiting for a connection that never opened fails too, and so does a later receive.
    ASSERT_TRUE(sent.wait());
    EXPECT_TRUE(sent.at(0));
    expectError(receiveOne(*rejected));
}

TEST_F(WebSocketTest, DroppedTcpFailsThePendingReceive) {
    auto task = open(servers->ws("/drop"));
    Slot<ReceiveResult> result;
    // Armed before the send that makes the server drop the connection, so the failure has to reach
    // a receive that is already waiting.
    task->receive([&](ReceiveResult got) { result.set(std::move(got)); });
    task->send("drop now", [](auto) {});
    ASSERT_TRUE(result.wait());
    const auto error = expectError(result.at(0));
    EXPECT_FALSE(error.cancelled());
    EXPECT_FALSE(error.localizedDescription.empty());
    // No close frame came to tell of.
    EXPECT_FALSE(task->peerClose());
}

TEST_F(WebSocketTest, CancelFailsThePendingReceiveAsCancelledAndSendsTheCode) {
    auto task = open(servers->ws("/echo?cancel-test"));
    task->send("ping", [](auto) {});
    expectMessage(receiveOne(*task), WebSocketMessage::Kind::Text, "ping");
    Slot<ReceiveResult> result;
    task->receive([&](ReceiveResult got) { result.set(std::move(got)); });
    // Unlike the dropped connection above, this end was asked for locally, so the waiting receive
    // must report cancelled().
    task->cancel(1000);
    ASSERT_TRUE(result.wait());
    EXPECT_TRUE(expectError(result.at(0)).cancelled());

    // The query in the address names this client to the server, which keeps its close apart from
    // those of other tests in the same process.
    EXPECT_TRUE(serverSaw("cancel-test", "1000"));
}

} // namespace
} // namespace vantel
