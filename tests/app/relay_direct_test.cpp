// Connections the engine carries on its own path: the application judges the open, keeps the
// bookkeeping and logs, and never relays their messages itself.
#include "relay_fixture.hpp"

namespace vantel::testing {
namespace {

class RelayDirect : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        web().carriesRelay = true;
    }
    fake::FakeRelayedSocket& carried(std::size_t index) { return *web().relayed.at(index); }
    void end(std::size_t index, std::optional<platform::Error> error) {
        carried(index).hooks.ended(std::move(error));
        fake.queue.drain();
    }
};

TEST_F(RelayDirect, AnAcceptedOpenGoesToTheEngineWithTheHandOversAddress) {
    open("abc-1");
    ASSERT_EQ(web().relayed.size(), 1u);
    EXPECT_EQ(carried(0).document, child);
    EXPECT_EQ(carried(0).id, "abc-1");
    EXPECT_EQ(carried(0).request.url.text(), "ws://127.0.0.1:8123/?token=tok_1");
    EXPECT_TRUE(fake.session.webSockets.empty()) << "the application opened a socket of its own";
    // The engine tells the page "open" itself, in order with what follows.
    EXPECT_TRUE(deliveries(child).empty());
    // A send that came around the engine's path is not the application's to carry.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "x"}});
    EXPECT_FALSE(carried(0).closedWith);
}

TEST_F(RelayDirect, TheHelpersHelloAndTheEndsAreLoggedOnce) {
    open("abc-1");
    open("abc-2");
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
    open("abc-1");
    ASSERT_EQ(web().relayed.size(), 3u);
    web().navigate(child, doorOrigin);
    fake.queue.drain();
    EXPECT_EQ(carried(2).closedWith, 1000);
    EXPECT_FALSE(carried(0).closedWith);
    EXPECT_FALSE(carried(1).closedWith);
}

TEST_F(RelayDirect, ReplacedAndEndedDocumentsCloseTheirConnectionsWithoutLateNotices) {
    open("abc-1");
    open("abc-1");
    EXPECT_EQ(carried(0).closedWith, 1000);
    // The first connection's late end says nothing about the second.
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
