/*
 * Checks what the application does with a page's messages on its two channels: vantelHelper for
 * connections to the helper, vantelApp for requests to the application itself. Each test posts a
 * body under some frame and origin, then looks at the side effects in the fakes: sockets made,
 * texts sent, URLs opened, panels shown, calls made back into the page, and log lines. A message
 * passes several gates, namely the sender's origin, the channel, the shape of the body and the
 * form of the id, and one that fails a gate is dropped without an answer. Most tests rely on
 * RelayTest::SetUp having handed over port 8123 and token tok_1.
 */
#include "case_name.hpp"
#include "relay_fixture.hpp"

namespace vantel::testing {
namespace {

using platform::SecurityOrigin;
using PageMessages = RelayTest;

// Senders: only the door's origin is heard: its scheme, host and port.
struct SenderCase : NamedCase {
    SecurityOrigin origin;
    // Whether both channels should act on a message from this origin.
    bool heard;
};

class Sender : public RelayTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(Sender, IsHeardOnBothChannels) {
    // An ordinary subframe, not the main one, so the origin alone decides whether it is heard.
    const auto from = frame(9, GetParam().origin);
    post("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, from);
    post("vantelApp", {{"op", "get-the-app"}}, from);
    // A refused sender made no socket, and accept(0) would then throw from at(0).
    if (!fake.session.webSockets.empty()) {
        accept(0);
    }
    // One number serves three checks: a heard sender causes one socket, one opened URL and one
    // "open" delivery, a refused one none of them.
    const std::size_t expected = GetParam().heard ? 1 : 0;
    EXPECT_EQ(fake.session.webSockets.size(), expected);
    EXPECT_EQ(fake.app.openedUrls.size(), expected);
    EXPECT_EQ(deliveries(from).size(), expected) << "a refused sender gets no answer either";
}

// Port 0 means that the origin names no port. Each refused row but the last changes one part of
// the door's origin, so every part has to match exactly: a subdomain, another port or a capital
// letter in the host is enough to be refused.
INSTANTIATE_TEST_SUITE_P(
    PageMessages, Sender,
    ::testing::Values(SenderCase{"DoorHost", {"https", "console.vantel.test", 0}, true},
                      SenderCase{"DoorHostOnAnotherPort", {"https", "console.vantel.test", 8443}, false},
                      SenderCase{"OtherHost", {"https", "login.microsoftonline.com", 0}, false},
                      SenderCase{"SubdomainOfTheDoor", {"https", "evil.console.vantel.test", 0}, false},
                      SenderCase{"OtherScheme", {"http", "console.vantel.test", 0}, false},
                      SenderCase{"HostInOtherCase", {"https", "Console.vantel.test", 0}, false},
                      SenderCase{"OpaqueOrigin", {"", "", 0}, false}),
    CaseName{});

// Launched with a door of the test's choosing, the helper handed over.
class OwnDoor : public AppTest {
protected:
    // Replaces the fixture's application with one built on a copy of its configuration. The
    // delegate is set before finishLaunching() so that the launch reaches the new object, and the
    // port and token are given straight to handOver() instead of through a line of launcher
    // output. The door must be a URL that parses, because the result is dereferenced unchecked.
    void launchWithDoor(const char* door) {
        Config own = config();
        own.door = *Url::parse(door);
        app = App::create(fake, own, [this](std::string_view line) { lines.emplace_back(line); });
        fake.app.setDelegate(app);
        fake.app.finishLaunching();
        app->handOver("8123", "tok");
        fake.queue.drain();
    }
};

// A door that names its port hears only documents on that port, and tells the helper so.
TEST_F(OwnDoor, WithAPortHearsThatPortOnly) {
    launchWithDoor("http://127.0.0.1:8080");
    // The matching port comes last, so the single socket expected below can't be explained by only
    // the first message being heard. Adding the port to 10 gives each sender a frame id of its
    // own: 10, 8091 and 8090.
    for (const int port : {0, 8081, 8080}) {
        const auto from = web().frameInfo(10 + port, false, {"http", "127.0.0.1", port});
        web().postMessage("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, from);
    }
    fake.queue.drain();
    ASSERT_EQ(fake.session.webSockets.size(), 1u);
    EXPECT_EQ(fake.session.webSockets[0]->request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Origin", "http://127.0.0.1:8080"}}));
}

TEST_F(OwnDoor, WithoutAHostHearsNobody) {
    // This parses as a URL but has no host. The first origin below equals it in scheme, host and
    // port, so a plain comparison would let it through; a door without a host must match nothing.
    launchWithDoor("mailto:console@vantel.test");
    for (const SecurityOrigin& origin : {SecurityOrigin{"mailto", "", 0}, SecurityOrigin{"", "", 0}}) {
        const auto from = web().frameInfo(1, true, origin);
        web().postMessage("vantelHelper", {{"op", "open"}, {"id", "abc-1"}}, from);
        web().postMessage("vantelApp", {{"op", "get-the-app"}}, from);
    }
    fake.queue.drain();
    EXPECT_TRUE(fake.session.webSockets.empty());
    EXPECT_TRUE(fake.app.openedUrls.empty());
}

// Connection ids: the form the relay script makes, and nothing else.
struct IdCase : NamedCase {
    // Sent as it stands, including a line feed or quote that the form doesn't allow.
    std::string id;
    bool accepted;
};

class ConnectionId : public RelayTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(ConnectionId, OpensOnlyWhenWellFormed) {
    // open() accepts the handshake only if a socket was added, so refused ids can take the same
    // path. An accepted id therefore yields one socket and one "open" delivery.
    open(GetParam().id);
    EXPECT_EQ(fake.session.webSockets.size(), GetParam().accepted ? 1u : 0u);
    EXPECT_EQ(deliveries(child).size(), GetParam().accepted ? 1u : 0u);
}

// The rows fix the limits from both sides: up to 40 lower-case letters or digits, a hyphen, then
// up to 9 digits. 40 characters pass and 41 fail; 9 digits pass and 10 fail. The line feed row
// requires the match to run to the very end of the text.
INSTANTIATE_TEST_SUITE_P(
    PageMessages, ConnectionId,
    ::testing::Values(IdCase{"Letters", "abc-1", true}, IdCase{"Mixed", "0z9-7", true},
                      IdCase{"NineDigitCounter", "abc-123456789", true},
                      IdCase{"FortyCharacterFrame", std::string(40, 'a') + "-1", true},
                      IdCase{"UpperCase", "ABC-1", false}, IdCase{"Underscore", "abc_1", false},
                      IdCase{"NoCounter", "abc-", false}, IdCase{"NoFrame", "-1", false},
                      IdCase{"TenDigitCounter", "abc-1234567890", false},
                      IdCase{"FortyOneCharacterFrame", std::string(41, 'a') + "-1", false},
                      IdCase{"FinalLineFeed", "abc-1\n", false}, IdCase{"QuoteInside", "abc'-1", false},
                      IdCase{"Empty", "", false}),
    CaseName{});

TEST_F(PageMessages, MalformedMessagesAreDroppedSilently) {
    // Each body misses one requirement: being an object, having a known op spelled exactly, or
    // having an id that is text. The first is a list, which the helper channel does take, but
    // neither of its elements is an object.
    const std::vector<Json> bodies = {
        Json::array({"open", "abc-1"}),
        Json("open"),
        nullptr,
        {{"id", "abc-1"}},
        {{"op", 1}, {"id", "abc-1"}},
        {{"op", "OPEN"}, {"id", "abc-1"}},
        {{"op", "open"}},
        {{"op", "open"}, {"id", 1}},
        {{"op", "connect"}, {"id", "abc-1"}},
    };
    for (const Json& body : bodies) {
        relay(body);
    }
    EXPECT_TRUE(fake.session.webSockets.empty());
    EXPECT_TRUE(deliveries(child).empty());
    EXPECT_TRUE(lines.empty());
}

// Every request here is one that the other channel would act on, so the channel alone must be what
// stops it.
TEST_F(PageMessages, EachChannelCarriesOnlyItsOwnRequests) {
    post("vantelApp", {{"op", "open"}, {"id", "abc-1"}}, child);
    post("vantelHelper", {{"op", "get-the-app"}, {"id", "abc-1"}}, child);
    post("vantelHelper", {{"op", "repositories"}, {"id", "abc-1"}, {"names", {"alpha"}}}, child);
    EXPECT_TRUE(fake.session.webSockets.empty());
    EXPECT_TRUE(fake.app.openedUrls.empty());
    EXPECT_TRUE(AppTestAccess::needed(*app).empty());
}

TEST_F(PageMessages, OpenConnectsToTheHelperWithItsOwnPortAndToken) {
    // The page adds a URL with a port and token of its own. The request must be built from the
    // handed-over values, so none of this may show up in it.
    relay({{"op", "open"}, {"id", "abc-1"}, {"url", "ws://127.0.0.1:9999/?token=page"}});

    ASSERT_EQ(fake.session.webSockets.size(), 1u);
    const auto& request = socket(0)->request;
    EXPECT_EQ(request.url.text(), "ws://127.0.0.1:8123/?token=tok_1");
    EXPECT_EQ(request.cachePolicy, platform::CachePolicy::UseProtocolCachePolicy);
    EXPECT_EQ(request.timeout, std::chrono::seconds{60});
    EXPECT_EQ(request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Origin", "https://console.vantel.test"}}));
    // The task is started and already waiting for one message before the helper has answered the
    // handshake.
    EXPECT_TRUE(socket(0)->resumed);
    EXPECT_EQ(socket(0)->pendingReceives(), 1u);
    // Told once the helper has accepted, in the frame that asked.
    EXPECT_TRUE(deliveries(child).empty());
    accept(0);
    EXPECT_EQ(deliveries(child), std::vector<Delivery>{(Delivery{"abc-1", "open", ""})});
    // The main frame did not ask, so it hears nothing.
    EXPECT_TRUE(deliveries(frame(1)).empty());
}

TEST_F(PageMessages, OpenUsesTheLatestHandOver) {
    // A later port line replaces both port and token for connections opened from then on.
    fake.launcher.output(0, "#port=9001&token=second\n");
    fake.queue.drain();
    open("abc-1");
    EXPECT_EQ(socket(0)->request.url.text(), "ws://127.0.0.1:9001/?token=second");
}

// The same launch as RelayTest::SetUp but without the helper's port line, so there is no port or
// token to connect with.
class BeforeHandOver : public RelayTest {
protected:
    void SetUp() override {
        launch();
        fake.engine.dataStore.completeRemovals();
        child = frame(7);
    }
};

// With nowhere to connect, the page is answered at once with "close", as if the connection had
// failed, instead of being left waiting for an "open".
TEST_F(BeforeHandOver, OpenIsAnsweredWithClose) {
    open("abc-1");
    EXPECT_TRUE(fake.session.webSockets.empty());
    EXPECT_EQ(deliveries(child), std::vector<Delivery>{(Delivery{"abc-1", "close", ""})});
}

TEST_F(PageMessages, ARefusedPortLineLeavesTheHandOverInForce) {
    // Arabic-Indic digits are no port: the earlier port and token still count.
    fake.launcher.output(0, "#port=\u0668\u0661&token=t\n");
    fake.queue.drain();
    open("abc-1");
    EXPECT_EQ(socket(0)->request.url.text(), "ws://127.0.0.1:8123/?token=tok_1");
}

TEST_F(PageMessages, ASecondOpenUnderOneIdReplacesTheFirst) {
    open("abc-1");
    // Left uncompleted, so that this send can fail after its connection has been replaced.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "to the first"}});
    open("abc-1");

    ASSERT_EQ(fake.session.webSockets.size(), 2u);
    // The page gets no "close" for the replaced connection. It would carry the same id, and the
    // page could take it for the end of the new one.
    EXPECT_EQ(socket(0)->closeCode, 1000);
    EXPECT_FALSE(socket(1)->closeCode);

    // The first connection's late results are dropped: its cancelled receive, a failed send.
    EXPECT_TRUE(socket(0)->completeSend(platform::Error{"broken pipe"}));
    fake.queue.drain();
    EXPECT_TRUE(lines.empty());
    // Two opens with nothing between or after them: neither the replacement nor the late failure
    // was reported.
    EXPECT_EQ(deliveries(child), (std::vector<Delivery>{{"abc-1", "open", ""}, {"abc-1", "open", ""}}));

    // Sends and messages concern the second one.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "to the second"}});
    EXPECT_EQ(socket(0)->sent, std::vector<std::string>{"to the first"});
    EXPECT_EQ(socket(1)->sent, std::vector<std::string>{"to the second"});
    EXPECT_TRUE(socket(1)->deliver({platform::WebSocketMessage::Kind::Text, "hi"}));
    fake.queue.drain();
    EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-1", "message", "hi"}));
}

TEST_F(PageMessages, SendGoesOutAsOneTextMessage) {
    open("abc-1");
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", R"({"t":"ping","n":1})"}});
    // An empty text is still a message and goes out as one; it is not treated as missing data.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", ""}});
    EXPECT_EQ(socket(0)->sent, (std::vector<std::string>{R"({"t":"ping","n":1})", ""}));
}

TEST_F(PageMessages, SendWithoutConnectionOrWithDataThatIsNotTextIsDropped) {
    // Posted before any connection exists. It is not kept for later, as the empty list at the end
    // shows even though abc-1 is opened next.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "nobody"}});
    open("abc-1");
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", 42}});
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", {"x"}}});
    relay({{"op", "send"}, {"id", "abc-1"}});
    relay({{"op", "send"}, {"id", "abc-2"}, {"data", "other id"}});
    EXPECT_TRUE(socket(0)->sent.empty());
}

TEST_F(PageMessages, AFailedSendClosesTheConnectionToItsFrame) {
    open("abc-1");
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "x"}});
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "y"}});
    // Completes one send, the "x"; the "y" stays outstanding for the failure below.
    EXPECT_TRUE(socket(0)->completeSend());
    fake.queue.drain();
    // A send that succeeds is counted out of the page's bufferedAmount.
    EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-1", "sent", "1"}));

    EXPECT_TRUE(socket(0)->completeSend(platform::Error{"broken pipe"}));
    fake.queue.drain();
    EXPECT_EQ(deliveries(child).back(), (Delivery{"abc-1", "close", ""}));
    EXPECT_TRUE(lines.empty()) << "a failed send is not logged";
    // Forgotten: nothing more is sent on it.
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "z"}});
    // The list records what was handed to the socket, so "y" is in it although its send failed,
    // while "z" never got that far.
    EXPECT_EQ(socket(0)->sent, (std::vector<std::string>{"x", "y"}));
}

TEST_F(PageMessages, AFailedSendAfterTheApplicationObjectIsGoneDoesNothing) {
    open("abc-1");
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "x"}});
    // Held by the test so that the recorded calls can still be read once the application object
    // has been released.
    const auto view = fake.lastWebView();
    const auto before = view->functionCalls.size();
    app.reset();
    // The completion arrives with no application behind it. It must find that out for itself and
    // neither touch the old object nor call the page.
    EXPECT_TRUE(socket(0)->completeSend(platform::Error{"broken pipe"}));
    fake.queue.drain();
    EXPECT_EQ(view->functionCalls.size(), before);
}

TEST_F(PageMessages, CloseCancelsWithNormalClosureAndForgetsTheId) {
    open("abc-1");
    relay({{"op", "close"}, {"id", "abc-1"}});
    EXPECT_EQ(socket(0)->closeCode, 1000);
    // The pending receive fails with the cancellation: no log line, no second "close".
    EXPECT_TRUE(lines.empty());
    // The page asked for the close itself, so it isn't told of it.
    EXPECT_EQ(deliveries(child), std::vector<Delivery>{(Delivery{"abc-1", "open", ""})});
    relay({{"op", "send"}, {"id", "abc-1"}, {"data", "late"}});
    EXPECT_TRUE(socket(0)->sent.empty());

    // Closing an id with no connection changes nothing.
    relay({{"op", "close"}, {"id", "abc-2"}});
    EXPECT_EQ(deliveries(child).size(), 1u);
}

TEST_F(PageMessages, GetTheAppOpensTheDoorsPageWithTheSystem) {
    post("vantelApp", {{"op", "get-the-app"}}, frame(1));
    // The address is built from the door, not taken from the message.
    EXPECT_EQ(fake.app.openedUrls, std::vector<Url>{*Url::parse("https://console.vantel.test/get-the-app")});
}

TEST_F(PageMessages, UpdateStartsTheInstallation) {
    post("vantelApp", {{"op", "update"}}, frame(1));
    // The installation shows up here as its first data request. The two posts below use words that
    // are no op and must not add another.
    EXPECT_EQ(fake.session.dataRequests.size(), 1u);
    post("vantelApp", {{"op", "Update"}}, frame(1));
    post("vantelApp", {{"op", "install"}}, frame(1));
    EXPECT_EQ(fake.session.dataRequests.size(), 1u);
}

TEST_F(PageMessages, RepositoriesStoresTheFilteredNamesThenAsks) {
    const std::string alpha = (temp / "work/alpha-repo").string();
    std::filesystem::create_directories(alpha);
    // Answers are used up in panel order: a folder for the first name, a cancelled panel for the
    // second.
    fake.app.folderAnswers = {std::filesystem::path(alpha), std::nullopt};

    // Posted directly because post() would also drain the queue, and the panels would then be up
    // before the check that none is.
    ASSERT_TRUE(web().postMessage(
        "vantelApp",
        {{"op", "repositories"}, {"names", {"Alpha-Repo", "b", "has space", std::string(41, 'x')}}},
        frame(1)));
    // Names are put in lower case and checked one by one: "Alpha-Repo" becomes "alpha-repo", "b"
    // stays, and the name with a space and the one of 41 characters are left out.
    EXPECT_EQ(AppTestAccess::needed(*app), (std::vector<std::string>{"alpha-repo", "b"}));
    // The panels come after the message has been handled.
    EXPECT_TRUE(fake.app.folderPanels.empty());
    fake.queue.drain();
    ASSERT_EQ(fake.app.folderPanels.size(), 2u);
    EXPECT_EQ(fake.app.folderPanels[0].prompt, "This is alpha-repo");
    EXPECT_EQ(fake.app.folderPanels[1].prompt, "This is b");
}

TEST_F(PageMessages, RepositoriesWithNamesThatAreNoListOfTextsChangesNothing) {
    AppTestAccess::needed(*app) = {"kept"};
    post("vantelApp", {{"op", "repositories"}, {"names", "alpha"}}, frame(1));
    // One element that is not text spoils the whole list, whereas a text that is no valid name is
    // left out on its own.
    post("vantelApp", {{"op", "repositories"}, {"names", {"alpha", 1}}}, frame(1));
    post("vantelApp", {{"op", "repositories"}}, frame(1));
    EXPECT_EQ(AppTestAccess::needed(*app), std::vector<std::string>{"kept"});
    EXPECT_TRUE(fake.app.folderPanels.empty());

    // A list with no name left still replaces the earlier one.
    post("vantelApp", {{"op", "repositories"}, {"names", {"not valid"}}}, frame(1));
    EXPECT_TRUE(AppTestAccess::needed(*app).empty());
    EXPECT_TRUE(fake.app.folderPanels.empty());
}

} // namespace
} // namespace vantel::testing
