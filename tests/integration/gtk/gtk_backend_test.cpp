// The Linux backend driven through the platform interfaces only: real GTK windows, WebKitGTK
// views with the web-process extension, pages served from 127.0.0.1.

#include "base/log.hpp"
#include "echo_server.hpp"
#include "loopback_server.hpp"
#include "platform/gtk/shell/app_window.hpp"
#include "platform/gtk/shell/frame_store.hpp"
#include "platform/gtk/shell/gtk_platform.hpp"
#include "platform/gtk/web/web_engine.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace vantel {
namespace platform {
// Bars in failure messages, as their text and buttons.
void PrintTo(const Bar& bar, std::ostream* out) {
    *out << '"' << bar.text << '"';
    // A bar of the text second with two buttons prints as "second" [_Open] [_Dis__miss].
    // GoogleTest finds this function by the namespace of its argument, so it has to stay beside
    // Bar.
    for (const auto& button : bar.buttons) {
        *out << " [" << button << "]";
    }
}
} // namespace platform
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EchoServer;

// PageTest gives this to its configuration as the application name. The user agent is expected to
// end in a space and this text, in child frames as well as in the main one.
const std::string mark = "VantelTest/1.0 (gtk)";

// A bundle of its own for each test: an Info.plist naming it and the extension from the build.
class TestBundle {
public:
    // The process id keeps runs at the same time apart, the name keeps the tests of one run apart:
    // process 42 and "GTK Test Open" give the folder "vantel-gtk-42-GTK Test Open" with "GTK Test
    // Open.app" in it.
    explicit TestBundle(const std::string& name) {
        root_ = fs::temp_directory_path() / ("vantel-gtk-" + std::to_string(::getpid()) + "-" + name) /
                (name + ".app");
        fs::create_directories(root_ / "Contents" / "Frameworks");
        fs::create_directories(root_ / "Contents" / "Resources");
        // The copy throws when the file is there already, so within one process a name can belong
        // to one live bundle at a time.
        fs::copy_file(VANTEL_TEST_WEB_EXTENSION, root_ / "Contents" / "Frameworks" / "libvantel-webext.so");
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a platform can read the file. The name goes into the XML as it is, so it must hold no
        // markup characters. The scheme "test" is the one the links of the second launch use.
        std::ofstream(root_ / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleName</key><string>"
            << name
            << "</string><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
               "<array><string>test</string></array></dict></array></dict></plist>\n";
    }
    ~TestBundle() {
        std::error_code ignored;
        // Takes the folder made around the bundle, not just the bundle. The error code keeps a
        // failed removal from throwing out of the destructor.
        fs::remove_all(root_.parent_path(), ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TestBundle(const TestBundle&) = delete;
    TestBundle& operator=(const TestBundle&) = delete;
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// Takes the platform out of the result, or records the error's text as a failure and gives null.
// ADD_FAILURE does not stop the test, so callers have to check the pointer before they use it.
std::unique_ptr<platform::Platform> makePlatform(const TestBundle& bundle) {
    auto made = gtk::makeGtkPlatform(bundle.root(), {"gtk_backend_test"});
    if (auto* error = std::get_if<std::string>(&made)) {
        ADD_FAILURE() << *error;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<platform::Platform>>(made));
}

// Counts how often the application started and ended, and passes the start and the opened links on
// to closures the test may set. The counts let a test tell a single clean run from one that
// started or ended twice, or never.
class Delegate final : public platform::ApplicationDelegate {
public:
    std::function<void()> launched;
    int launches = 0;
    int terminations = 0;
    void applicationDidFinishLaunching() override {
        ++launches;
        if (launched) {
            launched();
        }
    }
    std::function<void(const std::vector<Url>&)> opened;
    void applicationOpen(const std::vector<Url>& urls) override {
        if (opened) {
            opened(urls);
        }
    }
    void chooseAgain() override {}
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    void applicationWillTerminate() override { ++terminations; }
};

// Stores each message before it runs `received`, so a closure that searches the recorder finds the
// message it was called for. The thread that makes the recorder counts as the main one, so it has
// to be made on the test's own thread.
class Recorder final : public platform::ScriptMessageHandler {
public:
    std::function<void(const platform::ScriptMessage&)> received;
    std::vector<platform::ScriptMessage> messages;
    bool offMainThread = false;
    std::thread::id mainThread = std::this_thread::get_id();
    void didReceiveScriptMessage(platform::ScriptMessage message) override {
        // Once true it stays true, so a single message on another thread is still seen when run()
        // checks the flag after the loop has ended.
        offMainThread = offMainThread || std::this_thread::get_id() != mainThread;
        messages.push_back(message);
        if (received) {
            received(message);
        }
    }
    // Gives a copy of the earliest message of this kind. Bodies can be arrays or null as well, and
    // value() works on objects only, so the type is asked first.
    std::optional<platform::ScriptMessage> find(const std::string& kind) const {
        for (const auto& message : messages) {
            if (message.body.is_object() && message.body.value("kind", "") == kind) {
                return message;
            }
        }
        return std::nullopt;
    }
};

// asked, frames and gestures grow together, one entry for each navigation, so an index found in
// one of them is good for the other two.
class Navigator final : public platform::NavigationDelegate {
public:
    std::function<platform::NavigationPolicy(const std::string& url)> decide;
    std::vector<std::string> asked;
    std::vector<platform::NavigationFrame> frames;
    std::vector<platform::UserGesture> gestures;
    platform::NavigationPolicy decidePolicy(platform::WebView&,
                                            const platform::NavigationAction& action) override {
        const std::string url = action.request ? action.request->url.text() : "";
        asked.push_back(url);
        frames.push_back(action.frame);
        gestures.push_back(action.gesture);
        // The navigation is on record before it is decided, so a cancelled one can be looked up
        // too. Without a `decide` each one is allowed.
        return decide ? decide(url) : platform::NavigationPolicy::Allow;
    }
    std::vector<platform::FrameInfo> ended;
    void documentsEnded(platform::WebView&, const std::vector<platform::FrameInfo>& documents) override {
        // Adds to what is there, as the documents may end over several calls.
        ended.insert(ended.end(), documents.begin(), documents.end());
    }
};

// One application run with one web view showing a page from the loopback server, whose
// messages to the channel "test" reach `recorder`. The run ends when the test calls finish().
class PageTest : public ::testing::Test {
protected:
    // Makes the platform but does not run it, which leaves the test time to set configure_, ui_
    // and its closures. The test's own name goes into the bundle's, so each test is an application
    // of its own. A failed assertion here keeps the test's body from running.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        bundle_ = std::make_unique<TestBundle>(std::string("GTK Test ") + info->name());
        platform_ = makePlatform(*bundle_);
        ASSERT_TRUE(platform_);
        platform_->application().setDelegate(delegate_);
    }

    // Blocks until the application ends. The view and the window are made in the launched closure,
    // which the application calls from within its run, so what the test wants in the configuration
    // has to be set before this call. The checks at the end hold for each test that comes through
    // here: one start, one end, and no message off the main thread.
    void run(const std::string& page) {
        delegate_->launched = [this, page] {
            auto configuration = platform_->webEngine().makeConfiguration();
            configuration->setApplicationNameForUserAgent(mark);
            configuration->addScriptMessageHandler(recorder_, "test");
            // Comes before the view is made from the configuration, so the channels a test adds
            // are there for the first page.
            if (configure_) {
                configure_(*configuration);
            }
            view_ = platform_->webEngine().createWebView(platform::Rect{0, 0, 800, 600}, configuration);
            // Set before load(), so that the first entry in the navigator's record is the view's
            // own load.
            view_->setNavigationDelegate(navigator_);
            if (ui_) {
                view_->setUIDelegate(ui_);
            }
            window_ = platform_->application().createWindow(platform::Rect{0, 0, 800, 600},
                                                            platform::standardWindowStyle);
            window_->setContentView(view_);
            window_->makeKeyAndOrderFront();
            platform::Request request;
            request.url = *Url::parse(url("127.0.0.1", page));
            view_->load(request);
        };
        // Guards against a hang only; nothing is asserted about time.
        platform_->mainQueue().asyncAfter(60s, [this] {
            // The flag is set before the run is ended, so that run() can tell a hang from a proper
            // finish.
            timedOut_ = true;
            finish();
        });
        platform_->application().run();
        EXPECT_FALSE(timedOut_) << "the page never got that far";
        EXPECT_EQ(delegate_->launches, 1);
        EXPECT_EQ(delegate_->terminations, 1);
        EXPECT_FALSE(recorder_->offMainThread);
    }

    void finish() { platform_->application().terminate(); }

    std::string url(const std::string& host, const std::string& page) const {
        return "http://" + host + ":" + std::to_string(server_.port()) + "/" + page;
    }

    // Members are destroyed from the last to the first, and the order matters: this fixture lets
    // go of the window and the view before the platform, of the platform before the bundle it was
    // made from, and of the server last.
    testing::LoopbackServer server_{VANTEL_TEST_PAGES};
    std::unique_ptr<TestBundle> bundle_;
    std::unique_ptr<platform::Platform> platform_;
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<Navigator> navigator_ = std::make_shared<Navigator>();
    std::shared_ptr<platform::WebView> view_;
    std::shared_ptr<platform::Window> window_;
    std::function<void(platform::WebViewConfiguration&)> configure_;
    std::shared_ptr<platform::UIDelegate> ui_;
    bool timedOut_ = false;
};

bool endsWith(const std::string& text, const std::string& end) {
    // The sizes are compared first because the subtraction would wrap round for a text shorter
    // than `end`.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(PageTest, MessagesNameTheirFrameAndItsOrigin) {
    recorder_->received = [this](const platform::ScriptMessage&) {
        // Asked anew on each message: the frames load in no fixed order, so whichever of the four
        // reports comes last ends the run.
        if (recorder_->find("main") && recorder_->find("child") && recorder_->find("sandboxed") &&
            recorder_->find("data")) {
            finish();
        }
    };
    run("frames.html");

    const auto main = recorder_->find("main");
    const auto child = recorder_->find("child");
    const auto sandboxed = recorder_->find("sandboxed");
    const auto data = recorder_->find("data");
    ASSERT_TRUE(main && child && sandboxed && data);
    // The child comes from the same port under the name localhost, which makes it another origin
    // of the same page; the checks below expect the page id to be shared and the frame id to
    // differ.
    const int port = server_.port();

    EXPECT_EQ(main->name, "test");
    EXPECT_TRUE(main->frameInfo.isMainFrame);
    EXPECT_NE(main->frameInfo.pageId, 0u);
    EXPECT_EQ(main->frameInfo.securityOrigin, (platform::SecurityOrigin{"http", "127.0.0.1", port}));
    EXPECT_TRUE(endsWith(main->body.value("userAgent", ""), " " + mark)) << main->body.dump();

    EXPECT_FALSE(child->frameInfo.isMainFrame);
    EXPECT_EQ(child->frameInfo.pageId, main->frameInfo.pageId);
    EXPECT_NE(child->frameInfo.frameId, main->frameInfo.frameId);
    EXPECT_EQ(child->frameInfo.securityOrigin, (platform::SecurityOrigin{"http", "localhost", port}));
    EXPECT_TRUE(endsWith(child->body.value("userAgent", ""), " " + mark));

    // These two have opaque origins, reported as an empty SecurityOrigin. Their origins are
    // therefore equal, and it takes the frame ids to tell them apart.
    for (const auto& opaque : {*sandboxed, *data}) {
        EXPECT_FALSE(opaque.frameInfo.isMainFrame);
        EXPECT_EQ(opaque.frameInfo.securityOrigin, platform::SecurityOrigin{}) << opaque.body.dump();
    }
    EXPECT_NE(sandboxed->frameInfo.frameId, data->frameInfo.frameId);
}

TEST_F(PageTest, FunctionCallsReachTheAddressedDocumentOnly) {
    recorder_->received = [&](const platform::ScriptMessage& message) {
        const std::string kind = message.body.value("kind", "");
        if (kind == "child") {
            // Each of the three copies below is wrong in just one id, so each id is shown to
            // matter by itself: another page, a frame that is not there, and a document before the
            // current one in the right frame.
            platform::FrameInfo otherPage = message.frameInfo;
            otherPage.pageId += 1;
            platform::FrameInfo gone = message.frameInfo;
            // All bits set, the largest id there can be, stands for a frame that does not exist.
            gone.frameId = ~std::uint64_t{0};
            platform::FrameInfo earlier = message.frameInfo;
            earlier.documentId -= 1;
            // None of these may run; the document's own calls come after them in order.
            for (const auto& wrong : {otherPage, gone, earlier}) {
                view_->callFunction("echoCall", {{"wrong"}}, wrong);
            }
            // A call to a function the page does not have must not hold up the calls after it.
            view_->callFunction("noSuchFunction", {{"x"}}, message.frameInfo);
            // The length is given because the text has a zero byte, where a plain literal would
            // end: 4 bytes, the zero, 5 more and 2 for the accented letter make 12.
            view_->callFunction("echoCall", {{"one", std::string("nul \0 and \u00e9", 12)}, {"two"}, {}},
                                message.frameInfo);
        } else if (kind == "called" && message.body.value("args", Json::array()).empty()) {
            // The call without arguments was made last and calls keep their order, so a wrongly
            // addressed call would have been recorded by now.
            finish();
        }
    };
    run("frames.html");

    std::vector<Json> calls;
    for (const auto& message : recorder_->messages) {
        if (message.body.value("kind", "") == "called") {
            // Every report has to come from the very document that was addressed, with page, frame
            // and document all the same.
            EXPECT_EQ(message.frameInfo, recorder_->find("child")->frameInfo);
            calls.push_back(message.body["args"]);
        }
    }
    EXPECT_EQ(calls, (std::vector<Json>{Json::array({"one", std::string("nul \0 and \u00e9", 12)}),
                                        Json::array({"two"}), Json::array()}));
}

TEST_F(PageTest, RequestsOfTheRelaysFormKeepTheirTextsExactly) {
    recorder_->received = [this](const platform::ScriptMessage& message) {
        // One of the bodies is an array and one is null, so the type is asked before the member.
        if (message.body.is_object() && message.body.value("op", "") == "done") {
            finish();
        }
    };
    run("requests.html");

    std::vector<Json> bodies;
    for (const auto& message : recorder_->messages) {
        bodies.push_back(message.body);
        EXPECT_NE(message.frameInfo.documentId, 0u);
    }
    // 17 bytes: 4 for the first word and its space, the zero, a space, 2 for the accented letter,
    // a space, 4 for the emoji, a space, and the quote, the backslash and the newline.
    const std::string awkward("nul \0 \u00e9 \U0001F600 \"\\\n", 17);
    // The whole list is compared, so order and number count as well as content. The array arrives
    // as one message with a text of 1 MiB in its middle, an empty text stays a text, the 7 stays a
    // number, and an unexpected member such as "extra" is kept.
    EXPECT_EQ(bodies, (std::vector<Json>{
                          {{"op", "send"}, {"id", "a-1"}, {"data", awkward}},
                          Json::array({{{"op", "open"}, {"id", "a-2"}},
                                       {{"op", "send"}, {"id", "a-2"}, {"data", std::string(1 << 20, 'x')}},
                                       {{"op", "close"}, {"id", "a-2"}}}),
                          {{"op", "send"}, {"id", "a-3"}, {"data", ""}},
                          {{"op", "send"}, {"id", "a-4"}, {"data", 7}},
                          {{"op", "send"}, {"id", "a-5"}, {"data", "kept"}, {"extra", {1}}},
                          {{"op", "send"}, {"id", "a-6"}, {"data", "bc"}},
                          {{"op", "send"}, {"id", "a-7"}, {"data", "lone \uFFFD \uFFFD end"}},
                          {{"thrown", "postMessage: the value has no JSON form"}},
                          nullptr,
                          {{"op", "done"}, {"id", "z-1"}},
                      }));
}

// What reaches the relay channel's handler, the opens it is asked to judge (all granted), and
// what the connections it accepts tell it.
class RelayHandler final : public platform::ScriptMessageHandler, public platform::RelayJudge {
public:
    // Each granted open is sent to this address, so the page cannot choose where it connects.
    explicit RelayHandler(std::string url) : url_(std::move(url)) {}
    std::vector<Json> others;
    std::map<std::string, std::shared_ptr<platform::RelayedSocket>> accepted;
    std::map<std::string, std::string> ended;
    int noted = 0;
    std::function<void()> changed;
    // Runs with each open before it is granted.
    std::function<void(const std::string& id)> judging;
    void didReceiveScriptMessage(platform::ScriptMessage message) override { others.push_back(message.body); }
    platform::RelayVerdict judgeOpen(std::weak_ptr<platform::WebView>, const platform::FrameInfo&,
                                     const std::string& id, const std::string&,
                                     std::shared_ptr<platform::RelayedSocket> connection) override {
        // Nothing is recorded for this open yet, so a closure here sees the handler as the opens
        // before it left it.
        if (judging) {
            judging(id);
        }
        platform::RelayHooks hooks;
        // Picks the texts that begin with "nul"; the hook after it counts them in `noted`.
        hooks.noteworthy = [](std::string_view text) { return text.starts_with("nul"); };
        hooks.noted = [this] { ++noted; };
        hooks.ended = [this, id](std::optional<platform::Error> error) {
            // An end without an error is the page's own close. The map has one entry for an id, so
            // a later end under the same id replaces the earlier text.
            ended[id] = error ? error->localizedDescription : "by the page";
            if (changed) {
                changed();
            }
        };
        // Keeps a share of the connection, so the object outlives its end for as long as the
        // handler does or until the same id is opened again.
        accepted[id] = std::move(connection);
        platform::Request request;
        request.url = *Url::parse(url_);
        return platform::RelayGrant{std::move(request), std::move(hooks)};
    }

private:
    std::string url_;
};

// Adds an echo server and the relay channel to a page's run. What the page heard is read from the
// recorder, what the application heard from the handler, and what the helper heard from the echo
// server; the tests compare the three.
class RelayPathTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        // Only stored here; run() calls it when it builds the configuration. The handler is given
        // twice, once for the channel's messages and once as the judge of its opens.
        configure_ = [this](platform::WebViewConfiguration& configuration) {
            configuration.addScriptMessageHandler(handler_, "relay");
            configuration.setRelayChannel("relay", "__vantelRelay", handler_);
        };
    }
    // What the page's relay function was told, as "id what size data".
    // What the page's relay function was told, as "id what size data"; `sent` answers (counts of
    // the page's messages gone to the helper) are summed into sentTold.
    std::vector<std::string> told(const std::string& id) const {
        std::vector<std::string> seen;
        for (const auto& message : recorder_->messages) {
            if (message.body.value("kind", "") == "relay" && message.body.value("id", "") == id &&
                message.body.value("what", "") != "sent") {
                // A close with code 4000 and reason bye gives "close 8 4000 bye", 8 being the
                // length of "4000 bye". Without data the entry still ends in a space, as "open 0 "
                // does.
                seen.push_back(message.body.value("what", "") + " " +
                               std::to_string(message.body.value("size", -1)) + " " +
                               message.body.value("data", ""));
            }
        }
        return seen;
    }
    // Adds the counts up because several messages may be told at once: three sends can come as one
    // report of 3 or as a 1 and a 2. A report without data adds 0.
    int sentTold(const std::string& id) const {
        int sent = 0;
        for (const auto& message : recorder_->messages) {
            if (message.body.value("kind", "") == "relay" && message.body.value("id", "") == id &&
                message.body.value("what", "") == "sent") {
                sent += std::stoi(message.body.value("data", "0"));
            }
        }
        return sent;
    }
    // closes(0) gives what has been heard without waiting, so the main loop is never held up; the
    // question is put again every 10 ms. If no close comes, it is the 60 s guard of run() that
    // ends the test.
    void finishOnceClosed() {
        if (!echo_.closes(0).empty()) {
            finish();
        } else {
            platform_->mainQueue().asyncAfter(10ms, [this] { finishOnceClosed(); });
        }
    }
    // Has to stay above handler_, whose initialiser asks this server for its address.
    EchoServer echo_;
    std::shared_ptr<RelayHandler> handler_ = std::make_shared<RelayHandler>(echo_.url());
};

TEST_F(RelayPathTest, MessagesTravelTheSocketInOrderAndEitherSideCanClose) {
    // The ends come from the relay thread and the page's reports as messages: either may be last.
    // The page's reports of a-2's echo and a-4's close can come after those connections' ends,
    // as the page reports before it closes, on another channel.
    const auto done = [this] {
        // `ended` has one entry for an id, so 3 stands for a-1, a-2 and a-4. The list of a-1 is
        // asked whether it is empty before its last entry is read.
        if (handler_->ended.size() == 3 && !told("a-1").empty() && told("a-1").back() == "close 8 4000 bye" &&
            told("a-2").size() >= 2 && !told("a-4").empty()) {
            finish();
        }
    };
    handler_->changed = done;
    recorder_->received = [done](const platform::ScriptMessage&) { done(); };
    run("relay.html");

    // 8 bytes here, but the page reports a size of 7: the accented letter is two bytes in UTF-8
    // and one unit in a script's string.
    const std::string nul("nul \0 \u00e9", 8);
    // The helper's close reaches the page with its code and reason; binary stays binary.
    EXPECT_EQ(told("a-1"), (std::vector<std::string>{"open 0 ", "message 7 " + nul, "message 1048576 ",
                                                     "close 8 4000 bye"}));
    EXPECT_EQ(told("a-2"), (std::vector<std::string>{"open 0 ", "binary 3 0,255,1"}));
    // Each of the page's messages, held or not, is told once it went to the helper's socket.
    EXPECT_EQ(sentTold("a-1"), 3);
    // Together with the three of a-1 this makes four messages, the same four the echo server is
    // asked for below.
    EXPECT_EQ(sentTold("a-2"), 1);
    // Three different ends: by the helper with its code and reason, by the page, and by the relay
    // itself for a message over its limit.
    EXPECT_EQ(handler_->ended, (std::map<std::string, std::string>{
                                   {"a-1", "The server closed the connection (code 4000): bye."},
                                   {"a-2", "by the page"},
                                   {"a-4", "a message of the page is larger than 64 MiB"}}));
    // Ended before it was accepted: never open, then closed with the code of this side's end.
    EXPECT_EQ(told("a-4"), (std::vector<std::string>{"close 4 1009"}));
    // The text that begins with "nul" goes out and comes back, and is counted once.
    EXPECT_EQ(handler_->noted, 1);
    // The sends went on the socket, never to the handler; the other document's went nowhere.
    EXPECT_EQ(handler_->others, std::vector<Json>{});
    auto texts = echo_.texts();
    // The texts come from two connections, whose order among each other is not fixed, so both
    // lists are sorted before they are compared.
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected{nul, std::string(1 << 20, 'x'), "please close",
                                      std::string("\0\xff\x01", 3)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    // The page's own code reaches the helper.
    const auto closes = echo_.closes(2);
    // 4001 is what the page closed with. 4000 is the echo server's own code, which comes back to
    // it in the answer to its close.
    EXPECT_EQ(closes.count(4001), 1u);
    EXPECT_EQ(closes.count(4000), 1u);
}

TEST_F(RelayPathTest, AnEndedWebProcessEndsItsConnections) {
    recorder_->received = [this](const platform::ScriptMessage& message) {
        if (message.body.value("kind", "") == "crash me") {
            // Ends the process from outside, so the page has no chance to close its connection:
            // the relay has to notice and do it.
            webkit_web_view_terminate_web_process(dynamic_cast<gtk::GtkWebView&>(*view_).webView());
        }
    };
    // Ends once the helper's side has heard the close too.
    handler_->changed = [this] { finishOnceClosed(); };
    run("relay.html#crash");

    EXPECT_EQ(told("a-3"), (std::vector<std::string>{"open 0 ", "message 3 up?"}));
    EXPECT_EQ(handler_->ended, (std::map<std::string, std::string>{{"a-3", "the page's web process ended"}}));
    // 1001 is the protocol's code for an endpoint that is going away, so the helper hears a proper
    // close although the page is gone.
    EXPECT_EQ(echo_.closes(1), (std::multiset<int>{1001}));
}

TEST_F(RelayPathTest, AReplacedIdHearsNothingOfTheConnectionItReplaced) {
    recorder_->received = [this](const platform::ScriptMessage& message) {
        if (message.body.value("kind", "") == "replaced heard") {
            finish();
        }
    };
    run("relay-ends.html#replace");
    // One open and one message: neither an open nor a close of the first connection shows under
    // the id.
    EXPECT_EQ(told("a-5"), (std::vector<std::string>{"open 0 ", "message 6 second"}));
    // Nothing sent on the replaced connection reached the helper either.
    EXPECT_EQ(echo_.texts(), std::vector<std::string>{"second"});
    EXPECT_EQ(handler_->ended, (std::map<std::string, std::string>{{"a-5", "by the page"}}));
}

TEST_F(RelayPathTest, ALetGoSocketClosesThePagesConnections) {
    recorder_->received = [this](const platform::ScriptMessage& message) {
        if (message.body.value("kind", "") == "hang up now") {
            // Lets the relay go while the web process lives on, so this time the page is still
            // there to hear the close.
            dynamic_cast<gtk::GtkWebView&>(*view_).endRelay();
        }
        // The page's report and the helper's close travel separately, so both are waited for,
        // first the one and then the other.
        if (!told("a-6").empty() && told("a-6").back() == "close 0 ") {
            finishOnceClosed();
        }
    };
    run("relay-ends.html#hangup");
    // The close has no code to tell, hence size 0 and no data.
    EXPECT_EQ(told("a-6"), (std::vector<std::string>{"open 0 ", "message 4 ping", "close 0 "}));
    EXPECT_EQ(handler_->ended, (std::map<std::string, std::string>{{"a-6", "the page's web process ended"}}));
    EXPECT_EQ(echo_.closes(1), (std::multiset<int>{1001}));
}

// The document gives up its origin while its connection is open. That counts as a close by the
// page: the helper hears 1000, a normal end, where a process that has gone gives 1001.
TEST_F(RelayPathTest, ADocumentThatRelaxesDocumentDomainHearsItsConnectionsClose) {
    recorder_->received = [this](const platform::ScriptMessage& message) {
        if (message.body.value("kind", "") == "domain set") {
            finishOnceClosed();
        }
    };
    run("relay-ends.html#domain");
    EXPECT_EQ(told("a-7"), (std::vector<std::string>{"open 0 ", "message 4 ping", "close 0 "}));
    EXPECT_EQ(handler_->ended, (std::map<std::string, std::string>{{"a-7", "by the page"}}));
    EXPECT_EQ(echo_.closes(1), (std::multiset<int>{1000}));
}

// The web process answers how many pages it keeps relay state for in debug builds only.
#ifndef NDEBUG
// Makes the views pages ask for as new windows, and keeps them until the test lets them go.
class WindowMaker final : public platform::UIDelegate {
public:
    explicit WindowMaker(platform::WebEngine& engine) : engine_(engine) {}
    std::shared_ptr<platform::WebView>
    createWebView(platform::WebView&, std::shared_ptr<platform::WebViewConfiguration> configuration,
                  const platform::NavigationAction&) override {
        // Uses the configuration that came with the request, not a new one, and keeps a share of
        // the view in `made`. Clearing that list is how the test closes the opened window.
        made.push_back(engine_.createWebView(platform::Rect{0, 0, 400, 300}, configuration));
        return made.back();
    }
    std::vector<std::shared_ptr<platform::WebView>> made;

private:
    platform::WebEngine& engine_;
};

TEST_F(RelayPathTest, AClosedPagesRelayStateIsFreedInTheWebProcess) {
    auto maker = std::make_shared<WindowMaker>(platform_->webEngine());
    // Has to be set before run(), which hands it to the view.
    ui_ = maker;
    // The counts of pages with relay state in the web process, asked for again and again.
    std::vector<guint64> counts;
    bool closed = false;
    std::function<void(guint64)> answered;
    // `ask` and `answered` take turns: one sends the question, the other gets the count and queues
    // the next question in 20 ms. They refer to each other and to the locals here by reference, so
    // all of these have to live until run() has returned.
    std::function<void()> ask = [&] {
        // The first questions are queued before the application has launched, when there is no
        // view to ask yet.
        if (!view_) {
            platform_->mainQueue().asyncAfter(20ms, ask);
            return;
        }
        webkit_web_view_send_message_to_page(
            dynamic_cast<gtk::GtkWebView&>(*view_).webView(),
            webkit_user_message_new(gtk::messages::relayPagesName, nullptr), nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* answer =
                    webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                // Stays 0 when no answer came, which fits neither of the two counts waited for, so
                // the question is simply put again.
                guint64 count = 0;
                if (answer != nullptr) {
                    g_variant_get(webkit_user_message_get_parameters(answer), gtk::messages::relayPagesType,
                                  &count);
                    g_object_unref(answer);
                }
                (*static_cast<std::function<void(guint64)>*>(data))(count);
            },
            &answered);
    };
    answered = [&](guint64 count) {
        counts.push_back(count);
        // 2 has to be seen before the window is closed, so that the later 1 is a real fall and not
        // the time before the second page opened. With the counts 0, 1, 2, 2, 1 the window closes
        // at the first 2 and the run ends at the last 1.
        if (!closed && count == 2) {
            // The opened window closes: its view goes, and with it its page in the web process.
            closed = true;
            maker->made.clear();
        } else if (closed && count == 1) {
            finish();
            return;
        }
        platform_->mainQueue().asyncAfter(20ms, ask);
    };
    platform_->mainQueue().asyncAfter(20ms, ask);
    run("opener.html");
    EXPECT_TRUE(closed) << "the opened page never had relay state";
    // Stops here if no count ever came, as back() needs an entry.
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 1u);
}
#endif

TEST_F(PageTest, StaleAndDomainRelaxedDocumentsCannotPost) {
    recorder_->received = [this](const platform::ScriptMessage& message) {
        if (message.body.value("kind", "") == "domain tried") {
            finish();
        }
    };
    run("refused.html");

    // The page reports each attempt apart from its outcome, so a missing "stale" or "domain"
    // message means it was refused and not that it was never tried.
    EXPECT_TRUE(recorder_->find("stale tried"));
    EXPECT_TRUE(recorder_->find("child")) << "the navigated child has channels of its own";
    EXPECT_FALSE(recorder_->find("stale")) << "a channel kept from a replaced document posted";
    EXPECT_FALSE(recorder_->find("domain")) << "a document that set document.domain posted";

    // The kept child's first document ended when it was navigated, the other child's when it
    // set document.domain.
    const auto child = recorder_->find("child");
    ASSERT_TRUE(child);
    // A set of frames, so two documents ending in the same frame count once and the check for two
    // below really asks for two frames.
    std::set<std::uint64_t> endedFrames;
    for (const auto& document : navigator_->ended) {
        EXPECT_EQ(document.pageId, child->frameInfo.pageId);
        // The document now in the child frame must not be among the ended ones, or its live
        // channels would be taken for dead.
        EXPECT_NE(document.documentId, child->frameInfo.documentId) << "the current document ended";
        endedFrames.insert(document.frameId);
    }
    EXPECT_TRUE(endedFrames.contains(child->frameInfo.frameId));
    EXPECT_GE(endedFrames.size(), 2u);
}

TEST_F(PageTest, SubframeNavigationsAreAskedAndCancelKeepsThePage) {
    navigator_->decide = [this](const std::string& url) {
        // Matches both addresses used here, the child frame's /blocked.html and the main frame's
        // /blocked-main.html.
        if (url.find("/blocked") == std::string::npos) {
            return platform::NavigationPolicy::Allow;
        }
        if (url.find("blocked-main") != std::string::npos) {
            // Queued rather than run here, so that the cancel has been given back before the page
            // is asked where it is.
            platform_->mainQueue().async([this] {
                view_->evaluateJavaScript(
                    "window.webkit.messageHandlers.test.postMessage({kind: 'still', href: location.href})",
                    nullptr);
            });
        }
        return platform::NavigationPolicy::Cancel;
    };
    recorder_->received = [this](const platform::ScriptMessage& message) {
        const std::string kind = message.body.value("kind", "");
        if (kind == "loaded") {
            // The second step: once the page has reported on its child frame, a script tries to
            // take the main frame away.
            view_->evaluateJavaScript("location.href = '/blocked-main.html'", nullptr);
        } else if (kind == "still") {
            finish();
        }
    };
    run("navigation.html");

    EXPECT_EQ(navigator_->asked.front(), url("127.0.0.1", "navigation.html"));
    // The view's own load is the main frame's; with a child frame present, no navigation is.
    EXPECT_EQ(navigator_->frames.front(), platform::NavigationFrame::Main);
    // The position found here serves as the index into `frames`, which has the entry for the same
    // navigation.
    const auto blocked =
        std::find(navigator_->asked.begin(), navigator_->asked.end(), url("127.0.0.1", "blocked.html"));
    ASSERT_NE(blocked, navigator_->asked.end());
    EXPECT_EQ(navigator_->frames[blocked - navigator_->asked.begin()], platform::NavigationFrame::Unknown);
    const auto loaded = recorder_->find("loaded");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->body.value("frameLocation", ""), "about:blank");
    EXPECT_FALSE(recorder_->find("blocked page ran"));
    const auto still = recorder_->find("still");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->body.value("href", ""), url("127.0.0.1", "navigation.html"));
    const auto served = server_.requests();
    // The server's own record shows that the cancelled addresses were not even requested, rather
    // than fetched and thrown away.
    EXPECT_EQ(std::count(served.begin(), served.end(), "/blocked.html"), 0);
    EXPECT_EQ(std::count(served.begin(), served.end(), "/blocked-main.html"), 0);
}

// WebKit reports some characters unescaped ("|", "^"); the backend still hands the address on,
// encoded, so the host can be judged, and says no user started a script's navigation. The page
// has no child frames, so the navigation is its main frame's.
TEST_F(PageTest, UnescapedEngineAddressesAreAskedEncoded) {
    navigator_->decide = [this](const std::string& url) {
        // The address is cancelled, so the host other.test is never contacted.
        if (url.find("other.test") == std::string::npos) {
            return platform::NavigationPolicy::Allow;
        }
        // Queued for the same reason as in the test above: the decision is given back first, the
        // end comes after.
        platform_->mainQueue().async([this] { finish(); });
        return platform::NavigationPolicy::Cancel;
    };
    run("unescaped.html");
    // The bar is byte 7C and the caret 5E, hence %7C and %5E; the rest of the address is
    // unchanged.
    EXPECT_EQ(navigator_->asked.back(), "http://other.test/a%7Cb%5Ec");
    EXPECT_EQ(navigator_->frames.back(), platform::NavigationFrame::Main);
    EXPECT_EQ(navigator_->gestures.back(), platform::UserGesture::No);
}

TEST(GtkBackend, AnAddressTheSystemCannotOpenIsLoggedWithoutQueryOrFragment) {
    TestBundle bundle("GTK Test Open");
    auto platform = makePlatform(bundle);
    ASSERT_TRUE(platform);
    ::testing::internal::CaptureStderr();
    // No program is expected to handle this scheme, so the opening fails and is logged. The query
    // and the fragment carry a word each that appears nowhere else in the address, which makes
    // their absence from the log easy to check.
    const bool opened = platform->application().openUrl(
        *Url::parse("vantel-nothing-opens-this://h.example/cb?code=secret#t=token"));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_NE(logged.find("could not open vantel-nothing-opens-this://h.example/cb"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("token"), std::string::npos) << logged;
}

// Log lines of the run, through the log's second destination.
std::vector<std::string>* loggedLines = nullptr;

TEST_F(PageTest, LoadWithoutAnswerEndsOnTheErrorPageAfterItsTimeout) {
    // A server that takes connections and never answers: the kernel completes the handshake.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string page = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/slow?token=t";

    std::vector<std::string> lines;
    loggedLines = &lines;
    // The sink captures nothing and reaches the local list through the pointer. It has to be taken
    // off again before `lines` goes out of scope, which is done right after the run.
    setLogSink([](std::string_view line) { loggedLines->emplace_back(line); });
    bool waitingAtFirst = false;
    // Looks through all lines so far every 100 ms and ends the run when the failure is logged. It
    // queues itself by reference, so it has to outlive the run.
    std::function<void()> poll = [this, &lines, &poll] {
        for (const auto& line : lines) {
            if (line.starts_with("console page not loaded: ")) {
                finish();
                return;
            }
        }
        platform_->mainQueue().asyncAfter(100ms, [&poll] { poll(); });
    };
    // Sets up the view by hand instead of through run(page): this test needs an address outside
    // the loopback server and a timeout of its own, 2 s.
    delegate_->launched = [&] {
        view_ = platform_->webEngine().createWebView(platform::Rect{0, 0, 800, 600},
                                                     platform_->webEngine().makeConfiguration());
        view_->setNavigationDelegate(navigator_);
        window_ = platform_->application().createWindow(platform::Rect{0, 0, 800, 600},
                                                        platform::standardWindowStyle);
        window_->setContentView(view_);
        window_->makeKeyAndOrderFront();
        view_->load(
            platform::Request{*Url::parse(page), platform::CachePolicy::UseProtocolCachePolicy, 2s, {}});
        // Asked straight after load(), before the main loop can handle an answer or the timeout.
        waitingAtFirst = view_->isAwaitingResponse();
        poll();
    };
    platform_->mainQueue().asyncAfter(60s, [this] {
        timedOut_ = true;
        finish();
    });
    platform_->application().run();
    setLogSink(nullptr);
    ::close(silent);

    EXPECT_FALSE(timedOut_);
    EXPECT_TRUE(waitingAtFirst);
    // Named without its query; the own page never reaches the navigation policy.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "console page not loaded: http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                      "/slow: No answer within the time allowed."),
        lines.end());
    // Whatever was asked must be the first address; the error page would show up here as a
    // different one.
    for (const auto& asked : navigator_->asked) {
        EXPECT_EQ(asked, page);
    }
}

TEST(GtkBackend, MainQueueRunsBlocksInOrderOnTheMainThread) {
    TestBundle bundle("GTK Test Queue");
    auto platform = makePlatform(bundle);
    ASSERT_TRUE(platform);
    auto delegate = std::make_shared<Delegate>();
    platform->application().setDelegate(delegate);
    constexpr int perThread = 500;
    // Written by the queued blocks and read after the run, all on the main thread if the queue
    // does its work, so there is no lock; `offMain` shows if it does not.
    std::map<int, std::vector<int>> seen;
    bool offMain = false;
    bool removed = false;
    bool removedFromFuture = false;
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread> producers;
    delegate->launched = [&] {
        for (int producer = 0; producer < 3; ++producer) {
            // The number is captured by value because the loop changes it while the threads are
            // starting.
            producers.emplace_back([&, producer] {
                for (int i = 0; i < perThread; ++i) {
                    platform->mainQueue().async([&, producer, i] {
                        offMain = offMain || std::this_thread::get_id() != mainThread;
                        seen[producer].push_back(i);
                    });
                }
            });
        }
        // The blocks need this very thread, so while it waits here they pile up: all 3 * 500 =
        // 1500 are queued before the removals below begin.
        for (auto& producer : producers) {
            producer.join();
        }
        const std::vector types{platform::WebsiteDataType::DiskCache, platform::WebsiteDataType::MemoryCache,
                                platform::WebsiteDataType::FetchCache};
        // No web view exists yet: removal must work all the same.
        auto& store = platform->webEngine().defaultDataStore();
        // Two bounds at the extremes: a start time an hour ahead, which no stored data can meet,
        // and below it the clock's epoch, which covers everything. Both have to call back, also
        // when there was nothing to remove.
        store.removeData(types, std::chrono::system_clock::now() + 1h, [&] { removedFromFuture = true; });
        store.removeData(types, std::chrono::system_clock::time_point{}, [&] {
            removed = true;
            // Queued after every producer's block, so this runs last.
            platform->mainQueue().async([&] { platform->application().terminate(); });
        });
    };
    platform->mainQueue().asyncAfter(60s, [&] { platform->application().terminate(); });
    platform->application().run();

    EXPECT_TRUE(removed);
    EXPECT_TRUE(removedFromFuture);
    EXPECT_FALSE(offMain);
    for (int producer = 0; producer < 3; ++producer) {
        // The number is checked first, since a list with blocks missing could still be sorted.
        // Order is asked within one producer only; between producers there is none.
        ASSERT_EQ(seen[producer].size(), static_cast<std::size_t>(perThread));
        EXPECT_TRUE(std::is_sorted(seen[producer].begin(), seen[producer].end()));
    }
}

// The second launch of SecondLaunchForwardsItsLinksToTheFirst, in a process of its own (see
// main below): it must hand its links to the first and end without launching itself.
int runSecondLaunch(const char* bundle) {
    auto made =
        gtk::makeGtkPlatform(bundle, {"gtk_backend_test", "test://open?path=/a", "test://open?path=/b"});
    // The exit codes tell the waiting test what went wrong: 2 for no platform, 3 for a second
    // launch that started as an application of its own, 0 for links handed over.
    if (!std::holds_alternative<std::unique_ptr<platform::Platform>>(made)) {
        return 2;
    }
    auto& platform = *std::get<std::unique_ptr<platform::Platform>>(made);
    auto delegate = std::make_shared<Delegate>();
    platform.application().setDelegate(delegate);
    // Returns without a launch when the first instance took the links.
    platform.application().run();
    return delegate->launches == 0 ? 0 : 3;
}

TEST(GtkBackend, SecondLaunchForwardsItsLinksToTheFirst) {
    TestBundle bundle("GTK Test Forwarding");
    auto platform = makePlatform(bundle);
    ASSERT_TRUE(platform);
    auto delegate = std::make_shared<Delegate>();
    platform->application().setDelegate(delegate);
    std::vector<std::string> received;
    pid_t second = -1;
    delegate->launched = [&] {
        const std::string environment = "VANTEL_TEST_SECOND_BUNDLE=" + bundle.root().string();
        // Starts this same test program again. It gets no arguments; the variable added to a copy
        // of the environment is what makes main() take the other way.
        std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), nullptr};
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            envp.push_back(*entry);
        }
        // The list holds a pointer into `environment`, which therefore has to live until the spawn
        // has been made.
        envp.push_back(const_cast<char*>(environment.c_str()));
        envp.push_back(nullptr);
        // A failed assertion leaves only this closure, not the test: the run then goes on to its
        // 60 s limit.
        ASSERT_EQ(posix_spawn(&second, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    };
    delegate->opened = [&](const std::vector<Url>& urls) {
        for (const auto& url : urls) {
            received.push_back(url.text());
        }
        // Ends on the first delivery, so both links are expected in a single call.
        platform->application().terminate();
    };
    platform->mainQueue().asyncAfter(60s, [&] { platform->application().terminate(); });
    platform->application().run();

    ASSERT_GT(second, 0);
    int status = 0;
    // Waits for the child's end, which also keeps it from staying behind as a zombie. The status
    // has an exit code only if the process exited by itself, hence the two checks in one.
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received, (std::vector<std::string>{"test://open?path=/a", "test://open?path=/b"}));
    // The links must not start the first instance a second time.
    EXPECT_EQ(delegate->launches, 1);
    EXPECT_EQ(delegate->terminations, 1);
}

TEST(GtkBackend, SavedFrameIsRestoredOnlyOnAPresentMonitor) {
    TestBundle bundle("GTK Test Frames");
    const platform::Rect saved{40, 50, 640, 480};
    {
        // The block ends this platform and its windows before the second platform is made, so what
        // the second one finds can only have come from the stored state.
        auto platform = makePlatform(bundle);
        ASSERT_TRUE(platform);
        auto window = platform->application().createWindow(saved, platform::standardWindowStyle);
        // Holds only while nothing is stored for an application of this name, so the state folder
        // must not carry a frame from before.
        EXPECT_FALSE(window->setFrameUsingName("main"));
        // The name comes before the frame is set, so the change below is saved under it.
        window->setFrameAutosaveName("main");
        window->setFrame(saved);
        auto offScreen = platform->application().createWindow(saved, platform::standardWindowStyle);
        offScreen->setFrameAutosaveName("far away");
        // Far outside the area of any real monitor, so this frame is stored but has to be refused
        // later.
        offScreen->setFrame(platform::Rect{-50000, -50000, 300, 200});
        // Going away writes what is still waiting for the debounce.
    }
    auto platform = makePlatform(bundle);
    ASSERT_TRUE(platform);
    ASSERT_TRUE(platform->application().mainScreen());
    // Starts with a different frame, so that finding the saved one below proves it was restored.
    auto window =
        platform->application().createWindow(platform::Rect{0, 0, 100, 100}, platform::standardWindowStyle);
    EXPECT_TRUE(window->setFrameUsingName("main"));
    EXPECT_EQ(window->frame(), saved);
    // A refused frame must leave the window where it was, which the next line checks.
    EXPECT_FALSE(window->setFrameUsingName("far away"));
    EXPECT_EQ(window->frame(), saved);
}

// The info bars of a window that are on screen, each with its text and button labels.
std::vector<platform::Bar> visibleBars(GtkWidget* widget, std::vector<GtkButton*>* buttons = nullptr) {
    std::vector<platform::Bar> bars;
    // A hidden widget hides all it contains, so the search does not go below it.
    if (gtk_widget_get_visible(widget) == FALSE) {
        return bars;
    }
    if (GTK_IS_INFO_BAR(widget)) {
        platform::Bar bar;
        GList* content =
            gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(widget))));
        for (GList* item = content; item != nullptr; item = item->next) {
            bar.text += gtk_label_get_text(GTK_LABEL(item->data));
        }
        // Frees the list only; the widgets in it belong to their container.
        g_list_free(content);
        GList* actions =
            gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_action_area(GTK_INFO_BAR(widget))));
        for (GList* item = actions; item != nullptr; item = item->next) {
            // This is the label as it was set, with the underscores that mark the key to press.
            bar.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(item->data)));
            if (buttons != nullptr) {
                buttons->push_back(GTK_BUTTON(item->data));
            }
        }
        g_list_free(actions);
        bars.push_back(std::move(bar));
        // Does not go down into the bar itself, whose labels and buttons have been read above.
        return bars;
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* item = children; item != nullptr; item = item->next) {
            // The same `buttons` is passed all the way down, so its entries are in the order of
            // the labels in the returned bars.
            for (auto& bar : visibleBars(GTK_WIDGET(item->data), buttons)) {
                bars.push_back(std::move(bar));
            }
        }
        g_list_free(children);
    }
    return bars;
}

// One bar at a time: the latest replaces the earlier, whose choice is never made; a press hides
// the bar and makes its choice, which may show the next bar at once.
TEST(GtkBackend, WindowBarShowsTheLatestRequestAndReportsThePressedButton) {
    TestBundle bundle("GTK Test Bar");
    auto platform = makePlatform(bundle);
    ASSERT_TRUE(platform);
    auto window =
        platform->application().createWindow(platform::Rect{0, 0, 400, 300}, platform::standardWindowStyle);
    window->makeKeyAndOrderFront();
    GtkWidget* top = GTK_WIDGET(std::dynamic_pointer_cast<gtk::AppWindow>(window)->window());
    std::vector<std::string> choices;

    // Replaced before anyone could press it, so no "first" may ever appear in `choices`.
    window->showBar({"first", {"Later"}},
                    [&](std::size_t button) { choices.push_back("first " + std::to_string(button)); });
    window->showBar({"second", {"Open", "Dis_miss"}}, [&](std::size_t button) {
        choices.push_back("second " + std::to_string(button));
        // Shown from within the choice of the second bar. If the bar were hidden after its choice
        // was made, this new one would vanish with it.
        window->showBar({"third", {"Try again"}},
                        [&](std::size_t again) { choices.push_back("third " + std::to_string(again)); });
    });
    std::vector<GtkButton*> buttons;
    const auto shown = visibleBars(top, &buttons);
    // The first letter presses the button with Alt; an underscore of the text stays one.
    ASSERT_EQ(shown, (std::vector<platform::Bar>{{"second", {"_Open", "_Dis__miss"}}}));
    // Index 1 is the second button, which has to be reported as choice 1. No main loop runs here,
    // so the choice is made during the click itself.
    gtk_button_clicked(buttons.at(1));
    EXPECT_EQ(choices, std::vector<std::string>{"second 1"});
    EXPECT_EQ(visibleBars(top), (std::vector<platform::Bar>{{"third", {"_Try again"}}}));

    window->hideBar();
    EXPECT_TRUE(visibleBars(top).empty());
    // Works off whatever is still queued, without blocking, so a choice made late by the hidden
    // bar would show up in the check below.
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
    }
    EXPECT_EQ(choices, std::vector<std::string>{"second 1"});
}

// The frame store the backend keeps for an application of this name (see makeGtkPlatform).
gtk::FrameStore frameStoreOf(const std::string& name) {
    // An unset or empty variable means .local/state in the home folder, the usual rule for this
    // variable on Linux; HOME has to be set then. The file for signal 15 is "GTK Test Signal
    // 15/windows.ini" in that folder.
    const char* state = std::getenv("XDG_STATE_HOME");
    const fs::path folder =
        state != nullptr && *state != '\0' ? fs::path(state) : fs::path(std::getenv("HOME")) / ".local/state";
    return gtk::FrameStore(folder / name / "windows.ini");
}

// Logout, shutdown and kill send these: the application ends as Quit ends it, with the frame
// that was still waiting for its save written, the delegate told, and run() returning.
TEST(GtkBackend, TerminationSignalsEndTheApplicationAsQuitDoes) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        // With the signal's number in the name each round has its own state file, so a frame saved
        // in one round cannot pass for that of the next.
        const std::string name = "GTK Test Signal " + std::to_string(number);
        TestBundle bundle(name);
        auto platform = makePlatform(bundle);
        ASSERT_TRUE(platform);
        auto delegate = std::make_shared<Delegate>();
        platform->application().setDelegate(delegate);
        // Differs from the frame the window is made with, so the stored value shows that the
        // change was saved.
        const platform::Rect moved{70, 80, 640, 480};
        // Held outside the closure so that the window lives on after the run; its destruction
        // could otherwise do the saving this test expects from the signal.
        std::shared_ptr<platform::Window> window;
        delegate->launched = [&] {
            window = platform->application().createWindow(platform::Rect{0, 0, 300, 200},
                                                          platform::standardWindowStyle);
            window->setFrameAutosaveName("main");
            window->setFrame(moved);
            ::raise(number);
        };
        platform->mainQueue().asyncAfter(60s, [&] { platform->application().terminate(); });
        platform->application().run();

        EXPECT_EQ(delegate->terminations, 1);
        // Saved by the end itself: the window and the platform are still there.
        const auto saved = frameStoreOf(name).load("main");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->frame, moved);
    }
}

TEST(GtkBackend, StateFileKeepsMaximisedWindowsAndZoomBesideEachOther) {
    const fs::path folder = fs::temp_directory_path() / ("vantel-gtk-state-" + std::to_string(::getpid()));
    const fs::path file = folder / "windows.ini";
    std::error_code ignored;
    // Clears what a process with the same id may have left, as the first check needs a folder
    // without a file.
    fs::remove_all(folder, ignored);
    const gtk::FrameStore store(file);
    EXPECT_DOUBLE_EQ(store.loadZoom(), 1.0) << "no file yet";

    const platform::Rect normal{40, 50, 640, 480};
    ASSERT_TRUE(store.save("main", gtk::SavedFrame{normal, gtk::WindowState::Maximized}));
    // Saved between two windows on purpose: this must keep the first window's entry, and the save
    // after it must keep both.
    ASSERT_TRUE(store.saveZoom(1.25));
    ASSERT_TRUE(store.save("document", gtk::SavedFrame{normal, gtk::WindowState::Normal}));
    const auto main = store.load("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->frame, normal);
    EXPECT_EQ(main->state, gtk::WindowState::Maximized);
    EXPECT_EQ(store.load("document")->state, gtk::WindowState::Normal);
    EXPECT_DOUBLE_EQ(store.loadZoom(), 1.25);

    // A file from before the state was kept, and zoom values nobody could have set.
    for (const char* zoom : {"40", "0", "big"}) {
        // Opening the file empties it, and the temporary stream closes it at the end of the
        // statement, so each round reads one complete file. The section has no entry for the
        // state, which has to read as Normal.
        std::ofstream(file) << "[old]\nx=1\ny=2\nwidth=300\nheight=200\n[#views]\nzoom=" << zoom << "\n";
        EXPECT_EQ(store.load("old")->state, gtk::WindowState::Normal);
        EXPECT_DOUBLE_EQ(store.loadZoom(), 1.0) << zoom;
    }
    fs::remove_all(folder, ignored);
}

} // namespace
} // namespace vantel

int main(int argc, char** argv) {
    // Asked before GoogleTest is set up: the child started by
    // SecondLaunchForwardsItsLinksToTheFirst runs that one function and no tests, so it cannot
    // start further children. The function's result becomes the exit code the parent waits for.
    if (const char* bundle = std::getenv("VANTEL_TEST_SECOND_BUNDLE")) {
        return vantel::runSecondLaunch(bundle);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
