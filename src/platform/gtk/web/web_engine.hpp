#pragma once

#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/gtk/relay/relay_thread.hpp"
#include "platform/gtk/web/console_loads.hpp"
#include "platform/gtk/web/downloads.hpp"
#include "platform/gtk/webext/messages.hpp"
#include "platform/web.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <webkit2/webkit2.h>

namespace vantel::gtk {

class GtkWebView;

// What the engine's views and configurations share: the web context and the channel names the
// extension installs in every frame.
struct EngineCore {
    GObjectPtr<WebKitWebContext> context;
    std::vector<std::string> channels;
    // A web process has started: later channel names reach new processes only.
    bool processStarted = false;
    // Views alive now; WebKit cannot clear website data before the context has made one.
    int views = 0;
    // Work was asked of the network process without a web process (website data, and whatever
    // else is added: cookies, downloads by address), which starts it. Every such call sets this.
    bool networkProcessAsked = false;
    // The relay's channel and the function its answers call; empty without a relay.
    std::string relayChannel;
    std::string relayFunction;
    // Judges the opens that come on the pages' relay sockets.
    std::weak_ptr<platform::RelayJudge> relayJudge;
    // Carry the relay's connections, each page's on one thread, made with these limits as pages
    // ask for their sockets: a page goes to a thread without pages, or a new one, up to
    // maxRelayThreads, then to the one with the fewest, so that pages do not wait on each other.
    relay::Limits relayLimits;
    std::vector<std::unique_ptr<RelayThread>> relays;
    static constexpr std::size_t maxRelayThreads = 4;
    RelayThread& relayFor();
    void addChannel(const std::string& name);
};

// The scripts and message channels of a group of related views.
struct ContentGroup {
    GObjectPtr<WebKitUserContentManager> manager;
    std::map<std::string, std::weak_ptr<platform::ScriptMessageHandler>> handlers;
    // The scripts added, in order, each with WebKit's own object for removing it.
    std::vector<std::pair<platform::UserScript, std::shared_ptr<WebKitUserScript>>> scripts;
};

class GtkWebViewConfiguration final : public platform::WebViewConfiguration {
public:
    GtkWebViewConfiguration(std::shared_ptr<EngineCore> core, std::shared_ptr<ContentGroup> group,
                            GObjectPtr<WebKitWebView> related, std::string applicationName);
    void setApplicationNameForUserAgent(const std::string& name) override { applicationName_ = name; }
    void addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                                 const std::string& name) override;
    void setRelayChannel(const std::string& name, const std::string& function,
                         std::weak_ptr<platform::RelayJudge> judge) override;

    const std::shared_ptr<ContentGroup>& group() const { return group_; }
    // The view a new window's view must be related to; null for an unrelated configuration.
    WebKitWebView* related() const { return related_.get(); }
    const std::string& applicationName() const { return applicationName_; }

private:
    std::shared_ptr<EngineCore> core_;
    std::shared_ptr<ContentGroup> group_;
    GObjectPtr<WebKitWebView> related_;
    std::string applicationName_;
};

// Main thread, like every GTK and WebKit object it holds.
class GtkWebView final : public platform::WebView, public std::enable_shared_from_this<GtkWebView> {
public:
    GtkWebView(std::shared_ptr<EngineCore> core, const platform::Rect& frame,
               const std::shared_ptr<GtkWebViewConfiguration>& configuration);
    ~GtkWebView() override;
    GtkWebView(const GtkWebView&) = delete;
    GtkWebView& operator=(const GtkWebView&) = delete;

    void setInspectable(bool inspectable) override;
    void setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) override;
    void setUIDelegate(std::weak_ptr<platform::UIDelegate> delegate) override;
    void setAllowsBackForwardNavigationGestures(bool allowed) override;
    void load(const platform::Request& request) override;
    void reload() override;
    void setStartPage(const Url& start) override;
    bool isAwaitingResponse() const override;
    void addUserScript(const platform::UserScript& script) override;
    void removeUserScript(const platform::UserScript& script) override;
    void evaluateJavaScript(const std::string& script, std::function<void()> completion) override;
    void callFunction(const std::string& function, std::vector<std::vector<std::string>> calls,
                      const platform::FrameInfo& document) override;
    platform::Rect frame() const override;

    // What goes into a window: the view with the progress bar over its top edge.
    GtkWidget* widget() const { return overlay_.get(); }
    WebKitWebView* webView() const { return view_.get(); }
    // Runs one of WebKit's editing commands ("Copy", "Paste", ...).
    void executeEditingCommand(const char* command);
    // Lets the page's relay socket go: every connection on it ends, and the page hears a close
    // for each. Its web process then relays by messages.
    void endRelay();
    // The page's own title ("" without one), and whether the window is to say "Loading…".
    std::string pageTitle() const;
    bool showsLoading() const;
    // Runs `observer` whenever either of them changes (one observer: the window showing the view).
    void setTitleObserver(std::function<void()> observer) { titleObserver_ = std::move(observer); }

private:
    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void onReadyToShow(WebKitWebView* view, gpointer self);
    static gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
    static gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
    static gboolean onShowNotification(WebKitWebView* view, WebKitNotification* notification, gpointer self);
    static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                       gpointer self);
    static gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
    void contextMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit);
    // "Open Link in Browser": the link goes to the navigation policy as the user's own choice of
    // a main-frame link, which hands it to the system (or keeps it here, where it belongs here).
    void openLinkInBrowser(const std::string& uri);

    bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // Navigation questions (web_navigation.cpp): who asked, from the user's link clicks and the
    // page's child frames, then the delegate's answer.
    static gboolean onPress(GtkWidget* widget, GdkEvent* event, gpointer self);
    void linkActivated(const messages::LinkActivation& activation);
    // Fills in the link click that explains the action, if one does, and uses it up.
    bool explainByLink(platform::NavigationAction& action);
    void holdForChildFrames(WebKitPolicyDecision* decision, platform::NavigationAction action,
                            std::string uri);
    void decideHeld(std::uint64_t serial, platform::NavigationFrame frame);
    void decideNavigation(WebKitPolicyDecision* decision, const platform::NavigationAction& action,
                          const std::string& uri);
    GtkWidget* create(WebKitNavigationAction* action);
    void receive(WebKitUserMessage* message);
    void receiveScriptMessage(GVariant* parameters);
    void receiveRequests(GVariant* parameters);
    // Hands a page's post to the handler of its channel.
    void hand(const messages::Sender& from, Json body);
    void receiveDocumentsEnded(GVariant* parameters);
    // Relay (web_relay.cpp): the page's socket pair, and the Opens that come on it.
    void giveRelaySocket(WebKitUserMessage* message);
    void relayOpened(const std::shared_ptr<RelayPipe>& pipe, const RelayOpen& open);

    ThreadAffinity mainThread_;
    std::shared_ptr<EngineCore> core_;
    std::shared_ptr<ContentGroup> group_;
    std::string applicationName_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitSettings> settings_;
    GObjectPtr<GtkWidget> overlay_;
    // The console window's loads: progress, watchdog and error page (views of new windows have none).
    std::unique_ptr<ConsoleLoads> loads_;
    platform::Rect initialFrame_;
    // The view this one was made related to (for a new window), compared only, never used.
    const void* relatedTo_ = nullptr;
    std::weak_ptr<platform::NavigationDelegate> navigationDelegate_;
    // Link clicks reported since the user's latest press, each until a navigation uses it.
    struct LinkClick {
        Url address;
        platform::NavigationFrame frame = platform::NavigationFrame::Main;
    };
    std::vector<LinkClick> linkClicks_;
    // Sub-frames of the page show documents that run scripts, as the extension last said.
    bool scriptFrames_ = false;
    // The address of the latest load(), until the engine asks about it: the main frame's.
    std::string ownLoad_;
    // Navigation questions waiting for the extension to say whether the page has child frames.
    struct HeldDecision {
        GObjectPtr<WebKitPolicyDecision> decision;
        platform::NavigationAction action;
        std::string uri;
        guint timer = 0;
    };
    std::map<std::uint64_t, HeldDecision> held_;
    std::uint64_t nextHeld_ = 0;
    GObjectPtr<GCancellable> questions_;
    std::weak_ptr<platform::UIDelegate> uiDelegate_;
    // The relay socket of the page's current web process.
    std::shared_ptr<RelayPipe> relayPipe_;
    std::function<void()> titleObserver_;
    std::vector<SignalConnection> connections_;
};

class GtkWebsiteDataStore final : public platform::WebsiteDataStore {
public:
    GtkWebsiteDataStore(std::shared_ptr<EngineCore> core, WebKitWebsiteDataManager* manager,
                        std::filesystem::path cacheFolder)
        : core_(std::move(core)), manager_(manager), cacheFolder_(std::move(cacheFolder)) {}
    void removeData(const std::vector<platform::WebsiteDataType>& types,
                    std::chrono::system_clock::time_point since, std::function<void()> completion) override;

private:
    // Clears by moving the engine's cache folders aside, when no engine process can hold them.
    bool removeBeforeAnyProcess(unsigned mask);

    std::shared_ptr<EngineCore> core_;
    WebKitWebsiteDataManager* manager_;
    std::filesystem::path cacheFolder_;
};

struct WebEngineFolders {
    // Contents/Frameworks of the bundle: where the web-process extension lies.
    std::filesystem::path extensions;
    std::filesystem::path data;
    std::filesystem::path cache;
    // The application's own pages (the error page).
    std::filesystem::path ownPages;
};

class GtkWebEngine final : public platform::WebEngine {
public:
    // sandboxObstacle: askSandboxObstacle()'s answer, awaited before the context's first use.
    GtkWebEngine(const WebEngineFolders& folders, std::future<std::optional<std::string>> sandboxObstacle);
    ~GtkWebEngine() override;
    GtkWebEngine(const GtkWebEngine&) = delete;
    GtkWebEngine& operator=(const GtkWebEngine&) = delete;

    std::shared_ptr<platform::WebViewConfiguration> makeConfiguration() override;
    std::shared_ptr<platform::WebView>
    createWebView(const platform::Rect& frame,
                  std::shared_ptr<platform::WebViewConfiguration> configuration) override;
    platform::WebsiteDataStore& defaultDataStore() override { return *dataStore_; }

private:
    static void onInitializeExtensions(WebKitWebContext* context, gpointer self);

    std::shared_ptr<EngineCore> core_;
    std::unique_ptr<GtkWebsiteDataStore> dataStore_;
    std::unique_ptr<Downloads> downloads_;
    std::filesystem::path extensionsFolder_;
    SignalConnection initializeConnection_;
};

} // namespace vantel::gtk
