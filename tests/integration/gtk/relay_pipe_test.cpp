// The relay thread's pipe, driven by the test as a web process would drive it (and as a hostile
// one might): frames in any order on the page's end of the socket pair, verdicts from the main
// thread, real WebSocket peers on 127.0.0.1.
#include "echo_server.hpp"
#include "platform/gtk/relay/relay_thread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace vantel::testing {
namespace {

using gtk::frames::Kind;

// One frame read at the page's end, without its document and id: the tests tell connections apart
// by number.
struct Answer {
    Kind kind;
    std::uint64_t connection;
    std::string data;
};

// The sanitizer's own count, where the process runs under one: its allocator is not malloc's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// The UI process's heap in use, in bytes: what its queues hold, whatever the allocator keeps.
std::uint64_t heapInUse() {
    // A weak symbol that nothing defines has a null address, so this asks whether a sanitizer is
    // linked in.
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return __sanitizer_get_current_allocated_bytes();
    }
    const struct mallinfo2 info = ::mallinfo2();
    // Large blocks are mapped on their own and are missing from uordblks; hblkhd adds them.
    // Without it the megabyte-sized messages of the unsent-limit test could go uncounted.
    return info.uordblks + info.hblkhd;
}

// The test thread plays two parts: it writes and reads frames on page_ as the page, and gives
// verdicts through pipe_ as the main thread. Both advance inside until(), which runs the main
// context and reads the socket in turn. What the page heard collects in answers_, what the owners
// heard in ended_, so a test can check each side by itself.
class RelayPipeTest : public ::testing::Test {
protected:
    void start(relay::Limits limits = {}) {
        thread_ = std::make_unique<gtk::RelayThread>(limits);
        auto made = thread_->makePipe([this](gtk::RelayOpen open) {
            // Stored before judge runs, since grant() looks the serial up here. A later open with
            // the same id overwrites it, so a grant by id goes to the latest open.
            opens_[open.id] = open.serial;
            if (judge) {
                judge(open);
            }
        });
        ASSERT_TRUE(made);
        pipe_ = std::move(made->first);
        page_ = made->second;
        // The test writes whole frames; the relay thread never waits for it to read.
        ::fcntl(page_, F_SETFL, ::fcntl(page_, F_GETFL) & ~O_NONBLOCK);
    }
    void TearDown() override {
        // The pipe goes before the thread that made it. The main context is drained last, because
        // the hooks capture this fixture and must not run once it is gone.
        pipe_.reset();
        thread_.reset();
        // The last notices to the main thread, while the hooks they call are still this test's.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (page_ >= 0) {
            ::close(page_);
        }
    }

    // Sends header and data as one frame, repeating until all of it is taken, as send() may accept
    // a part. A failed ASSERT here returns from this helper alone; the calling test goes on to its
    // next line.
    void write(Kind kind, std::uint64_t document, std::uint64_t connection, const std::string& id,
               const std::string& data = {}) {
        const std::string frame = gtk::frames::header(kind, document, connection, id, data.size()) + data;
        for (std::size_t done = 0; done < frame.size();) {
            const ssize_t count = ::send(page_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(count, 0) << "the relay thread hung up";
            done += static_cast<std::size_t>(count);
        }
    }
    void open(std::uint64_t document, std::uint64_t connection, const std::string& id) {
        // Each open carries the same payload, so opens differ only in document, number and id.
        write(Kind::Open, document, connection, id, gtk::frames::encode({1, true, 0, "https", "door", ""}));
    }
    void send(std::uint64_t document, std::uint64_t connection, const std::string& id,
              const std::string& text) {
        write(Kind::Send, document, connection, id, text);
    }

    platform::RelayHooks hooks(const std::string& id) {
        platform::RelayHooks hooks;
        // Every notice is appended, not overwritten, so an owner told twice shows up as two
        // entries. Connections that share an id also share a list.
        hooks.ended = [this, id](std::optional<platform::Error> error) {
            ended_[id].push_back(error ? error->localizedDescription : "no error");
        };
        return hooks;
    }
    void grant(const std::string& id, const std::string& url) {
        platform::Request request;
        request.url = *Url::parse(url);
        // at() throws if the open has not been seen yet, so a test that grants by hand first waits
        // until opens_ contains the id.
        pipe_->accept(opens_.at(id), std::move(request), hooks(id));
    }
    // Grants every open, to `url`.
    void grantAll(const std::string& url) {
        judge = [this, url](const gtk::RelayOpen& open) { grant(open.id, url); };
    }

    // Runs the main thread's queue and reads what the relay thread sent, until `done` or 20 s.
    bool until(const std::function<bool()>& done, bool reading = true) {
        // 10000 rounds with 2 ms of sleep give at least 20 s; the work of each round comes on top.
        // The condition is tested before the sleep, so one that already holds costs a single round
        // and no wait. With `reading` false the page's bytes stay in the socket, as for a page
        // that is stalled or has gone.
        for (int i = 0; i < 10000; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (reading) {
                read();
            }
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    void read() {
        while (true) {
            const std::span<char> space = reader_.space();
            // The descriptor is blocking for the sake of write(), so each read asks for
            // MSG_DONTWAIT; otherwise an empty socket would stop until() and the main context with
            // it.
            const ssize_t count = ::recv(page_, space.data(), space.size(), MSG_DONTWAIT);
            if (count <= 0) {
                return;
            }
            // One read may complete several frames or none; the callback runs for each completed
            // one, and a part of a frame stays in the reader for the next call.
            ASSERT_TRUE(reader_.filled(static_cast<std::size_t>(count), [this](gtk::frames::Frame&& frame) {
                answers_.push_back({frame.kind, frame.connection, std::move(frame.data)});
            }));
        }
    }
    // What the page heard of connection `number`: "accepted", "message <text>", "ended <code>".
    std::vector<std::string> heard(std::uint64_t number) const {
        std::vector<std::string> told;
        for (const Answer& answer : answers_) {
            if (answer.connection != number) {
                continue;
            }
            if (answer.kind == Kind::Accepted) {
                told.push_back("accepted");
            } else if (answer.kind == Kind::Message) {
                // Texts of 64 bytes or more are shortened, which keeps failure output readable;
                // tests of big messages compare with "message (large)".
                told.push_back("message " + (answer.data.size() < 64 ? answer.data : "(large)"));
            } else if (answer.kind == Kind::Ended) {
                // An end without a decodable close code is told as "ended failed", which keeps a
                // failed connection apart from one closed with a code such as 1009.
                const auto end = gtk::frames::decodeEnded(answer.data);
                told.push_back("ended " + (end ? std::to_string(end->code) : std::string("failed")));
            }
        }
        return told;
    }
    bool hasEnded(const std::string& id) const { return ended_.contains(id); }

    // While this is empty, opens are recorded but get no verdict, which lets a test put other
    // events between an open and its grant.
    std::function<void(const gtk::RelayOpen&)> judge;
    std::unique_ptr<gtk::RelayThread> thread_;
    std::shared_ptr<gtk::RelayPipe> pipe_;
    int page_ = -1;
    std::map<std::string, std::uint64_t> opens_;
    std::map<std::string, std::vector<std::string>> ended_;
    gtk::frames::Reader reader_{256 << 20};
    std::vector<Answer> answers_;
};

TEST_F(RelayPipeTest, ASendThatFailsInsideSendEndsItsConnectionOnceAndThePipeGoesOn) {
    EchoServer echo;
    start();
    // Open, a text that is not UTF-8 and another send, all before the verdict.
    open(5, 1, "a-1");
    send(5, 1, "a-1", "\xff\xfe");
    send(5, 1, "a-1", "after");
    // Nothing is granted until the open is known here, so the connection cannot be accepted before
    // the bad text was written.
    ASSERT_TRUE(until([&] { return opens_.contains("a-1"); }));
    grant("a-1", echo.url());
    // It never opened: the page hears only of the failure.
    ASSERT_TRUE(until([&] { return hasEnded("a-1") && heard(1).size() == 1; }));
    EXPECT_EQ(heard(1), (std::vector<std::string>{"ended failed"}));
    // Comparing with a list of one entry also checks that the owner was told once, although
    // another send was queued behind the failing one.
    EXPECT_EQ(ended_["a-1"], std::vector<std::string>{"The message is not valid UTF-8 text."});

    // A second connection over the same pipe shows that the failure of the first did not stop the
    // relay thread.
    grantAll(echo.url());
    open(5, 2, "a-2");
    send(5, 2, "a-2", "still carried");
    ASSERT_TRUE(until([&] { return heard(2).size() == 2; }));
    EXPECT_EQ(heard(2), (std::vector<std::string>{"accepted", "message still carried"}));
    EXPECT_EQ(echo.texts(), std::vector<std::string>{"still carried"});
}

TEST_F(RelayPipeTest, ADocumentThatEndsWhileItsOpenIsJudgedLeavesNoConnectionAtTheHelper) {
    EchoServer echo;
    start();
    open(5, 1, "a-1");
    send(5, 1, "a-1", "never");
    // Written before any verdict can be given, as the main context first runs in the until()
    // below. The grant that follows therefore concerns an open whose document has already ended.
    write(Kind::EndDocument, 5, 0, "");
    ASSERT_TRUE(until([&] { return opens_.contains("a-1"); }));
    grant("a-1", echo.url());
    // Another document's connection, carried through to the helper, shows the first was seen.
    grantAll(echo.url());
    // The id is reused on purpose while document and number differ. Both connections report to
    // ended_["a-1"], so its single "no error" entry means that the first ended and the second did
    // not.
    open(6, 2, "a-1");
    send(6, 2, "a-1", "other");
    ASSERT_TRUE(until([&] { return heard(2).size() == 2 && hasEnded("a-1"); }));
    EXPECT_EQ(ended_["a-1"], std::vector<std::string>{"no error"});
    EXPECT_TRUE(heard(1).empty());
    // One connection at the server, not two: the late grant did not lead to a connection there.
    EXPECT_EQ(echo.connections(), 1u);
    EXPECT_EQ(echo.texts(), std::vector<std::string>{"other"});
}

TEST_F(RelayPipeTest, AConnectionIsNamedByItsNumberNotByTheIdThatReplacedIt) {
    EchoServer echo;
    start();
    grantAll(echo.url());
    // All five frames are written before until() runs the main context, so the second open has
    // taken over the id before the first is judged. Each open is still granted with its own
    // serial, because judge runs right after the serial is stored.
    open(5, 1, "a-1");
    send(5, 1, "a-1", "first");
    open(5, 2, "a-1");
    send(5, 2, "a-1", "second");
    // Frames of another document never reach a connection, whatever number they name.
    send(6, 2, "a-1", "intruder");
    // The notice under "a-1" comes from the replaced connection, while number 2 goes on and gets
    // its echo.
    ASSERT_TRUE(until([&] { return heard(2).size() == 2 && hasEnded("a-1"); }));
    EXPECT_TRUE(heard(1).empty()) << "the replaced connection was heard";
    EXPECT_EQ(heard(2), (std::vector<std::string>{"accepted", "message second"}));
    EXPECT_EQ(echo.texts(), std::vector<std::string>{"second"});
}

TEST_F(RelayPipeTest, AHangUpEndsEveryConnectionAndTellsEachOwnerOnce) {
    EchoServer echo;
    start();
    grantAll(echo.url());
    open(5, 1, "a-1");
    open(6, 2, "a-2");
    send(5, 1, "a-1", "up?");
    send(6, 2, "a-2", "up?");
    // Waiting for the echoes makes sure that both connections are fully open at the server before
    // the page hangs up; the close codes checked at the end depend on it.
    ASSERT_TRUE(until([&] { return heard(1).size() == 2 && heard(2).size() == 2; }));
    // Judged after the hang-up: its owner hears of the end too.
    judge = nullptr;
    // Left without a verdict, so that its grant comes after the page's end is closed.
    open(7, 3, "a-3");
    ASSERT_TRUE(until([&] { return opens_.contains("a-3"); }));
    ::close(std::exchange(page_, -1));
    grant("a-3", echo.url());
    // Reading is off because page_ is now -1. The exchange above also keeps TearDown() from
    // closing the descriptor twice.
    ASSERT_TRUE(until([&] { return ended_.size() == 3; }, false));
    for (const auto* id : {"a-1", "a-2", "a-3"}) {
        EXPECT_EQ(ended_[id], std::vector<std::string>{"the page's web process ended"}) << id;
    }
    // Two closes for three owners: a-3 was granted after the hang-up and adds none here.
    EXPECT_EQ(echo.closes(2), (std::multiset<int>{1001, 1001}));
}

// Each limit, set small, reached from the page's side.
TEST_F(RelayPipeTest, AMessageOverTheLimitEndsItsConnectionWith1009) {
    EchoServer echo;
    start({.maxMessage = 1024});
    grantAll(echo.url());
    open(5, 1, "a-1");
    ASSERT_TRUE(until([&] { return heard(1).size() == 1; }));
    // Exactly 1024 bytes still pass and come back; one byte more ends the connection. The two
    // sends together fix the limit as inclusive.
    send(5, 1, "a-1", std::string(1024, 'x'));
    ASSERT_TRUE(until([&] { return heard(1).size() == 2; }));
    send(5, 1, "a-1", std::string(1025, 'y'));
    // The owner's notice comes through the main context and the page's frame through the socket,
    // in no fixed order, so both are awaited.
    ASSERT_TRUE(until([&] { return hasEnded("a-1") && heard(1).size() == 3; }));
    EXPECT_EQ(heard(1), (std::vector<std::string>{"accepted", "message (large)", "ended 1009"}));
    EXPECT_EQ(ended_["a-1"], std::vector<std::string>{"a message of the page is larger than 1024 bytes"});
    EXPECT_EQ(echo.closes(1), std::multiset<int>{1009});
}

TEST_F(RelayPipeTest, AMessageOfTheHelperOverTheLimitEndsItsConnection) {
    EchoServer echo;
    start({.maxMessage = 1024});
    grantAll(echo.url());
    open(5, 1, "a-1");
    // The page's own text is short here; it is the server's answer that is long, so this tests the
    // limit in the other direction. The answer to "big 1024" passes and the one to "big 1025" does
    // not.
    send(5, 1, "a-1", "big 1024");
    ASSERT_TRUE(until([&] { return heard(1).size() == 2; }));
    send(5, 1, "a-1", "big 1025");
    ASSERT_TRUE(until([&] { return hasEnded("a-1") && heard(1).size() == 3; }));
    EXPECT_EQ(heard(1)[1], "message (large)");
    // The owner's text is not fixed by this test, which asks just that an error was given.
    EXPECT_NE(ended_["a-1"], std::vector<std::string>{"no error"});
    // The helper hears why.
    EXPECT_EQ(echo.closes(1), std::multiset<int>{1009});
}

TEST_F(RelayPipeTest, SendsHeldPastTheLimitBeforeTheVerdictEndTheConnection) {
    EchoServer echo;
    start({.maxHeld = 1024});
    open(5, 1, "a-1");
    send(5, 1, "a-1", std::string(600, 'x'));
    // Each text fits alone, but 600 + 600 = 1200 bytes exceed the 1024 that may be held. The limit
    // is on the sum of what waits, not on one message.
    send(5, 1, "a-1", std::string(600, 'x'));
    ASSERT_TRUE(until([&] { return opens_.contains("a-1"); }));
    grant("a-1", echo.url());
    ASSERT_TRUE(until([&] { return hasEnded("a-1") && heard(1).size() == 1; }));
    EXPECT_EQ(heard(1), (std::vector<std::string>{"ended 1008"}));
    EXPECT_EQ(ended_["a-1"], std::vector<std::string>{
                                 "the page sent more than 1024 bytes before the connection was accepted"});
    // The grant came after the limit was passed, and the server still saw no connection.
    EXPECT_EQ(echo.connections(), 0u);
}

TEST_F(RelayPipeTest, APageThatDoesNotReadEndsTheConnectionAtTheUnreadLimit) {
    EchoServer echo;
    start({.maxUnread = 1 << 20});
    grantAll(echo.url());
    open(5, 1, "a-1");
    open(5, 2, "a-2");
    // Echoed back, and never read while they come: more than the socket pair's buffers hold.
    for (int i = 0; i < 128; ++i) {
        // The loop writes 32 MiB against a limit of 1 MiB. As write() blocks on a full socket, it
        // finishes only if the relay thread keeps taking the page's frames, also those for a
        // connection that has already ended.
        send(5, 1, "a-1", std::string(256 * 1024, 'x'));
    }
    ASSERT_TRUE(until([&] { return hasEnded("a-1"); }, false));
    EXPECT_EQ(ended_["a-1"], std::vector<std::string>{"the page did not keep up with the helper's messages"});
    // The limit is the connection's own: the other one goes on.
    send(5, 2, "a-2", "other");
    // Now the page reads, which drains the backlog ahead of the second connection's echo. The
    // default 20 s have to cover both.
    ASSERT_TRUE(until([&] {
        const auto told = heard(2);
        return !told.empty() && told.back() == "message other";
    }));
    EXPECT_FALSE(hasEnded("a-2"));
    // How many echoes came through before the end depends on buffer sizes, so just the last event
    // is compared.
    EXPECT_EQ(heard(1).back(), "ended 1008");
    EXPECT_EQ(echo.closes(1), std::multiset<int>{1008});
}

TEST_F(RelayPipeTest, AHelperThatDoesNotReadEndsTheConnectionNearTheUnsentLimit) {
    StalledServer stalled;
    constexpr std::uint64_t limit = 16 << 20;
    start({.maxUnsent = limit});
    grantAll(stalled.url());
    open(5, 1, "a-1");
    // Accepted before the first measurement, so the cost of setting up the connection is not
    // counted as queued data.
    ASSERT_TRUE(until([&] { return heard(1).size() == 1; }));
    const std::uint64_t before = heapInUse();
    std::uint64_t peak = before;
    const std::string chunk(1 << 20, 'x');
    std::uint64_t sent = 0;
    // Far more than the limit, unless the connection ends first.
    while (sent < 512 * (1 << 20) && !hasEnded("a-1")) {
        send(5, 1, "a-1", chunk);
        sent += chunk.size();
        // A condition that is true at once makes until() run a single round: the main context gets
        // its turn, and hasEnded() can change between two sends.
        until([] { return true; });
        peak = std::max(peak, heapInUse());
    }
    // The owner's notice can come before the page's frame is read: both are waited for.
    ASSERT_TRUE(until([&] { return hasEnded("a-1") && heard(1).size() == 2; }));
    EXPECT_EQ(ended_["a-1"], std::vector<std::string>{
                                 "the helper did not take the page's messages (more than 16 MiB waiting)"});
    EXPECT_EQ(heard(1).back(), "ended 1008");
    // What the system's buffers took beyond the limit, and no more.
    EXPECT_LT(sent, limit + (32 << 20));
    // Growth may reach 3 * 16 = 48 MiB, which leaves room for copies and for the 1 MiB chunk made
    // after the first measurement. An unbounded queue would pass this long before the loop's own
    // stop.
    EXPECT_LT(peak, before + 3 * limit);
}

TEST_F(RelayPipeTest, ManyConnectionsOfOnePageAreCarriedTogether) {
    EchoServer echo;
    start();
    grantAll(echo.url());
    constexpr std::uint64_t count = 300;
    // Opened a few at a time: the test server's listen backlog is small.
    for (std::uint64_t number = 1; number <= count; ++number) {
        open(5, number, "a-" + std::to_string(number));
        // Waits for the last open of each group of eight. As 300 is not a multiple of 8, the
        // second condition covers the final four, 297 to 300.
        if (number % 8 == 0 || number == count) {
            ASSERT_TRUE(until([&] { return !heard(number).empty(); }));
        }
    }
    // Then all of them at once, both ways.
    for (std::uint64_t number = 1; number <= count; ++number) {
        send(5, number, "a-" + std::to_string(number), "hello " + std::to_string(number));
    }
    // The waits above looked at one number per group; this one requires an acceptance and an echo
    // from all 300, whatever order they come in.
    ASSERT_TRUE(until([&] {
        for (std::uint64_t number = 1; number <= count; ++number) {
            if (heard(number).size() < 2) {
                return false;
            }
        }
        return true;
    }));
    for (std::uint64_t number = 1; number <= count; ++number) {
        EXPECT_EQ(heard(number),
                  (std::vector<std::string>{"accepted", "message hello " + std::to_string(number)}));
    }
    EXPECT_EQ(echo.connections(), count);
    EXPECT_TRUE(ended_.empty());
}

// A server frame as the helper would send it: final, unmasked unless `key` is given.
std::string serverFrame(unsigned opcode, const std::string& payload, const std::string& key = {}) {
    // The length sits in seven bits, so payloads must stay below 126 bytes. Opcode 1 with "last"
    // gives 0x81 0x04 and the text. A key sets the mask bit and is inserted, but the payload is
    // left as it is: the header alone is what the reader has to reject.
    return std::string{static_cast<char>(0x80 | opcode),
                       static_cast<char>((key.empty() ? 0 : 0x80) | static_cast<int>(payload.size()))} +
           key + payload;
}

TEST_F(RelayPipeTest, AHelperThatBreaksTheProtocolEndsOnlyItsConnectionWithTheRightCode) {
    using After = ScriptedServer::After;
    // Each case gives what the server plays and what the three sides then hear: the page as in
    // heard(), the owner as an error text, and the server as a close code, with 0 where it expects
    // none.
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        std::vector<std::string> pageHears;
        std::string ownerHears;
        int helperHears;
    };
    const std::string wrongAccept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n";
    // Some payloads are written out by hand. "\x81\x64" announces 100 bytes and just ten follow
    // before the hang-up. "\x01\x02" starts a text of two bytes without the final bit, so "he" and
    // "llo" form one message around the ping. Close codes are big-endian: "\x0f\xa2" is 4002 and
    // "\x0f\xa1" is 4001. The literal before "done" is split because its d would otherwise be read
    // as part of the hex escape.
    std::vector<Case> cases = {
        {"a wrong Sec-WebSocket-Accept",
         {wrongAccept, {}, After::HangsUp},
         {"ended failed"},
         "The server's Sec-WebSocket-Accept does not answer the handshake.",
         0},
        {"a refused handshake",
         {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", {}, After::HangsUp},
         {"ended failed"},
         "The server refused the WebSocket connection (HTTP 403 Forbidden).",
         0},
        {"an end in the middle of a frame",
         {{}, serverFrame(1, "complete") + std::string("\x81\x64", 2) + "only ten b", After::HangsUp},
         {"accepted", "message complete", "ended failed"},
         "The connection to the server was lost.",
         0},
        {"a masked frame",
         {{}, serverFrame(1, "masked", "abcd"), After::ReadsTheClose},
         {"accepted", "ended failed"},
         "The server sent a masked frame.",
         1002},
        {"a text that is not UTF-8",
         {{}, serverFrame(1, "\xc3\x28"), After::ReadsTheClose},
         {"accepted", "ended failed"},
         "The server sent a text that is not valid UTF-8.",
         1007},
        {"a ping between fragments",
         {{},
          std::string("\x01\x02", 2) + "he" + serverFrame(9, "ping?") + serverFrame(0, "llo") +
              serverFrame(8, "\x0f\xa2"),
          After::ReadsTheClose},
         {"accepted", "message hello", "ended 4002"},
         "The server closed the connection (code 4002).",
         4002},
        {"a close frame with its code",
         {{},
          serverFrame(1, "last") + serverFrame(8, "\x0f\xa1"
                                                  "done"),
          After::ReadsTheClose},
         {"accepted", "message last", "ended 4001"},
         "The server closed the connection (code 4001): done.",
         4001},
    };
    // All cases run at once over a single pipe, so a connection that disturbed its neighbours
    // would spoil their results too.
    start();
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::map<std::string, std::string> urls;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        servers.push_back(std::make_unique<ScriptedServer>(cases[i].script));
        urls["a-" + std::to_string(i + 1)] = servers.back()->url();
    }
    // Ids lead from an open to its own server: case i has connection number i + 1 and id "a-" with
    // the same number.
    judge = [&](const gtk::RelayOpen& open) { grant(open.id, urls.at(open.id)); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        open(5, i + 1, "a-" + std::to_string(i + 1));
    }
    ASSERT_TRUE(until([&] { return ended_.size() == cases.size(); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "a-" + std::to_string(i + 1);
        EXPECT_EQ(heard(i + 1), cases[i].pageHears) << cases[i].name;
        EXPECT_EQ(ended_[id], std::vector<std::string>{cases[i].ownerHears}) << cases[i].name;
        EXPECT_EQ(servers[i]->closeCode(), cases[i].helperHears) << cases[i].name;
    }
    // The ping was answered with its payload, before the close.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Found by name, not by index, so cases can be added or moved without touching this check.
        if (std::string(cases[i].name) == "a ping between fragments") {
            EXPECT_EQ(servers[i]->frames(), std::vector<std::string>{"pong ping?"});
        }
    }
}

// Counts libsoup's warnings and failed assertions, from any thread, while it lives.
class SoupWarnings {
public:
    // `this` is handed to GLib as the callback's data, so the object must stay at its address
    // while the handler is set; copying is deleted for that reason.
    SoupWarnings()
        : handler_(g_log_set_handler("libsoup",
                                     static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                     &SoupWarnings::onLog, this)) {}
    ~SoupWarnings() { g_log_remove_handler("libsoup", handler_); }
    SoupWarnings(const SoupWarnings&) = delete;
    SoupWarnings& operator=(const SoupWarnings&) = delete;
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Static because GLib calls a plain function pointer. It may run on the relay thread while the
    // test reads lines(), hence the lock on both sides.
    static void onLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        auto* self = static_cast<SoupWarnings*>(data);
        const std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(message != nullptr ? message : "");
    }
    guint handler_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(RelayPipeTest, APageCloseAfterTheHelpersCloseWasAnsweredSendsNoSecondClose) {
    // Made before the relay thread starts, so warnings from the handshake on are counted.
    const SoupWarnings warnings;
    StalledServer closing(StalledServer::Mode::ClosesFirst);
    start();
    grantAll(closing.url());
    open(5, 1, "a-1");
    ASSERT_TRUE(until([&] { return heard(1).size() == 1; }));
    // The helper's close has been answered; the helper keeps its socket, so the connection
    // has not ended yet when the page closes too.
    ASSERT_TRUE(closing.closeAnswered());
    write(Kind::Close, 5, 1, "a-1");
    ASSERT_TRUE(until([&] { return hasEnded("a-1"); }));
    // Two closes cross here, the server's and the page's, yet the owner must get one notice. Its
    // text is left open.
    EXPECT_EQ(ended_["a-1"].size(), 1u);
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{});
}

} // namespace
} // namespace vantel::testing
