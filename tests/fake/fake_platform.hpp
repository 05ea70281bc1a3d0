#pragma once

// An in-memory platform for the application's tests. Every call is recorded, every callback can
// be fired by the test, and the main queue runs only when the test drains it, on a clock that
// moves only when the test advances it.

#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::fake {

class FakePlatform;

// Platform calls in the order they were made, one short name each (see `FakePlatform::calls`).
class CallLog {
public:
    void record(std::string call);
    std::vector<std::string> calls() const;
    // Runs for every call as it is recorded, so a test can look at files or state at that moment.
    std::function<void(const std::string&)> observer;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeConfiguration final : public platform::WebViewConfiguration {
public:
    explicit FakeConfiguration(CallLog& log) : log_(log) {}
    void setApplicationNameForUserAgent(const std::string& name) override;
    void addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                                 const std::string& name) override;
    void setRelayChannel(const std::string& name, const std::string& function,
                         std::weak_ptr<platform::RelayJudge> judge) override;

    std::optional<std::string> applicationName;
    // The relay channel, as set; its judge hears the opens a view carries on its own path.
    std::string relayChannel;
    std::weak_ptr<platform::RelayJudge> relayJudge;
    // Channel names in registration order, with their handlers.
    std::vector<std::pair<std::string, std::weak_ptr<platform::ScriptMessageHandler>>> handlers;
    std::vector<std::string> channelNames() const;

private:
    CallLog& log_;
};

struct Evaluation {
    std::string script;
};

// One call of a page function that reached its document.
struct FunctionCall {
    std::string function;
    std::vector<std::string> arguments;
    platform::FrameInfo document;
};

// A connection a FakeWebView carries on its own path: its verdict and how it was closed.
struct FakeRelayedSocket final : platform::RelayedSocket {
    platform::FrameInfo document;
    std::string id;
    std::optional<platform::RelayRefusal> refused;
    platform::Request request;
    platform::RelayHooks hooks;
    std::optional<std::uint16_t> closedWith;
    std::string closedReason;
    void close(std::uint16_t code, const std::string& reason) override {
        closedWith = code;
        closedReason = reason;
    }
};

class FakeWebView final : public platform::WebView, public std::enable_shared_from_this<FakeWebView> {
public:
    FakeWebView(CallLog& log, std::uint64_t pageId, platform::Rect frame,
                std::shared_ptr<FakeConfiguration> configuration, platform::MainQueue& queue);

    void setInspectable(bool value) override;
    void setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) override;
    void setUIDelegate(std::weak_ptr<platform::UIDelegate> delegate) override;
    void setAllowsBackForwardNavigationGestures(bool allowed) override;
    void load(const platform::Request& request) override;
    void reload() override;
    bool isAwaitingResponse() const override { return awaitingResponse; }
    void addUserScript(const platform::UserScript& script) override;
    void removeUserScript(const platform::UserScript& script) override;
    void evaluateJavaScript(const std::string& script, std::function<void()> completion) override;
    void callFunction(const std::string& function, std::vector<std::vector<std::string>> calls,
                      const platform::FrameInfo& document) override;
    platform::Rect frame() const override { return frame_; }

    // An open of `document` comes on the view's own relay path: the relay judge is asked, and
    // the connection, granted or not, is kept in `relayed`. Null without a judge.
    std::shared_ptr<FakeRelayedSocket> openOnOwnPath(const platform::FrameInfo& document,
                                                     const std::string& id,
                                                     const std::string& protocols = {});
    std::vector<std::shared_ptr<FakeRelayedSocket>> relayed;

    // A slow server: while set, every load waits for its response until respond().
    bool holdResponses = false;
    bool awaitingResponse = false;
    void respond() { awaitingResponse = false; }

    // Firing callbacks, as the engine would.
    // Asks the navigation delegate; Allow when there is none.
    platform::NavigationPolicy decide(std::optional<Url> url,
                                      platform::NavigationFrame frame = platform::NavigationFrame::Main,
                                      platform::UserGesture gesture = platform::UserGesture::No,
                                      platform::NavigationCause cause = platform::NavigationCause::Other);
    // Asks the UI delegate for a new window; a view it gives gets the action's request loaded.
    std::shared_ptr<platform::WebView> requestNewWindow(std::optional<Url> url);
    // A page script in `frame` posts `body` to the channel `name`; false when no live handler
    // is registered under that name.
    bool postMessage(const std::string& name, const Json& body, const platform::FrameInfo& frame);
    // A frame of this page with the given origin, showing its first document (whose id is the
    // frame's).
    platform::FrameInfo frameInfo(std::uint64_t frameId, bool isMainFrame,
                                  platform::SecurityOrigin origin) const;
    // The frame shows a new document, as after a navigation or reload: calls addressed to the
    // old one are dropped and the navigation delegate hears that it ended. Gives the new one.
    platform::FrameInfo navigate(const platform::FrameInfo& frame, platform::SecurityOrigin origin);
    // Documents end in place (document.domain set, frame removed): calls to them are dropped
    // and the navigation delegate is told.
    void endDocuments(const std::vector<platform::FrameInfo>& documents);
    // The web content process ends: every document with it.
    void endWebContent();

    const std::uint64_t pageId;
    std::shared_ptr<FakeConfiguration> configuration;
    std::optional<bool> inspectable;
    std::optional<bool> backForwardGestures;
    std::weak_ptr<platform::NavigationDelegate> navigationDelegate;
    std::weak_ptr<platform::UIDelegate> uiDelegate;
    std::vector<platform::Request> loads;
    int reloads = 0;
    std::vector<platform::UserScript> userScripts;
    // Evaluations in the main frame's page world.
    std::vector<Evaluation> evaluations;
    std::vector<std::string> mainFrameScripts() const;
    // Function calls that reached a live document of this view, one per argument list; `batches`
    // counts the callFunction calls that reached one.
    std::vector<FunctionCall> functionCalls;
    int batches = 0;

private:
    CallLog& log_;
    platform::MainQueue& queue_;
    platform::Rect frame_;
    std::vector<std::uint64_t> goneDocuments_;
    std::uint64_t nextDocument_ = 1000;
};

class FakeWindow final : public platform::Window {
public:
    FakeWindow(FakePlatform& owner, platform::Rect contentRect, unsigned style);

    void setTitle(std::string_view title) override;
    void setMinSize(platform::Size size) override;
    bool setFrameUsingName(std::string_view name) override;
    void setFrameAutosaveName(std::string_view name) override;
    void setFrame(const platform::Rect& frame) override;
    platform::Rect frame() const override { return currentFrame; }
    std::optional<platform::Screen> screen() const override { return onScreen; }
    void setContentView(std::shared_ptr<platform::WebView> view) override;
    void center() override;
    void makeKeyAndOrderFront() override;
    void showBar(platform::Bar shown, std::function<void(std::size_t button)> onChoice) override;
    void hideBar() override;
    // Presses button `index` of the bar shown now, as the user would: the bar goes, then its
    // choice runs. False when no bar is shown or it has no such button.
    bool press(std::size_t index);
    bool press(std::string_view button);

    const platform::Rect contentRect;
    const unsigned style;
    std::string title;
    std::optional<platform::Size> minSize;
    std::string autosaveName;
    // The frame the window has now; starts as the content rectangle.
    platform::Rect currentFrame;
    // Every frame set through setFrame, in order (a restored frame is not listed).
    std::vector<platform::Rect> framesSet;
    // The screen the window reports being on; none until the test places it.
    std::optional<platform::Screen> onScreen;
    std::shared_ptr<platform::WebView> contentView;
    bool centered = false;
    bool keyAndFront = false;
    // The bar shown now, if any, and every bar shown so far, in order.
    std::optional<platform::Bar> bar;
    std::vector<platform::Bar> barsShown;

private:
    FakePlatform& owner_;
    std::function<void(std::size_t)> barChoice_;
};

class FakeApplication final : public platform::Application {
public:
    explicit FakeApplication(FakePlatform& owner) : owner_(owner) {}

    void setMainMenu(const platform::MenuBar& menuBar) override;
    void setDelegate(std::weak_ptr<platform::ApplicationDelegate> delegate) override;
    void run() override;
    void terminate() override;
    void activate() override;
    std::optional<platform::Screen> mainScreen() const override { return mainScreenValue; }
    void onScreenParametersChanged(std::function<void()> reaction) override;
    std::shared_ptr<platform::Window> createWindow(const platform::Rect& contentRect,
                                                   unsigned style) override;
    bool openUrl(const Url& url) override;
    void chooseFolder(const platform::FolderPanel& panel, FolderChoice completion) override;

    // Firing callbacks. Each does nothing when the delegate is gone.
    void finishLaunching();
    void open(const std::vector<Url>& urls);
    void chooseAgain();
    // Gives the delegate's answer; false without a delegate.
    bool shouldTerminateAfterLastWindowClosed();
    // Runs every screen reaction registered so far.
    void changeScreens();

    // Configuration.
    std::optional<platform::Screen> mainScreenValue = platform::Screen{{0, 0, 1440, 875}};
    bool openUrlResult = true;
    // Answers of the folder panels still to come, first first, each given on the main queue; a
    // panel with no answer left is cancelled.
    std::vector<std::optional<std::filesystem::path>> folderAnswers;
    // While set, a panel stays open until answerPanel(); quitting closes it unanswered.
    bool holdPanels = false;
    bool panelOpen() const { return static_cast<bool>(openPanel_); }
    // Answers the open panel as the user would; false when none is open.
    bool answerPanel(std::optional<std::filesystem::path> answer);

    // Records.
    std::vector<platform::MenuBar> menus;
    std::weak_ptr<platform::ApplicationDelegate> delegate;
    int runs = 0;
    int terminations = 0;
    int activations = 0;
    std::vector<std::function<void()>> screenReactions;
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::vector<Url> openedUrls;
    std::vector<platform::FolderPanel> folderPanels;

private:
    FakePlatform& owner_;
    FolderChoice openPanel_;
};

class FakeMainQueue final : public platform::MainQueue {
public:
    void async(std::function<void()> block) override;
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) override;

    // Runs every block that is due, including those queued while draining, in order of their
    // due time and then of queueing. Gives how many ran.
    int drain();
    // Moves the clock forward, then drains.
    int advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const;
    // Blocks waiting, due or not.
    std::size_t pending() const;

private:
    struct Block {
        std::chrono::milliseconds due;
        std::uint64_t sequence;
        std::function<void()> run;
    };
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
    std::chrono::milliseconds now_{0};
    std::uint64_t nextSequence_ = 0;
};

// Work "off the main thread", run by hand.
class FakeWorkQueue final : public platform::WorkQueue {
public:
    void async(std::function<void()> block) override;
    // Runs every block queued, including those queued while running. Gives how many ran.
    int drain();

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> blocks_;
};

class FakeBundle final : public platform::Bundle {
public:
    std::filesystem::path resourcesFolder() const override { return resources; }
    std::optional<Json> infoValue(std::string_view key) const override;
    std::vector<std::string> arguments() const override { return argv; }
    std::filesystem::path executablePath() const override { return argv.empty() ? "" : argv.front(); }

    std::filesystem::path resources = "/Applications/HX Vantel.app/Contents/Resources";
    std::map<std::string, Json, std::less<>> info;
    std::vector<std::string> argv{"/Applications/HX Vantel.app/Contents/MacOS/hx-vantel"};
};

class FakeFolders final : public platform::Folders {
public:
    std::filesystem::path home() const override { return homeFolder; }
    std::filesystem::path applicationSupport() const override { return supportFolder; }
    std::filesystem::path caches() const override { return cachesFolder; }

    std::filesystem::path homeFolder = "/home/user";
    std::filesystem::path supportFolder = "/home/user/.config";
    std::filesystem::path cachesFolder = "/home/user/.cache";
};

class FakeDataStore final : public platform::WebsiteDataStore {
public:
    explicit FakeDataStore(CallLog& log) : log_(log) {}
    void removeData(const std::vector<platform::WebsiteDataType>& types,
                    std::chrono::system_clock::time_point since, std::function<void()> completion) override;

    struct Removal {
        std::vector<platform::WebsiteDataType> types;
        std::chrono::system_clock::time_point since;
        std::function<void()> completion;
    };
    std::vector<Removal> removals;
    // Runs the completions of every removal not yet completed, as the engine does when done.
    void completeRemovals();

private:
    CallLog& log_;
    std::size_t completed_ = 0;
};

class FakeWebEngine final : public platform::WebEngine {
public:
    FakeWebEngine(CallLog& log, platform::MainQueue& queue) : log_(log), queue_(queue), dataStore(log) {}
    std::shared_ptr<platform::WebViewConfiguration> makeConfiguration() override;
    std::shared_ptr<platform::WebView>
    createWebView(const platform::Rect& frame,
                  std::shared_ptr<platform::WebViewConfiguration> configuration) override;
    platform::WebsiteDataStore& defaultDataStore() override { return dataStore; }

private:
    CallLog& log_;
    platform::MainQueue& queue_;
    std::uint64_t nextPageId_ = 1;

public:
    FakeDataStore dataStore;
    std::vector<std::shared_ptr<FakeConfiguration>> configurations;
    std::vector<std::shared_ptr<FakeWebView>> webViews;
};

class FakeTask final : public platform::Task {
public:
    void resume() override { resumed = true; }
    void cancel() override { cancelled = true; }
    bool resumed = false;
    bool cancelled = false;
};

class FakeWebSocketTask final : public platform::WebSocketTask {
public:
    explicit FakeWebSocketTask(platform::Request made) : request(std::move(made)) {}
    using platform::WebSocketTask::cancel;
    using platform::WebSocketTask::send;
    void whenOpen(platform::OpenCompletion opened) override { opened_ = std::move(opened); }
    void resume() override { resumed = true; }
    // Records code and reason and fails the pending receive at once, inside this call, with a
    // cancellation error.
    void cancel(std::uint16_t closeCode, std::string reason) override;
    void send(platform::WebSocketMessage message, platform::SendCompletion completion) override;
    void receive(platform::ReceiveCompletion completion) override;
    std::optional<WebSocketClose> peerClose() const override { return peerClosed; }

    // Firing completions, as the session would on its own thread. Each is false when nothing
    // is pending.
    bool open(std::string protocol = {});
    bool deliver(platform::WebSocketMessage message);
    bool fail(platform::Error error);
    // The server's close frame, then the failed receive it causes.
    bool closeByPeer(WebSocketClose close);
    // Completes the oldest send not yet completed.
    bool completeSend(std::optional<platform::Error> error = std::nullopt);

    const platform::Request request;
    bool resumed = false;
    std::optional<std::uint16_t> closeCode;
    std::string closeReason;
    // The texts sent, and binary messages as "binary:" and their bytes.
    std::vector<std::string> sent;
    std::optional<WebSocketClose> peerClosed;
    // Receives armed and not yet completed.
    std::size_t pendingReceives() const { return receives_.size(); }

private:
    std::vector<platform::ReceiveCompletion> receives_;
    std::vector<platform::SendCompletion> sends_;
    platform::OpenCompletion opened_;
};

class FakeUrlSession final : public platform::UrlSession {
public:
    explicit FakeUrlSession(CallLog& log) : log_(log) {}
    using platform::UrlSession::dataTask;
    using platform::UrlSession::downloadTask;
    std::shared_ptr<platform::Task> dataTask(const Url& url, const platform::TaskLimits& limits,
                                             platform::DataCompletion completion) override;
    std::shared_ptr<platform::Task> downloadTask(const Url& url, const std::filesystem::path& temporaryFolder,
                                                 const platform::TaskLimits& limits,
                                                 platform::DownloadCompletion completion) override;
    std::shared_ptr<platform::WebSocketTask> webSocketTask(const platform::Request& request) override;

    struct DataRequest {
        Url url;
        platform::TaskLimits limits;
        std::shared_ptr<FakeTask> task;
        platform::DataCompletion completion;
    };
    struct DownloadRequest {
        Url url;
        std::filesystem::path temporaryFolder;
        platform::TaskLimits limits;
        std::shared_ptr<FakeTask> task;
        platform::DownloadCompletion completion;
    };
    std::vector<DataRequest> dataRequests;
    std::vector<DownloadRequest> downloadRequests;
    std::vector<std::shared_ptr<FakeWebSocketTask>> webSockets;

    // Firing completions of the request at `index`, as the session would on its own thread.
    void completeData(std::size_t index, std::optional<Bytes> body,
                      std::optional<platform::Response> response, std::optional<platform::Error> error);
    void completeDownload(std::size_t index, std::optional<std::filesystem::path> location,
                          std::optional<platform::Response> response, std::optional<platform::Error> error);

private:
    CallLog& log_;
};

class FakeProcess final : public platform::Process {
public:
    explicit FakeProcess(int identifier) : pid(identifier) {}
    void terminate() override { ++terminations; }
    int processIdentifier() const override { return pid; }
    const int pid;
    int terminations = 0;
};

class FakeProcessLauncher final : public platform::ProcessLauncher {
public:
    explicit FakeProcessLauncher(CallLog& log) : log_(log) {}
    std::variant<std::shared_ptr<platform::Process>, platform::Error>
    launch(platform::LaunchRequest request) override;
    platform::Environment environment() const override { return environmentValue; }
    int processIdentifier() const override { return pid; }
    std::filesystem::path loginShell() const override { return shell; }

    // Configuration.
    platform::Environment environmentValue{{"HOME", "/home/user"}, {"PATH", "/usr/bin:/bin"}};
    int pid = 4242;
    std::filesystem::path shell = "/bin/zsh";
    // When set, every launch fails with this error.
    std::optional<platform::Error> launchError;

    struct Launch {
        platform::LaunchRequest request;
        // None when the launch failed.
        std::shared_ptr<FakeProcess> process;
    };
    std::vector<Launch> launches;
    // Fires the output handler of the launch at `index` with one chunk, as its reader thread would.
    void output(std::size_t index, const Bytes& chunk);
    // The same for its standard error.
    void errorOutput(std::size_t index, const Bytes& chunk);
    // Fires the exit handler of the launch at `index`, as its waiting thread would.
    void exit(std::size_t index, platform::ExitStatus status);

private:
    CallLog& log_;
    int nextChildPid_ = 5000;
};

class FakePlatform final : public platform::Platform {
public:
    FakePlatform();

    platform::Application& application() override { return app; }
    platform::MainQueue& mainQueue() override { return queue; }
    platform::Bundle& bundle() override { return bundleValue; }
    platform::Folders& folders() override { return foldersValue; }
    platform::WebEngine& webEngine() override { return engine; }
    platform::UrlSession& urlSession() override { return session; }
    platform::WorkQueue& workQueue() override { return work; }
    const platform::Flavour& flavour() const override { return flavourValue; }
    platform::ProcessLauncher& processes() override { return launcher; }

    // Platform calls in order: "menu.set", "app.run", "app.terminate", "app.activate",
    // "screen.observe", "window.create", "window.title", "window.minSize", "window.restore",
    // "window.autosave", "window.frame", "window.content", "window.center", "window.front",
    // "window.bar", "window.hideBar",
    // "openUrl", "folderPanel", "web.configuration", "web.userAgent", "web.channel <name>",
    // "web.create", "web.inspectable", "web.navigationDelegate", "web.uiDelegate",
    // "web.gestures", "web.load", "web.reload", "web.userScript", "web.evaluate",
    // "data.remove", "session.data", "session.download", "session.webSocket", "process.launch".
    std::vector<std::string> calls() const { return log.calls(); }

    // The most recently made web view and window, or null.
    std::shared_ptr<FakeWebView> lastWebView() const;
    std::shared_ptr<FakeWindow> lastWindow() const;

    // Frames saved by name, as the window system keeps them between runs.
    std::map<std::string, platform::Rect, std::less<>> savedFrames;

    CallLog log;
    FakeMainQueue queue;
    FakeWorkQueue work;
    platform::Flavour flavourValue = platform::macFlavour();
    FakeApplication app;
    FakeBundle bundleValue;
    FakeFolders foldersValue;
    FakeWebEngine engine;
    FakeUrlSession session;
    FakeProcessLauncher launcher;
};

} // namespace vantel::fake
