/*
 * Follows messages and endings from a relayed socket to the page frame that opened it. A test
 * opens a connection, makes the fake socket deliver or fail, and then drains the fake main queue,
 * because the application handles socket results there and the page sees nothing before that.
 * Deliveries are then compared as connection id, kind and data. The tests also cover the log
 * lines, the encoding of binary data, the separation of frames, and results that arrive when the
 * connection or the application object is gone.
 */
#include "case_name.hpp"
#include "relay_fixture.hpp"

namespace vantel::testing {
namespace {

using platform::WebSocketMessage;
using SocketBridge = RelayTest;

TEST_F(SocketBridge, MessagesReachTheFrameThatOpenedAndTheNextReceiveIsArmed) {
    open("abc-1");
    const auto task = socket(0);
    EXPECT_TRUE(task->deliver({WebSocketMessage::Kind::Text, "one"}));
    // Carried to the main queue first.
    EXPECT_EQ(deliveries(child).size(), 1u);
    // The delivery used up the receive armed for this connection. Another is armed only once the
    // message has been handled on the main queue, so at most one is outstanding, and "two" can be
    // delivered only after the drain.
    EXPECT_EQ(task->pendingReceives(), 0u);
    fake.queue.drain();
    EXPECT_EQ(task->pendingReceives(), 1u);
    EXPECT_TRUE(task->deliver({WebSocketMessage::Kind::Text, "two"}));
    fake.queue.drain();

    EXPECT_EQ(deliveries(child),
              (std::vector<Delivery>{
                  {"abc-1", "open", ""}, {"abc-1", "message", "one"}, {"abc-1", "message", "two"}}));
    // Another frame of the page hears nothing, and ordinary messages leave no log line.
    EXPECT_TRUE(deliveries(frame(1)).empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(SocketBridge, AReceiveErrorIsLoggedAndClosedToTheRecordedFrame) {
    open("abc-1");
    EXPECT_TRUE(socket(0)->fail(platform::Error{"Could not connect: Connection refused"}));
    fake.queue.drain();

    // The error text goes to the log only; the page gets a "close" with empty data.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "relay: connection abc-1 ended (Could not connect: Connection refused)"});
    EXPECT_EQ(deliveries(child), (std::vector<Delivery>{{"abc-1", "open", ""}, {"abc-1", "close", ""}}));
    EXPECT_FALSE(socket(0)->closeCode) << "an ended connection is not cancelled";
    EXPECT_EQ(socket(0)->pendingReceives(), 0u);
    // Forgotten.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "late"}});
    // The record of the connection went with the error, so a late send finds no socket to go to.
    EXPECT_TRUE(socket(0)->sent.empty());
}

// The case name comes first in each row, for the base, followed by these two fields in order.
struct HelloCase : NamedCase {
    std::string text;
    bool logged;
};

class HelloPrefix : public RelayTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(HelloPrefix, LogsTheHelpersAnswer) {
    open("abc-1");
    EXPECT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Text, GetParam().text}));
    fake.queue.drain();
    EXPECT_EQ(lines, GetParam().logged
                         ? std::vector<std::string>{"relay: the helper answered (connection abc-1)"}
                         : std::vector<std::string>{});
    // The page receives the text unchanged whether or not it was logged.
    EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-1", "message", GetParam().text}));
}

// Only the start of the text is compared, with or without a space after the colon. The row without
// a closing brace is not valid JSON and still counts, while "hellos" fails at the closing quote
// and a leading space fails at once.
INSTANTIATE_TEST_SUITE_P(SocketBridge, HelloPrefix,
                         ::testing::Values(HelloCase{"WithSpace", R"({"t": "hello", "v": 2})", true},
                                           HelloCase{"Compact", R"({"t":"hello"})", true},
                                           HelloCase{"ExactlyThePrefix", R"({"t":"hello")", true},
                                           HelloCase{"LongerType", R"({"t":"hellos"})", false},
                                           HelloCase{"LeadingSpace", R"( {"t":"hello"})", false},
                                           HelloCase{"OtherMember", R"({"type":"hello"})", false},
                                           HelloCase{"Pong", R"({"t":"pong"})", false}),
                         CaseName{});

// The page takes binary as its binaryType says, so it gets the bytes themselves, as base64.
TEST_F(SocketBridge, BinaryMessagesReachThePageByteForByte) {
    open("abc-1");
    // The first row is not valid UTF-8, so it would not survive being treated as text. The padding
    // follows the length: one byte gives "AA==", two give "YWI=" and three give "YWJj". The zero
    // byte needs an explicit length, because a plain literal would end there.
    const std::pair<std::string, std::string> cases[] = {
        {"ok \xff\xc3(\xe2\x82 \xc3\xa9", "b2sg/8Mo4oIgw6k="},
        {std::string("\0", 1), "AA=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"", ""}};
    for (const auto& [bytes, base64] : cases) {
        EXPECT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Data, bytes}));
        fake.queue.drain();
        EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-1", "binary", base64}));
    }
    // Five messages later there is still exactly one receive armed, not one per message.
    EXPECT_EQ(socket(0)->pendingReceives(), 1u);
}

TEST_F(SocketBridge, DeliveredTextArrivesUnchanged) {
    // Each text holds something that would change or end a script if it were pasted into one:
    // quotes, backslashes, line ends, U+2028, a closing tag. The length 12 keeps the part after
    // the NUL.
    const std::vector<std::string> texts = {R"(it's "quoted" \ and \\ ')",
                                            "line\nbreak\r\nand\ttab",
                                            "separators \u2028 and \u2029",
                                            "</script><script>alert(1)</script>",
                                            "'); alert(1); ('",
                                            std::string("nul \0 inside", 12),
                                            ""};
    open("abc-1");
    for (const std::string& text : texts) {
        ASSERT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Text, text}));
        fake.queue.drain();
    }
    std::vector<std::string> received;
    for (const Delivery& delivery : deliveries(child)) {
        // Skips the "open" delivery. Comparing whole lists then also proves that the empty text
        // arrived as a message of its own.
        if (delivery.kind == "message") {
            received.push_back(delivery.data);
        }
    }
    EXPECT_EQ(received, texts);
}

TEST_F(SocketBridge, ClosedForAConnectionNoLongerRecordedTellsNobody) {
    app->closed({child.pageId, child.documentId, "gone-1"});
    fake.queue.drain();
    // No call of any kind reached the page, not even for another connection.
    EXPECT_TRUE(web().functionCalls.empty());
}

TEST_F(SocketBridge, ClosedKeepsTheApplicationObjectUntilThePageIsTold) {
    open("abc-1");
    app->closed({child.pageId, child.documentId, "abc-1"});
    // Drops the test's reference while the notice is still queued. The notice arrives all the
    // same, so the queued work must keep the object alive.
    app.reset();
    fake.queue.drain();
    EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-1", "close", ""}));
}

TEST_F(SocketBridge, ReceivedResultsAreDroppedOnceTheApplicationObjectIsGone) {
    open("abc-1");
    // The view and its call count are taken before the reset, since the application object cannot
    // be asked afterwards. Unlike a close already under way, a message arriving now is dropped.
    const auto view = fake.lastWebView();
    const auto before = view->functionCalls.size();
    app.reset();
    EXPECT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Text, "late"}));
    fake.queue.drain();
    EXPECT_EQ(view->functionCalls.size(), before);
}

TEST_F(SocketBridge, ConnectionsOfTwoFramesStayApart) {
    const auto other = frame(8);
    open("aaa-1");
    // Posted by hand because the connection must belong to the other frame. Sockets are numbered
    // in order of opening, so this one is socket 1.
    post("vantelHelper", {{"op", "open"}, {"id", "bbb-1"}}, other);
    accept(1);
    EXPECT_TRUE(socket(1)->deliver({WebSocketMessage::Kind::Text, "for b"}));
    EXPECT_TRUE(socket(0)->fail(platform::Error{"gone"}));
    fake.queue.drain();
    EXPECT_EQ(deliveries(child), (std::vector<Delivery>{{"aaa-1", "open", ""}, {"aaa-1", "close", ""}}));
    EXPECT_EQ(deliveries(other),
              (std::vector<Delivery>{{"bbb-1", "open", ""}, {"bbb-1", "message", "for b"}}));
}

} // namespace
} // namespace vantel::testing
