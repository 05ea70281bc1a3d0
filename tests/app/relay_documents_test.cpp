/*
 * Checks that a relay connection belongs to the one document that opened it: other documents can't
 * use it, and it is closed when its document goes. A test posts JSON requests to a fake web view
 * under a chosen FrameInfo, drains the fake queue so that the application acts on them, plays the
 * helper through the fake sockets and reads the page calls back as Delivery values. Sockets are
 * numbered in the order they were opened, across all documents, so an index given to socket() or
 * accept() depends on every open before it.
 */
#include "case_name.hpp"
#include "relay_fixture.hpp"

#include <functional>

namespace vantel::testing {
namespace {

using platform::WebSocketMessage;
using RelayDocuments = RelayTest;

TEST_F(RelayDocuments, ADocumentWindowGetsItsOwnAnswers) {
    const auto main = fake.lastWebView();
    const auto view = std::dynamic_pointer_cast<fake::FakeWebView>(
        main->requestNewWindow(Url::parse("https://console.vantel.test/api/documents/17")));
    ASSERT_TRUE(view);
    // Frame id 1 is also the id of the main window's page, so an answer routed by frame id without
    // regard to the view could land in the wrong window. The fixture's post() goes through web();
    // here the request goes to the new view itself and the queue is drained by hand.
    const auto document = view->frameInfo(1, true, doorOrigin);
    ASSERT_TRUE(view->postMessage("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, document));
    fake.queue.drain();
    accept(0);
    ASSERT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Text, "for the window"}));
    fake.queue.drain();

    EXPECT_EQ(deliveriesIn(*view, document),
              (std::vector<Delivery>{{"abc-1", "open", ""}, {"abc-1", "message", "for the window"}}));
    EXPECT_TRUE(main->functionCalls.empty()) << "the main window's page shares the frame id";
}

TEST_F(RelayDocuments, AnotherDocumentCannotUseOrReplaceAConnection) {
    open("abc-1");
    const auto other = frame(8);
    // The same frame after a navigation is another document too.
    const auto later = web().navigate(frame(9), doorOrigin);
    for (const auto& intruder : {other, later}) {
        post("vantelHelper", {{"op", "send"}, {"id", "abc-1"}, {"data", "intruder"}}, intruder);
        post("vantelHelper", {{"op", "close"}, {"id", "abc-1"}}, intruder);
    }
    // Knowing the id is not enough: neither the foreign send nor the foreign close reached the
    // connection that frame 7 had opened as abc-1.
    EXPECT_TRUE(socket(0)->sent.empty());
    EXPECT_FALSE(socket(0)->closeCode);

    // The same id opened elsewhere is a connection of its own, and the first one goes on.
    post("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, other);
    // The open from the other document adds socket 1 instead of replacing socket 0, which a second
    // open from the same document would do.
    ASSERT_EQ(fake.session.webSockets.size(), 2u);
    EXPECT_FALSE(socket(0)->closeCode);
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "mine"}});
    EXPECT_EQ(socket(0)->sent, std::vector<std::string>{"mine"});
    EXPECT_TRUE(socket(1)->sent.empty());
    // Socket 1 was never accepted, so this failure is the first thing its document hears about it.
    ASSERT_TRUE(socket(1)->fail(platform::Error{"gone"}));
    fake.queue.drain();
    EXPECT_EQ(deliveries(child), std::vector<Delivery>{(Delivery{"abc-1", "open", ""})});
    // It never opened: the page hears only of the failure.
    EXPECT_EQ(deliveries(other), std::vector<Delivery>{(Delivery{"abc-1", "close", ""})});
}

// Every way a document goes: its connections are closed to the helper, and nothing more reaches
// the page from them.
struct EndCase {
    // Names the case in test output and also picks the branch in the test body: a renamed
    // "WebContent" row would be checked against the expectations of the other rows.
    std::string name;
    std::function<void(fake::FakeWebView& view, const platform::FrameInfo& document)> end;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const EndCase& row, std::ostream* out) {
    *out << row.name;
}

class DocumentEnd : public RelayTest, public ::testing::WithParamInterface<EndCase> {};

// Sockets 0 and 1 belong to the child frame and socket 2 to frame 8, under an id the child uses
// too, so closing by id alone would show up here.
TEST_P(DocumentEnd, ClosesItsConnectionsAndNoOthers) {
    open("abc-1");
    open("abc-2");
    const auto other = frame(8);
    post("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, other);
    // Not drained on purpose: the message is still queued when the document ends, and it must be
    // dropped rather than delivered to whatever comes after.
    ASSERT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Text, "in flight"}));

    GetParam().end(web(), child);
    fake.queue.drain();

    EXPECT_EQ(socket(0)->closeCode, 1000);
    EXPECT_EQ(socket(1)->closeCode, 1000);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(deliveries(child), (std::vector<Delivery>{{"abc-1", "open", ""}, {"abc-2", "open", ""}}))
        << "nothing is delivered after the end";
    // The web content holds every document of the view, so its end takes frame 8's connection
    // along; the other two ways end the child document alone.
    if (GetParam().name == "WebContent") {
        EXPECT_EQ(socket(2)->closeCode, 1000);
    } else {
        EXPECT_FALSE(socket(2)->closeCode);
        post("vantelHelper", {{"op", "send"}, {"id", "abc-1"}, {"data", "still here"}}, other);
        EXPECT_EQ(socket(2)->sent, std::vector<std::string>{"still here"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    RelayDocuments, DocumentEnd,
    ::testing::Values(EndCase{"Navigated",
                              [](fake::FakeWebView& view, const platform::FrameInfo& document) {
                                  // The origin navigated to is empty, so the connections must end
                                  // because the document was replaced, whatever was loaded in its
                                  // place.
                                  view.navigate(document, {"", "", 0});
                              }},
                      EndCase{"Ended",
                              [](fake::FakeWebView& view, const platform::FrameInfo& document) {
                                  view.endDocuments({document});
                              }},
                      EndCase{"WebContent", [](fake::FakeWebView& view,
                                               const platform::FrameInfo&) { view.endWebContent(); }}),
    CaseName{});

TEST_F(RelayDocuments, AReloadedPageClosesEveryConnectionOfItsDocuments) {
    for (const auto* id : {"abc-1", "abc-2", "abc-3"}) {
        open(id);
    }
    // navigate() hands back the frame info of the new document; the old value in child still names
    // the document that is gone.
    const auto reloaded = web().navigate(child, doorOrigin);
    fake.queue.drain();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(socket(i)->closeCode, 1000);
    }
    // The new document counts from 1 again, on connections of its own.
    post("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, reloaded);
    // The old document used sockets 0 to 2, so the new one's first connection is socket 3,
    // although its id is abc-1 again.
    accept(3);
    EXPECT_FALSE(socket(3)->closeCode);
    EXPECT_EQ(deliveries(reloaded), std::vector<Delivery>{(Delivery{"abc-1", "open", ""})});
}

// A list on the helper channel is worked through in order, and a bad element is skipped without
// stopping the rest. Of the eight elements here, two opens make two sockets, "first" and "second"
// go out on socket 0, the final close ends socket 1, and the plain text, the upper-case id and the
// numeric data have no effect.
TEST_F(RelayDocuments, RequestsPostedTogetherAreEachTakenAsIfAlone) {
    relay(Json::array({{{"op", "open"}, {"id", "abc-1"}},
                       {{"op", "send"}, {"id", "abc-1"}, {"data", "first"}},
                       "not an object",
                       {{"op", "send"}, {"id", "ABC-1"}, {"data", "bad id"}},
                       {{"op", "send"}, {"id", "abc-1"}, {"data", 7}},
                       {{"op", "open"}, {"id", "abc-2"}},
                       {{"op", "send"}, {"id", "abc-1"}, {"data", "second"}},
                       {{"op", "close"}, {"id", "abc-2"}}}));
    ASSERT_EQ(fake.session.webSockets.size(), 2u);
    EXPECT_EQ(socket(0)->sent, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(socket(1)->closeCode, 1000);
    // App requests are objects, never lists.
    post("vantelApp", Json::array({{{"op", "get-the-app"}}}), child);
    EXPECT_TRUE(fake.app.openedUrls.empty());
}

TEST_F(RelayDocuments, AMessageLargerThanTheLimitClosesTheConnection) {
    open("abc-1");
    // The limit is 64 * 1024 * 1024 = 67108864 bytes; this message has 67108865 and is refused
    // before anything is handed to the socket.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", std::string(64 * 1024 * 1024 + 1, 'x')}});
    EXPECT_TRUE(socket(0)->sent.empty());
    EXPECT_EQ(socket(0)->closeCode, 1009);
    // The page hears the code this side closed with.
    EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-1", "close", "1009"}));
    // Exactly at the limit still goes out.
    open("abc-2");
    relay({{"op", "send"}, {"id", "abc-2"}, {"data", std::string(64 * 1024 * 1024, 'x')}});
    // Counts messages, not bytes: the one large text went out whole.
    EXPECT_EQ(socket(1)->sent.size(), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "relay: connection abc-1 ended (a message of the page is larger than 64 MiB)"});
}

TEST_F(RelayDocuments, DeliveriesOfOneTurnReachEachDocumentTogether) {
    const auto other = frame(8);
    open("abc-1");
    post("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, other);
    // Baseline taken after both opens, so that their own deliveries don't count in the difference
    // below.
    const int before = web().batches;
    ASSERT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Text, "one"}));
    ASSERT_TRUE(socket(1)->deliver({WebSocketMessage::Kind::Text, "for the other"}));
    // Both messages are waiting when this drain runs, which makes them one turn. The later drains
    // hold one event each, giving 2 + 1 + 1 = 4 batches.
    fake.queue.drain();
    ASSERT_TRUE(socket(0)->deliver({WebSocketMessage::Kind::Text, "two"}));
    fake.queue.drain();
    ASSERT_TRUE(socket(0)->fail(platform::Error{"the helper stopped"}));
    fake.queue.drain();

    // The first turn: one batch per document; then one for the message and one for the close.
    EXPECT_EQ(web().batches - before, 4);
    EXPECT_EQ(deliveries(child), (std::vector<Delivery>{{"abc-1", "open", ""},
                                                        {"abc-1", "message", "one"},
                                                        {"abc-1", "message", "two"},
                                                        {"abc-1", "close", ""}}));
}

} // namespace
} // namespace vantel::testing
