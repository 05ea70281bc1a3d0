// What a relayed connection carries beyond texts: the page's and the helper's close codes and
// reasons, failures told as failures, subprotocols and binary messages.
#include "relay_fixture.hpp"

namespace vantel::testing {
namespace {

using platform::WebSocketMessage;
using RelayCloses = RelayTest;

// The page's close data is a code, optionally followed by a space and the reason: "3001 all done"
// gives 3001 and "all done". Data that fails a check is discarded as a whole, so "4000 \xff"
// closes with 1000 and no reason rather than with 4000.
TEST_F(RelayCloses, ThePagesCodeAndReasonReachTheHelper) {
    struct Case {
        const char* name;
        std::optional<std::string> data;
        std::uint16_t code;
        std::string reason;
    };
    const Case cases[] = {
        {"none", std::nullopt, 1000, ""},
        {"code", "4000", 4000, ""},
        {"code and reason", "3001 all done", 3001, "all done"},
        {"the longest reason", "1000 " + std::string(123, 'r'), 1000, std::string(123, 'r')},
        // What no page script sends closes normally.
        {"reserved code", "1006", 1000, ""},
        {"reason too long", "1000 " + std::string(124, 'r'), 1000, ""},
        {"not UTF-8", "4000 \xff", 1000, ""},
        {"not a number", "bye", 1000, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = "abc-" + std::to_string(i + 1);
        // A connection of its own for each row, since a closed one cannot be closed again. Opening
        // exactly one per row keeps socket(i) in step with the table.
        open(id);
        Json close{{"op", "close"}, {"id", id}};
        // The first row leaves the member out altogether, which is not the same as sending an
        // empty one.
        if (c.data) {
            close["data"] = *c.data;
        }
        relay(close);
        EXPECT_EQ(socket(i)->closeCode, c.code);
        EXPECT_EQ(socket(i)->closeReason, c.reason);
    }
}

TEST_F(RelayCloses, TheHelpersCloseReachesThePageAndAFailureIsToldAsOne) {
    open("abc-1");
    open("abc-2");
    open("abc-3");
    ASSERT_TRUE(socket(0)->closeByPeer({4321, "bye"}));
    ASSERT_TRUE(socket(1)->fail(platform::Error{"The connection to the server was lost."}));
    // A send has to be outstanding before completeSend() can fail it.
    relay({{"op", "send"}, {"id", "abc-3"}, {"data", "x"}});
    ASSERT_TRUE(socket(2)->completeSend(platform::Error{"broken pipe"}));
    fake.queue.drain();

    // Only the helper's own close carries a code and reason to the page. A failed receive and a
    // failed send both arrive as "close" with empty data.
    EXPECT_EQ(deliveries(child), (std::vector<Delivery>{{"abc-1", "open", ""},
                                                        {"abc-2", "open", ""},
                                                        {"abc-3", "open", ""},
                                                        {"abc-1", "close", "4321 bye"},
                                                        {"abc-2", "close", ""},
                                                        {"abc-3", "close", ""}}));
    // The failed send on abc-3 adds no line of its own.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "relay: connection abc-1 ended (The server closed the connection.)",
                         "relay: connection abc-2 ended (The connection to the server was lost.)"}));
}

TEST_F(RelayCloses, ARefusedConnectionIsNeverOpen) {
    // Sent without accepting the handshake, so the connection fails before it was ever open and
    // the page sees "close" with no "open" before it.
    relay({{"op", "open"}, {"id", "abc-1"}});
    ASSERT_TRUE(socket(0)->fail(platform::Error{"The server refused the WebSocket connection (HTTP 403)."}));
    fake.queue.drain();
    EXPECT_EQ(deliveries(child), std::vector<Delivery>{(Delivery{"abc-1", "close", ""})});
    // A late handshake of the forgotten task tells nobody.
    socket(0)->open();
    fake.queue.drain();
    EXPECT_EQ(deliveries(child).size(), 1u);
}

TEST_F(RelayCloses, SubprotocolsAreOfferedAndTheHelpersChoiceTold) {
    relay({{"op", "open"}, {"id", "abc-1"}, {"data", "chat,  v2.chat"}});
    ASSERT_EQ(fake.session.webSockets.size(), 1u);
    // The list is rebuilt rather than copied: the two spaces after the comma become one.
    EXPECT_EQ(socket(0)->request.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Origin", "https://console.vantel.test"}, {"Sec-WebSocket-Protocol", "chat, v2.chat"}}));
    // The subprotocol the helper picked travels to the page as the data of "open".
    accept(0, "v2.chat");
    EXPECT_EQ(deliveries(child), std::vector<Delivery>{(Delivery{"abc-1", "open", "v2.chat"})});

    // Anything but tokens would change the request: refused before any connection.
    for (const Json& bad : {Json("chat\r\nX-Injected: 1"), Json("a b"), Json("a,"), Json(",a"), Json(7)}) {
        SCOPED_TRACE(bad.dump());
        relay({{"op", "open"}, {"id", "abc-2"}, {"data", bad}});
        // Still only the first connection's socket; the page is answered with "close" instead. The
        // number 7 is refused too, as the list must be a string.
        EXPECT_EQ(fake.session.webSockets.size(), 1u);
        EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-2", "close", ""}));
    }
}

TEST_F(RelayCloses, BinarySendsGoAsBinaryMessages) {
    open("abc-1");
    // The explicit length keeps the leading zero byte. The space before the "a" matters, because
    // "\x80a" would be read as one longer hex escape.
    const std::string bytes("\0\xff\x80 a", 5);
    relay({{"op", "binary"}, {"id", "abc-1"}, {"data", bytes}});
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "text"}});
    // The fake marks binary messages with "binary:", which shows that the two operations stay
    // distinct and in order.
    EXPECT_EQ(socket(0)->sent, (std::vector<std::string>{"binary:" + bytes, "text"}));
}

TEST_F(RelayCloses, TheEnginesOwnPathOffersTheSubprotocolsItWasGiven) {
    // Here the engine carries the connection and the application only judges the request, so the
    // header is read from the request it approved.
    const auto socket = web().openOnOwnPath(child, "abc-1", "chat");
    ASSERT_TRUE(socket);
    EXPECT_FALSE(socket->refused);
    EXPECT_EQ(socket->request.headers.back(),
              (std::pair<std::string, std::string>{"Sec-WebSocket-Protocol", "chat"}));
    const auto refused = web().openOnOwnPath(child, "abc-2", "chat\r\nX-Injected: 1");
    ASSERT_TRUE(refused);
    // The same malformed list is refused on this path as well, and in the way that lets the page
    // know.
    EXPECT_EQ(refused->refused, platform::RelayRefusal::TellPage);
}

} // namespace
} // namespace vantel::testing
