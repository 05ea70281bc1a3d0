#pragma once

#include "app/config.hpp"
#include "base/log.hpp"
#include "platform/platform.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantel {

// The application object: receives every platform callback and holds all mutable state. Its
// operations are defined in the folder of their subsystem (window/, helper/, relay/, update/).
class App final : public platform::ApplicationDelegate,
                  public platform::NavigationDelegate,
                  public platform::UIDelegate,
                  public platform::ScriptMessageHandler,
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

    // UI delegate.
    std::shared_ptr<platform::WebView>
    createWebView(platform::WebView& asking, std::shared_ptr<platform::WebViewConfiguration> configuration,
                  const platform::NavigationAction& action) override;

    // Script-message handler of the page's channels "vantelHelper" and "vantelApp".
    void didReceiveScriptMessage(const platform::ScriptMessage& message) override;

    // The program quits when its last window closes.
    bool applicationShouldTerminateAfterLastWindowClosed() override;
    // Asks a running helper to stop, without waiting for it.
    void applicationWillTerminate() override;

    void startHelper();
    // Deletes installer packages kept by earlier updates.
    void removeLeftoverInstallers();

    const Config& config() const { return config_; }

private:
    App(platform::Platform& system, Config config, Logger log);

    // Loads the console's start page, or the page of a link that arrived first.
    void loadFirstPage();
    // Keeps the main window inside the visible part of its screen.
    void fitWindowToScreen();

    // Collaborators, fixed for the object's life.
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
    std::map<std::string, std::shared_ptr<platform::WebSocketTask>> sockets;
    std::map<std::string, platform::FrameInfo> frames;
    bool updating = false;

    // Lets the application's tests set up and read state that no callback reaches yet.
    friend struct AppTestAccess;
};

} // namespace vantel
