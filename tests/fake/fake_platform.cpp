/*
 * Plays the platform's part in tests: requests are recorded in memory, and the test supplies the
 * outcome by calling methods that answer, fail or finish them. Web views, windows, the network
 * session and the process launcher share one CallLog, so a test can check the order of calls
 * across them. Callbacks take two routes. Some are queued on FakeMainQueue and wait for drain() or
 * advance(), while others are held until the test completes them and then run directly inside that
 * call.
 */
#include "fake_platform.hpp"

#include <algorithm>
#include <utility>

namespace vantel::fake {

using platform::FrameInfo;
using platform::NavigationAction;
using platform::Rect;
using platform::Request;

// The entry is stored before the observer hears of it, and the lock is released in between. An
// observer can therefore read calls() from inside its callback and find the new entry already
// there; calling it under the lock would make that read block on its own thread.
void CallLog::record(std::string call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    if (observer) {
        observer(call);
    }
}

// Returns a copy made under the lock, so the caller's list stays fixed while other threads go on
// recording.
std::vector<std::string> CallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Web views.

void FakeConfiguration::setApplicationNameForUserAgent(const std::string& name) {
    applicationName = name;
    log_.record("web.userAgent");
}

void FakeConfiguration::addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                                                const std::string& name) {
    handlers.emplace_back(name, std::move(handler));
    log_.record("web.channel " + name);
}

// Unlike the neighbouring setters this leaves no log entry, so a test that compares the whole call
// sequence won't see it. The middle argument is ignored. The judge is held weakly and looked up
// again on each openOnOwnPath().
void FakeConfiguration::setRelayChannel(const std::string& name, const std::string&,
                                        std::weak_ptr<platform::RelayJudge> judge) {
    relayChannel = name;
    relayJudge = std::move(judge);
}

// Names come back in the order they were added. A name added twice appears twice, and a channel
// whose handler has since been destroyed is still listed.
std::vector<std::string> FakeConfiguration::channelNames() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers) {
        names.push_back(name);
    }
    return names;
}

FakeWebView::FakeWebView(CallLog& log, std::uint64_t id, Rect frame,
                         std::shared_ptr<FakeConfiguration> config, platform::MainQueue& queue)
    : pageId(id), configuration(std::move(config)), log_(log), queue_(queue), frame_(frame) {}

void FakeWebView::setInspectable(bool value) {
    inspectable = value;
    log_.record("web.inspectable");
}

void FakeWebView::setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) {
    navigationDelegate = std::move(delegate);
    log_.record("web.navigationDelegate");
}

void FakeWebView::setUIDelegate(std::weak_ptr<platform::UIDelegate> delegate) {
    uiDelegate = std::move(delegate);
    log_.record("web.uiDelegate");
}

void FakeWebView::setAllowsBackForwardNavigationGestures(bool allowed) {
    backForwardGestures = allowed;
    log_.record("web.gestures");
}

// Nothing is fetched. The request is kept, and awaitingResponse takes whatever holdResponses says
// at this moment, so holdResponses has to be set before the load it should affect.
void FakeWebView::load(const Request& request) {
    loads.push_back(request);
    awaitingResponse = holdResponses;
    log_.record("web.load");
}

void FakeWebView::reload() {
    ++reloads;
    log_.record("web.reload");
}

void FakeWebView::addUserScript(const platform::UserScript& script) {
    userScripts.push_back(script);
    log_.record("web.userScript");
}

// Takes out the first equal script only: if the same script was added twice, one removal leaves
// one copy. The log entry is written even when nothing matched.
void FakeWebView::removeUserScript(const platform::UserScript& script) {
    const auto added = std::find(userScripts.begin(), userScripts.end(), script);
    if (added != userScripts.end()) {
        userScripts.erase(added);
    }
    log_.record("web.removeUserScript");
}

// The script is stored, not run. A completion goes through the main queue, so it fires on a later
// drain() and not before this call returns.
void FakeWebView::evaluateJavaScript(const std::string& script, std::function<void()> completion) {
    evaluations.push_back({script});
    log_.record("web.evaluate");
    if (completion) {
        queue_.async(std::move(completion));
    }
}

// Delivers only to a document that belongs to this page and has not ended; otherwise the calls are
// dropped without an error. The log entry comes first, so a dropped call still shows as
// "web.call".
void FakeWebView::callFunction(const std::string& function, std::vector<std::vector<std::string>> calls,
                               const FrameInfo& document) {
    log_.record("web.call");
    const bool gone =
        std::find(goneDocuments_.begin(), goneDocuments_.end(), document.documentId) != goneDocuments_.end();
    if (document.pageId != pageId || gone || calls.empty()) {
        return;
    }
    // One batch covers the whole call, however many argument lists it carries: three lists add 1
    // to batches and 3 to functionCalls.
    ++batches;
    for (auto& arguments : calls) {
        functionCalls.push_back({function, std::move(arguments), document});
    }
}

// Asks the configuration's judge whether a page may open a socket. With no living judge the result
// is null and nothing is added to relayed. A refusal still returns a socket, with refused set and
// without a request or hooks from a grant.
std::shared_ptr<FakeRelayedSocket>
FakeWebView::openOnOwnPath(const FrameInfo& document, const std::string& id, const std::string& protocols) {
    const auto judge = configuration->relayJudge.lock();
    if (!judge) {
        return nullptr;
    }
    auto socket = std::make_shared<FakeRelayedSocket>();
    socket->document = document;
    socket->id = id;
    // Listed before the judge runs, so the socket can already be found in relayed during
    // judgeOpen(). At that point only its document and id are filled in; request and hooks arrive
    // with the verdict.
    relayed.push_back(socket);
    auto verdict = judge->judgeOpen(weak_from_this(), document, id, protocols, socket);
    if (auto* grant = std::get_if<platform::RelayGrant>(&verdict)) {
        socket->request = std::move(grant->request);
        socket->hooks = std::move(grant->hooks);
    } else {
        socket->refused = std::get<platform::RelayRefusal>(verdict);
    }
    return socket;
}

// Asks the navigation delegate synchronously, and allows the navigation when no delegate is alive.
// Without a url the action carries no request, which lets a test check how the delegate copes with
// that.
platform::NavigationPolicy FakeWebView::decide(std::optional<Url> url, platform::NavigationFrame frame,
                                               platform::UserGesture gesture,
                                               platform::NavigationCause cause) {
    NavigationAction action;
    action.frame = frame;
    action.gesture = gesture;
    action.cause = cause;
    if (url) {
        action.request =
            Request{*url, platform::CachePolicy::UseProtocolCachePolicy, std::chrono::seconds{60}, {}};
    }
    const auto delegate = navigationDelegate.lock();
    return delegate ? delegate->decidePolicy(*this, action) : platform::NavigationPolicy::Allow;
}

// Plays a page asking for a new window. The result is null when the UI delegate is gone or
// declines to make a view. The load happens here, after the delegate returns, so during
// createWebView() the new view has not yet been given this request.
std::shared_ptr<platform::WebView> FakeWebView::requestNewWindow(std::optional<Url> url) {
    NavigationAction action;
    if (url) {
        action.request =
            Request{*url, platform::CachePolicy::UseProtocolCachePolicy, std::chrono::seconds{60}, {}};
    }
    const auto delegate = uiDelegate.lock();
    if (!delegate) {
        return nullptr;
    }
    // A new window belongs to the asking view's page group, so it gets the same configuration.
    auto view = delegate->createWebView(*this, configuration, action);
    if (view && action.request) {
        view->load(*action.request);
    }
    return view;
}

// Handlers are tried in the order they were added. One that has been destroyed is skipped, so a
// later live handler of the same name can still receive the message. The first live match ends the
// search; false means nobody received it.
bool FakeWebView::postMessage(const std::string& name, const Json& body, const FrameInfo& frame) {
    for (const auto& [channel, weakHandler] : configuration->handlers) {
        if (channel != name) {
            continue;
        }
        if (const auto handler = weakHandler.lock()) {
            handler->didReceiveScriptMessage(platform::ScriptMessage{name, body, frame, weak_from_this()});
            return true;
        }
    }
    return false;
}

// A frame's first document takes the frame's own id as its document id. navigate() later replaces
// that with a fresh number while the frame id stays the same.
FrameInfo FakeWebView::frameInfo(std::uint64_t frameId, bool isMainFrame,
                                 platform::SecurityOrigin origin) const {
    return FrameInfo{pageId, frameId, isMainFrame, std::move(origin), frameId};
}

// Moves a frame to a new document and returns its new description; the caller must use that one
// from here on. The old description names an ended document, so callFunction() drops calls aimed
// at it.
FrameInfo FakeWebView::navigate(const FrameInfo& frame, platform::SecurityOrigin origin) {
    FrameInfo next = frame;
    next.securityOrigin = std::move(origin);
    next.documentId = nextDocument_++;
    endDocuments({frame});
    return next;
}

// The ids are marked as gone before the delegate is told, so a callFunction() made from inside
// documentsEnded() to one of these documents is already dropped.
void FakeWebView::endDocuments(const std::vector<FrameInfo>& documents) {
    for (const FrameInfo& document : documents) {
        goneDocuments_.push_back(document.documentId);
    }
    if (const auto delegate = navigationDelegate.lock()) {
        delegate->documentsEnded(*this, documents);
    }
}

void FakeWebView::endWebContent() {
    if (const auto delegate = navigationDelegate.lock()) {
        delegate->webContentEnded(*this);
    }
}

std::vector<std::string> FakeWebView::mainFrameScripts() const {
    std::vector<std::string> scripts;
    for (const auto& evaluation : evaluations) {
        scripts.push_back(evaluation.script);
    }
    return scripts;
}

std::shared_ptr<platform::WebViewConfiguration> FakeWebEngine::makeConfiguration() {
    auto configuration = std::make_shared<FakeConfiguration>(log_);
    configurations.push_back(configuration);
    log_.record("web.configuration");
    return configuration;
}

// The check comes before the page id is taken, so a rejected configuration uses up no id and logs
// no "web.create". The engine keeps a shared reference to the views it makes, so they outlive the
// caller's own pointers.
std::shared_ptr<platform::WebView>
FakeWebEngine::createWebView(const Rect& frame,
                             std::shared_ptr<platform::WebViewConfiguration> configuration) {
    auto own = std::dynamic_pointer_cast<FakeConfiguration>(configuration);
    if (!own) {
        // Only configurations this engine made can make views.
        return nullptr;
    }
    auto view = std::make_shared<FakeWebView>(log_, nextPageId_++, frame, std::move(own), queue_);
    webViews.push_back(view);
    log_.record("web.create");
    return view;
}

// The completion is parked with the request and does not run until completeRemovals(), which lets
// a test look at the state while a removal is still in progress.
void FakeDataStore::removeData(const std::vector<platform::WebsiteDataType>& types,
                               std::chrono::system_clock::time_point since,
                               std::function<void()> completion) {
    removals.push_back({types, since, std::move(completion)});
    log_.record("data.remove");
}

// Finishes removals in the order they were requested, each once. The index advances and the
// completion is moved out before it runs, because a completion may ask for another removal and so
// grow the list. With two waiting and the first asking for a third, the size is read again each
// round and all three finish in this call.
void FakeDataStore::completeRemovals() {
    while (completed_ < removals.size()) {
        auto completion = std::move(removals[completed_++].completion);
        if (completion) {
            completion();
        }
    }
}

// Windows and the application.

FakeWindow::FakeWindow(FakePlatform& owner, Rect content, unsigned windowStyle)
    : contentRect(content), style(windowStyle), currentFrame(content), owner_(owner) {}

void FakeWindow::setTitle(std::string_view value) {
    title = value;
    owner_.log.record("window.title");
}

void FakeWindow::setMinSize(platform::Size size) {
    minSize = size;
    owner_.log.record("window.minSize");
}

// Looks the name up in the platform's savedFrames. On a miss the current frame stays as it was,
// though the attempt is logged. A restored frame is not added to framesSet, which holds only
// frames given to setFrame().
bool FakeWindow::setFrameUsingName(std::string_view name) {
    owner_.log.record("window.restore");
    const auto saved = owner_.savedFrames.find(name);
    if (saved == owner_.savedFrames.end()) {
        return false;
    }
    currentFrame = saved->second;
    return true;
}

void FakeWindow::setFrameAutosaveName(std::string_view name) {
    autosaveName = name;
    owner_.log.record("window.autosave");
}

void FakeWindow::setFrame(const Rect& value) {
    currentFrame = value;
    framesSet.push_back(value);
    owner_.log.record("window.frame");
}

void FakeWindow::setContentView(std::shared_ptr<platform::WebView> view) {
    contentView = std::move(view);
    owner_.log.record("window.content");
}

void FakeWindow::center() {
    centered = true;
    owner_.log.record("window.center");
}

void FakeWindow::makeKeyAndOrderFront() {
    keyAndFront = true;
    owner_.log.record("window.front");
}

// Replaces any bar already up, and the earlier bar's choice is dropped without being called.
// barsShown keeps a copy as history, while bar holds only the one now showing.
void FakeWindow::showBar(platform::Bar shown, std::function<void(std::size_t)> onChoice) {
    barsShown.push_back(shown);
    bar = std::move(shown);
    barChoice_ = std::move(onChoice);
    owner_.log.record("window.bar");
}

void FakeWindow::hideBar() {
    bar.reset();
    barChoice_ = nullptr;
    owner_.log.record("window.hideBar");
}

// Presses a button by position and takes the bar down. An index past the end changes nothing: with
// two buttons, index 2 returns false and the bar stays up. A bar shown without a choice still
// counts as pressed.
bool FakeWindow::press(std::size_t index) {
    if (!bar || index >= bar->buttons.size()) {
        return false;
    }
    // The choice is taken out and the bar cleared before the choice runs, because it may call
    // showBar() itself. Clearing afterwards would wipe out the new bar.
    auto choice = std::move(barChoice_);
    bar.reset();
    barChoice_ = nullptr;
    if (choice) {
        choice(index);
    }
    return true;
}

// Finds the first button with this exact label and presses it by index, so with "Retry" and "Quit"
// showing, "Quit" presses index 1. An unknown label returns false and leaves the bar up.
bool FakeWindow::press(std::string_view button) {
    if (!bar) {
        return false;
    }
    const auto& buttons = bar->buttons;
    const auto found = std::find(buttons.begin(), buttons.end(), button);
    return found != buttons.end() && press(static_cast<std::size_t>(found - buttons.begin()));
}

void FakeApplication::setMainMenu(const platform::MenuBar& menuBar) {
    menus.push_back(menuBar);
    owner_.log.record("menu.set");
}

void FakeApplication::setDelegate(std::weak_ptr<platform::ApplicationDelegate> value) {
    delegate = std::move(value);
}

// Only counts the call and returns at once; there is no event loop here. The test drives the
// application itself, through finishLaunching(), open() and terminate().
void FakeApplication::run() {
    ++runs;
    owner_.log.record("app.run");
}

// An open folder panel is discarded without running its completion, so a later answerPanel()
// returns false. That happens before the delegate hears of the termination. The test process
// itself goes on.
void FakeApplication::terminate() {
    ++terminations;
    owner_.log.record("app.terminate");
    openPanel_ = nullptr;
    if (const auto target = delegate.lock()) {
        target->applicationWillTerminate();
    }
}

void FakeApplication::activate() {
    ++activations;
    owner_.log.record("app.activate");
}

void FakeApplication::onScreenParametersChanged(std::function<void()> reaction) {
    screenReactions.push_back(std::move(reaction));
    owner_.log.record("screen.observe");
}

std::shared_ptr<platform::Window> FakeApplication::createWindow(const Rect& contentRect, unsigned style) {
    auto window = std::make_shared<FakeWindow>(owner_, contentRect, style);
    windows.push_back(window);
    owner_.log.record("window.create");
    return window;
}

bool FakeApplication::openUrl(const Url& url) {
    openedUrls.push_back(url);
    owner_.log.record("openUrl");
    return openUrlResult;
}

// Records the panel, then picks one of three outcomes. If one is already held open, the new
// request is answered with no folder. If holdPanels is set, the completion waits for
// answerPanel(). Otherwise the next entry of folderAnswers is used, or no folder when that list is
// empty. The first and last outcomes arrive through the main queue, so they need a drain().
void FakeApplication::chooseFolder(const platform::FolderPanel& panel, FolderChoice completion) {
    folderPanels.push_back(panel);
    owner_.log.record("folderPanel");
    if (openPanel_) {
        owner_.queue.async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    if (holdPanels) {
        openPanel_ = std::move(completion);
        return;
    }
    std::optional<std::filesystem::path> answer;
    if (!folderAnswers.empty()) {
        answer = folderAnswers.front();
        folderAnswers.erase(folderAnswers.begin());
    }
    owner_.queue.async([completion = std::move(completion), answer] { completion(answer); });
}

// Runs the held completion directly, not through the main queue. False means no panel was open.
bool FakeApplication::answerPanel(std::optional<std::filesystem::path> answer) {
    if (!openPanel_) {
        return false;
    }
    auto completion = std::move(openPanel_);
    // A moved-from std::function isn't guaranteed to be empty, so the slot is cleared explicitly.
    // Doing it before the completion runs also lets that completion open a panel of its own
    // without being turned away as a second one.
    openPanel_ = nullptr;
    completion(std::move(answer));
    return true;
}

void FakeApplication::finishLaunching() {
    if (const auto target = delegate.lock()) {
        target->applicationDidFinishLaunching();
    }
}

void FakeApplication::open(const std::vector<Url>& urls) {
    if (const auto target = delegate.lock()) {
        target->applicationOpen(urls);
    }
}

void FakeApplication::chooseAgain() {
    if (const auto target = delegate.lock()) {
        target->chooseAgain();
    }
}

bool FakeApplication::shouldTerminateAfterLastWindowClosed() {
    const auto target = delegate.lock();
    return target && target->applicationShouldTerminateAfterLastWindowClosed();
}

void FakeApplication::changeScreens() {
    // A reaction may register further ones; run those registered before the change only.
    const auto count = screenReactions.size();
    for (std::size_t i = 0; i < count; ++i) {
        screenReactions[i]();
    }
}

// The main queue.

void FakeMainQueue::async(std::function<void()> block) {
    asyncAfter(std::chrono::milliseconds{0}, std::move(block));
}

// A negative delay counts as zero, so at time 500 a delay of -20 gives a block due at 500. The
// sequence number records the order of queueing and settles ties between blocks due at the same
// time.
void FakeMainQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(
        {now_ + std::max(delay, std::chrono::milliseconds{0}), nextSequence_++, std::move(block)});
}

// Runs due blocks on the calling thread, earliest due time first and in queueing order among
// equals, and returns how many it took. Blocks queued with no delay by a running block are picked
// up in the same call, so a block that always requeues itself that way would keep this from
// returning.
int FakeMainQueue::drain() {
    int ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            auto due = blocks_.end();
            // The list is kept in queueing order, not by due time, so each round scans it whole.
            // For blocks (due 100, sequence 1), (due 50, sequence 2) and (due 100, sequence 3) at
            // time 100, sequence 2 runs first, then 1, then 3.
            for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
                if (it->due <= now_ && (due == blocks_.end() || std::pair(it->due, it->sequence) <
                                                                    std::pair(due->due, due->sequence))) {
                    due = it;
                }
            }
            if (due == blocks_.end()) {
                return ran;
            }
            next = std::move(due->run);
            blocks_.erase(due);
        }
        // Run without the lock: the block may queue more.
        if (next) {
            next();
        }
        ++ran;
    }
}

// The clock jumps once and the due blocks run afterwards, so they all see the final time. After
// advance(300) from zero, a block due at 100 reads now() as 300, and a 50 ms block it queues is
// due at 350 and stays pending.
int FakeMainQueue::advance(std::chrono::milliseconds by) {
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    return drain();
}

std::chrono::milliseconds FakeMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Counts blocks whose time has not come as well as due ones, so it can be above zero right after
// drain().
std::size_t FakeMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

void FakeWorkQueue::async(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
}

// Runs blocks strictly in the order they were queued, with no clock involved, on the thread that
// calls this. The lock is dropped around each block so that it can queue more, and those run in
// the same call.
int FakeWorkQueue::drain() {
    int ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (blocks_.empty()) {
                return ran;
            }
            next = std::move(blocks_.front());
            blocks_.erase(blocks_.begin());
        }
        next();
        ++ran;
    }
}

// Bundle.

std::optional<Json> FakeBundle::infoValue(std::string_view key) const {
    const auto found = info.find(key);
    if (found == info.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Network.

void FakeWebSocketTask::cancel(std::uint16_t code, std::string reason) {
    // Code and reason are stored first, so a receive completion run by fail() below can already
    // read them.
    closeCode = code;
    closeReason = std::move(reason);
    // Closing fails the pending receive, as a real connection does.
    fail(platform::Error{"cancelled", platform::Error::Kind::Cancelled});
}

// Binary messages are stored with a "binary:" prefix to tell them from text: the payload "ab" is
// kept as "binary:ab" when sent as data and as "ab" when sent as text. The completion waits for
// completeSend().
void FakeWebSocketTask::send(platform::WebSocketMessage message, platform::SendCompletion completion) {
    sent.push_back(message.kind == platform::WebSocketMessage::Kind::Data ? "binary:" + message.payload
                                                                          : std::move(message.payload));
    sends_.push_back(std::move(completion));
}

void FakeWebSocketTask::receive(platform::ReceiveCompletion completion) {
    receives_.push_back(std::move(completion));
}

// Hands the message to the oldest waiting receive, one message per receive. With none waiting the
// message is not kept, and false tells the test so.
bool FakeWebSocketTask::deliver(platform::WebSocketMessage message) {
    if (receives_.empty()) {
        return false;
    }
    auto completion = std::move(receives_.front());
    // Removed before the completion runs, since a completion commonly asks for the next message
    // and that adds to this same list.
    receives_.erase(receives_.begin());
    completion(std::move(message));
    return true;
}

bool FakeWebSocketTask::open(std::string protocol) {
    if (!opened_) {
        return false;
    }
    // The handler is emptied before it is called, so it fires once for each time it is set;
    // another open() then returns false.
    std::exchange(opened_, {})(std::move(protocol));
    return true;
}

// The close details are set before the receive fails, so its completion can look at peerClosed.
// They stay set even when no receive was waiting and the result is false.
bool FakeWebSocketTask::closeByPeer(WebSocketClose close) {
    peerClosed = std::move(close);
    return fail(platform::Error{"The server closed the connection."});
}

bool FakeWebSocketTask::fail(platform::Error error) {
    if (receives_.empty()) {
        return false;
    }
    auto completion = std::move(receives_.front());
    receives_.erase(receives_.begin());
    completion(std::move(error));
    return true;
}

// Finishes the oldest unfinished send; passing no error reports success. A send made without a
// completion is still used up and returns true.
bool FakeWebSocketTask::completeSend(std::optional<platform::Error> error) {
    if (sends_.empty()) {
        return false;
    }
    auto completion = std::move(sends_.front());
    sends_.erase(sends_.begin());
    if (completion) {
        completion(std::move(error));
    }
    return true;
}

// Starts no traffic. The request's position in dataRequests is the index that completeData()
// takes, so the first request is 0.
std::shared_ptr<platform::Task> FakeUrlSession::dataTask(const Url& url, const platform::TaskLimits& limits,
                                                         platform::DataCompletion completion) {
    auto task = std::make_shared<FakeTask>();
    dataRequests.push_back({url, limits, task, std::move(completion)});
    log_.record("session.data");
    return task;
}

std::shared_ptr<platform::Task> FakeUrlSession::downloadTask(const Url& url,
                                                             const std::filesystem::path& temporaryFolder,
                                                             const platform::TaskLimits& limits,
                                                             platform::DownloadCompletion completion) {
    auto task = std::make_shared<FakeTask>();
    downloadRequests.push_back({url, temporaryFolder, limits, task, std::move(completion)});
    log_.record("session.download");
    return task;
}

std::shared_ptr<platform::WebSocketTask> FakeUrlSession::webSocketTask(const Request& request) {
    auto task = std::make_shared<FakeWebSocketTask>(request);
    webSockets.push_back(task);
    log_.record("session.webSocket");
    return task;
}

// Runs the stored completion inside this call, not through a queue. The request stays in the list,
// so later indexes don't shift. An index with no request throws std::out_of_range.
void FakeUrlSession::completeData(std::size_t index, std::optional<Bytes> body,
                                  std::optional<platform::Response> response,
                                  std::optional<platform::Error> error) {
    dataRequests.at(index).completion(std::move(body), std::move(response), std::move(error));
}

// The completion has to move or copy the file before it returns, because whatever is still at that
// location is deleted straight afterwards.
void FakeUrlSession::completeDownload(std::size_t index, std::optional<std::filesystem::path> location,
                                      std::optional<platform::Response> response,
                                      std::optional<platform::Error> error) {
    // Copied because the completion takes the original by move and the path is needed again for
    // the removal.
    const auto file = location;
    downloadRequests.at(index).completion(std::move(location), std::move(response), std::move(error));
    // The session deletes a temporary file the completion left in place.
    if (file) {
        // With an error code the removal doesn't throw, so a file the completion has already moved
        // away is no problem.
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
    }
}

// Processes.

std::variant<std::shared_ptr<platform::Process>, platform::Error>
FakeProcessLauncher::launch(platform::LaunchRequest request) {
    log_.record("process.launch");
    if (launchError) {
        launches.push_back({std::move(request), nullptr});
        return *launchError;
    }
    auto process = std::make_shared<FakeProcess>(nextChildPid_++);
    launches.push_back({std::move(request), process});
    return process;
}

void FakeProcessLauncher::output(std::size_t index, const Bytes& chunk) {
    const auto& handler = launches.at(index).request.onOutput;
    if (handler) {
        handler(chunk);
    }
}

void FakeProcessLauncher::errorOutput(std::size_t index, const Bytes& chunk) {
    const auto& handler = launches.at(index).request.onError;
    if (handler) {
        handler(chunk);
    }
}

// Calls the exit handler at once, in the test's own call. Output isn't flushed or checked here, so
// the test decides whether chunks come before or after the exit.
void FakeProcessLauncher::exit(std::size_t index, platform::ExitStatus status) {
    const auto& handler = launches.at(index).request.onExit;
    if (handler) {
        handler(status);
    }
}

// The platform.

FakePlatform::FakePlatform() : app(*this), engine(log, queue), session(log), launcher(log) {}

std::shared_ptr<FakeWebView> FakePlatform::lastWebView() const {
    return engine.webViews.empty() ? nullptr : engine.webViews.back();
}

std::shared_ptr<FakeWindow> FakePlatform::lastWindow() const {
    return app.windows.empty() ? nullptr : app.windows.back();
}

} // namespace vantel::fake
