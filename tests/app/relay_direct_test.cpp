// Connections the engine carries on its own path: the application judges each open, keeps the
// bookkeeping and logs, and never relays their messages itself.
#include "relay_fixture.hpp"

namespace vantel::testing {
namespace {

class RelayDirect : public RelayTest {
protected:
    fake::FakeRelayedSocket& carry(const std::string& id, const platform::FrameInfo& from) {
        const auto socket = web().openOnOwnPath(from, id);
        EXPECT_TRUE(socket) << "the engine has no relay judge";
        fake.queue.drain();
        return *socket;
    }
    fake::FakeRelayedSocket& carry(const std::string& id) { return carry(id, child); }
    fake::FakeRelayedSocket& carried(std::size_t index) { return *web().relayed.at(index); }
    void end(std::size_t index, std::optional<platform::Error> error) {
        carried(index).hooks.ended(std::move(error));
        fake.queue.drain();
    }
};

TEST_F(RelayDirect, AGrantedOpenGoesToTheHandOversAddress) {
    const auto& socket = carry("abc-1");
    EXPECT_FALSE(socket.refused);
    EXPECT_EQ(socket.request.url.text(), "ws://127.0.0.1:8123/?token=tok_1");
    ASSERT_EQ(socket.request.headers.size(), 1u);
    EXPECT_EQ(socket.request.headers[0],
              (std::pair<std::string, std::string>{"Origin", "https://console.vantel.test"}));
    EXPECT_TRUE(fake.session.webSockets.empty()) << "the application opened a socket of its own";
    // The engine tells the page "open" itself, in order with what follows.
    EXPECT_TRUE(deliveries(child).empty());
    // A send or close that came around the engine's path is not the application's to carry.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "x"}});
    EXPECT_FALSE(socket.closedWith);
}

TEST_F(RelayDirect, OpensThatAreNotHeardOrCannotBeCarriedAreRefused) {
    EXPECT_EQ(carry("abc-1", frame(8, {"https", "elsewhere.test", 0})).refused,
              platform::RelayRefusal::Silent);
    EXPECT_EQ(carry("abc-1", frame(9, {"http", "console.vantel.test", 0})).refused,
              platform::RelayRefusal::Silent);
    EXPECT_EQ(carry("ABC-1").refused, platform::RelayRefusal::Silent);
    // Heard, but with no hand-over in force: the page is told "close".
    AppTestAccess::setPort(*app, "");
    EXPECT_EQ(carry("abc-2").refused, platform::RelayRefusal::TellPage);
    EXPECT_TRUE(lines.empty());
}

TEST_F(RelayDirect, TheHelpersHelloAndTheEndsAreLoggedOnce) {
    carry("abc-1");
    carry("abc-2");
    ASSERT_TRUE(carried(0).hooks.noteworthy(R"({"t": "hello", "v": 1})"));
    ASSERT_FALSE(carried(0).hooks.noteworthy(R"({"t": "echo"})"));
    carried(0).hooks.noted();
    end(0, platform::Error{"The server closed the connection (code 1001)."});
    end(0, platform::Error{"again"});
    end(1, std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "relay: the helper answered (connection abc-1)",
                         "relay: connection abc-1 ended (The server closed the connection (code 1001).)"}));
    // Both are forgotten: a new open of the same id is a connection of its own, and nothing
    // the application holds closes it.
    carry("abc-1");
    web().navigate(child, doorOrigin);
    fake.queue.drain();
    EXPECT_EQ(carried(2).closedWith, 1000);
    EXPECT_FALSE(carried(0).closedWith);
    EXPECT_FALSE(carried(1).closedWith);
}

TEST_F(RelayDirect, ReplacedAndEndedDocumentsDropLateNotices) {
    carry("abc-1");
    carry("abc-1");
    // The engine replaces the first itself; its late end says nothing about the second.
    end(0, platform::Error{"late"});
    EXPECT_TRUE(lines.empty());
    web().endWebContent();
    fake.queue.drain();
    EXPECT_EQ(carried(1).closedWith, 1000);
    end(1, platform::Error{"the page's web process ended"});
    EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace vantel::testing
