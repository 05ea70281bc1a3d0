#pragma once

#include "app/config.hpp"
#include "base/log.hpp"
#include "base/thread_affinity.hpp"
#include "platform/platform.hpp"
#include "relay/core/connection.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantel {

class UpdateFlow;

// The application object: receives every platform callback and holds all mutable state. Its
// operations are defined in the folder of their subsystem (window/, helper/, relay/, update/).
// Main thread: everything but the members marked "any thread".
class App final : public platform::ApplicationDelegate,
                  public platform::NavigationDelegate,
                  public platform::UIDelegate,
                  public platform::ScriptMessageHandler,
                  public platform::RelayJudge,
                  public std::enable_shared_from_this<App> {
public:
    // Creating the object has no other effect: windows, the helper and files wait for launching.
    static std::shared_ptr<App> create(platform::Platform& system, Config config, Logger log = vantel::log);

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Application delegate.
    void applicationDidFinishLaunching() override;
    void applicationOpen(const std::vector<Url>& urls) override;
    void chooseAgain() override;

    // Navigation delegate: the console's web views show only the door's host and the sign-in
    // hosts; any other address goes to the system.
    platform::NavigationPolicy decidePolicy(platform::WebView& view,
                                            const platform::NavigationAction& action) override;
    // Relayed connections of ended documents are closed to the helper (relay/).
    void documentsEnded(platform::WebView& view, const std::vector<platform::FrameInfo>& documents) override;
    void webContentEnded(platform::WebView& view) override;

    // UI delegate.
    std::shared_ptr<platform::WebView>
    createWebView(platform::WebView& asking, std::shared_ptr<platform::WebViewConfiguration> configuration,
                  const platform::NavigationAction& action) override;
    // Notifications are allowed to the door's origin; everything else a page asks for is denied.
    platform::PermissionAnswer decidePermission(platform::WebView& asking, platform::Permission permission,
                                                const platform::SecurityOrigin& origin) override;

    // Script-message handler of the page's channels "vantelHelper" and "vantelApp".
    void didReceiveScriptMessage(platform::ScriptMessage message) override;
    // The verdict on an open that came on the engine's own relay path: the same checks as an
    // "open" page message (relay/).
    platform::RelayVerdict judgeOpen(std::weak_ptr<platform::WebView> view,
                                     const platform::FrameInfo& document, const std::string& id,
                                     const std::string& protocols,
                                     std::shared_ptr<platform::RelayedSocket> connection) override;

    // The program quits when its last window closes.
    bool applicationShouldTerminateAfterLastWindowClosed() override;
    // Asks a running helper to stop, without waiting for it.
    void applicationWillTerminate() override;

    // Local helper (helper/).
    // Launches the helper through the login shell; each port line it prints is handed over.
    void startHelper();
    // Asks the running helper to stop, without waiting; its end then starts no new one.
    void stopHelper();
    // The helper of launch `launch` ended: logged, and a helper that ended unasked is started
    // again after a pause that doubles with each restart, up to five in a minute; then the
    // console window says why, with "Try again".
    void helperEnded(std::uint64_t launch, const platform::ExitStatus& status);
    // Lines the helper wrote to its standard error, and how many more its reader dropped: each
    // logged as "helper: …", at most twenty in ten seconds, then a count of the rest.
    void helperWrote(const std::vector<std::string>& said, std::size_t dropped);
    // Stores the helper's port and token, gives them to the page and installs the relay.
    void handOver(const std::string& port, const std::string& token);

    // Repository locations (helper/repositories.cpp).
    enum class AskFor { Missing, All };
    // The recorded repository folders by lower-case name, read afresh from the settings file.
    std::map<std::string, std::string> recorded() const;
    // Asks, with a folder panel per name, one after the other, where the needed repositories
    // lie; records the answers and restarts the helper when anything changed. Does nothing while
    // a pass is under way.
    void askForRepositories(AskFor which);

    // Socket relay (relay/).
    // A document that can talk to the relay, and the view it lives in.
    struct RelayDocument {
        platform::FrameInfo frame;
        std::weak_ptr<platform::WebView> view;
    };
    // Connection ids are the page's own, unique only within the document that made them.
    struct ConnectionKey {
        std::uint64_t pageId = 0;
        std::uint64_t documentId = 0;
        std::string id;
        auto operator<=>(const ConnectionKey&) const = default;
    };
    // A relayed connection: the helper socket and the one document it answers. The engine
    // carries it on a path of its own (`direct`, whose life the engine keeps), or the
    // application does (`task`, whose life is `state`).
    struct Connection {
        std::shared_ptr<platform::WebSocketTask> task;
        RelayDocument document;
        std::shared_ptr<platform::RelayedSocket> direct;
        relay::Connection state;
        // The subprotocol the helper chose, and the close the page asked for or the helper sent.
        std::string protocol;
        std::optional<WebSocketClose> close;
    };
    // Tells the relay in `to` of "open", "message" or "close". The calls for one document made in
    // one turn of the main queue reach it together, in order.
    void delivery(const std::string& id, const std::string& kind, std::optional<std::string> data,
                  const RelayDocument& to);
    // Arms one receive on a relayed connection; each message is delivered and the next armed.
    void receive(const ConnectionKey& key, std::shared_ptr<platform::WebSocketTask> task);
    // Ends a relayed connection: "close" to its document, and the connection forgotten. Any thread.
    void closed(const ConnectionKey& key);

    // Self-update (update/).
    // Fetches the update list, downloads and verifies the offer, and opens it with the system.
    void installUpdate();
    // Reports an update stage to the page. Any thread.
    void tell(const std::string& state, const std::string& message,
              const std::optional<std::string>& version);
    // Deletes installer packages kept by earlier updates.
    void removeLeftoverInstallers();

    const Config& config() const { return config_; }

private:
    App(platform::Platform& system, Config config, Logger log);

    // Loads the console's start page, or the page of a link that arrived first.
    void loadFirstPage();
    // Keeps the main window inside the visible part of its screen.
    void fitWindowToScreen();
    // Navigation (window/navigation.cpp): addresses the engine makes documents of itself; where
    // an address that leaves the console goes (the system, the bar, or nowhere); the bar goes
    // when the main view's main frame shows a new document.
    static bool isEngineAddress(const Url& url);
    void leaveConsole(const Url& url, const platform::NavigationAction& action);
    void navigationEnded(platform::WebView& view, const std::vector<platform::FrameInfo>& documents);
    // Relay requests of one document (relay/).
    void relayRequest(Json& request, const RelayDocument& from);
    void openConnection(const std::string& id, const RelayDocument& from, const std::string& protocols);
    // The helper's address with the hand-over's port and token, offering `protocols`; none before
    // a hand-over or for protocols that are no list of tokens.
    std::optional<platform::Request> relayRequestTo(const std::string& protocols) const;
    // Runs `event` on a connection the application carries and carries out the step (the data
    // of a Forward step is the caller's); `helperError` is the socket's, for HelperEnded.
    relay::Step drive(const ConnectionKey& key, relay::Event event, std::uint64_t size = 0,
                      std::optional<platform::Error> helperError = std::nullopt);
    // What a connection the engine carries, known by `handle`, tells the application.
    using DirectHandle = std::weak_ptr<platform::RelayedSocket>;
    platform::RelayHooks directHooks(const ConnectionKey& key, DirectHandle handle);
    // Closes to the helper, without telling the page, every connection `ended` picks.
    void forgetConnections(const std::function<bool(const Connection&)>& ended, relay::Event why);
    void sendDeliveries();

    // Collaborators, fixed for the object's life.
    ThreadAffinity mainThread_;
    platform::Platform& system_;
    const Config config_;
    const Logger log_;

    // State, written and read on the main thread only.
    std::shared_ptr<platform::Window> window;
    std::shared_ptr<platform::WebView> web;
    std::shared_ptr<platform::Process> helper;
    std::optional<std::string> pendingPath;
    bool loaded = false;
    std::vector<std::string> needed;
    std::vector<std::shared_ptr<platform::Window>> extraWindows;
    std::string port;
    std::string token;
    // The two scripts the hand-over in force added; a new hand-over removes them.
    std::vector<platform::UserScript> handOverScripts;
    std::map<ConnectionKey, Connection> connections;
    const relay::Limits relayLimits{};
    // Deliveries waiting for the end of this turn of the main queue, by document.
    struct PendingCalls {
        RelayDocument to;
        std::vector<std::vector<std::string>> calls;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, PendingCalls> pendingDeliveries;
    bool updating = false;
    // The update in progress, or the last one.
    std::shared_ptr<UpdateFlow> update;

    friend class UpdateFlow;

    // The helper's ends and restarts (helper/helper_process.cpp).
    struct HelperWatch {
        // Counts launches; the running helper's is the last.
        std::uint64_t launches = 0;
        // The running helper was asked to stop (a restart, or the application quits).
        bool stopAsked = false;
        bool quitting = false;
        // Restarts after an unasked end within the last minute.
        int recentRestarts = 0;
        // The launch whose restart is waiting for its pause, or 0.
        std::uint64_t restartPendingFor = 0;
        // The helper's standard error within the current ten seconds: lines logged and held back.
        bool errorWindowOpen = false;
        int errorLinesShown = 0;
        std::size_t errorLinesHeld = 0;
    } helperWatch;
    // Shows the console window's bar saying why the helper is not running, with "Try again".
    void helperGaveUp(const std::string& reason);
    // Shows that bar again while the helper is given up: it stands until a helper is handed
    // over or the user tries again, whatever the pages do meanwhile.
    void showHelperBar();
    // Why the helper was given up, while it is.
    std::optional<std::string> helperGivenUp;
    // The bar the console window shows: an offer of the navigation policy goes with its
    // document; the helper's bar stands.
    enum class WindowBar { None, NavigationOffer, HelperStopped };
    WindowBar windowBar = WindowBar::None;

    // Repository passes (helper/repositories.cpp).
    struct RepositoryPass;
    void askNextRepository(const std::shared_ptr<RepositoryPass>& pass);
    void recordRepositories(const RepositoryPass& pass);
    bool askingRepositories = false;

    // Lets the application's tests set up and read state that no callback reaches yet.
    friend struct AppTestAccess;
};

} // namespace vantel
