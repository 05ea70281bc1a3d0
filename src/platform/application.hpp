#pragma once

#include "base/url.hpp"
#include "platform/geometry.hpp"
#include "platform/menu.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::platform {

class WebView;

struct Screen {
    // The screen's area without menu bar and dock (panels on Linux).
    Rect visibleFrame;
};

// Window style bits; a document or console window uses all four (value 15).
enum WindowStyle : unsigned {
    Titled = 1u << 0,
    Closable = 1u << 1,
    Miniaturizable = 1u << 2,
    Resizable = 1u << 3,
};
inline constexpr unsigned standardWindowStyle = Titled | Closable | Miniaturizable | Resizable;

// A bar across the top of a window's content: a line of text and one or more buttons.
struct Bar {
    std::string text;
    std::vector<std::string> buttons;
    bool operator==(const Bar&) const = default;
};

// A top-level window. Closing a window hides it; the object stays valid for as long as
// someone holds it and can be shown again.
class Window {
public:
    virtual ~Window() = default;
    virtual void setTitle(std::string_view title) = 0;
    virtual void setMinSize(Size size) = 0;
    // Applies the frame saved under `name`; false when none was saved or it cannot be applied.
    virtual bool setFrameUsingName(std::string_view name) = 0;
    // From now on the platform saves the window's frame under `name` whenever it changes.
    virtual void setFrameAutosaveName(std::string_view name) = 0;
    virtual void setFrame(const Rect& frame) = 0;
    virtual Rect frame() const = 0;
    // The screen the window is on, if any.
    virtual std::optional<Screen> screen() const = 0;
    virtual void setContentView(std::shared_ptr<WebView> view) = 0;
    virtual void center() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    // Shows `bar` in place of the bar shown before, whose choice is then never made. A press of
    // one of its buttons hides the bar, then runs `onChoice` with the button's index on the main
    // thread, never inside this call.
    virtual void showBar(Bar bar, std::function<void(std::size_t button)> onChoice) = 0;
    // Hides the bar, if one is shown, without a choice.
    virtual void hideBar() = 0;
};

// Settings of the folder-choice panel.
struct FolderPanel {
    std::string message;
    // The title of the confirming button.
    std::string prompt;
};

// The callbacks the application object receives. All run on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    // Links of the application's URL scheme, in the order the system delivered them. May come
    // before launching has finished (a link that started the application).
    virtual void applicationOpen(const std::vector<Url>& urls) = 0;
    // The menu item "Where are my repositories…".
    virtual void chooseAgain() = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
    virtual void applicationWillTerminate() = 0;
};

class Application {
public:
    virtual ~Application() = default;

    virtual void setMainMenu(const MenuBar& menuBar) = 0;
    // The application holds its delegate weakly; whoever creates the delegate keeps it alive.
    virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;
    // Runs the event loop until the application terminates.
    virtual void run() = 0;
    // Quits normally: the delegate hears applicationWillTerminate, then run() returns.
    virtual void terminate() = 0;
    // Brings the application to the front, ignoring other applications.
    virtual void activate() = 0;

    virtual std::optional<Screen> mainScreen() const = 0;
    // Runs `reaction` on the main thread after each change of the screen layout.
    virtual void onScreenParametersChanged(std::function<void()> reaction) = 0;

    virtual std::shared_ptr<Window> createWindow(const Rect& contentRect, unsigned style) = 0;

    // Hands an address (or a file's address) to the system's default handler; false when the
    // system could not open it.
    virtual bool openUrl(const Url& url) = 0;

    // Hands an installer package to the system's installer. `done` runs on the main thread, with
    // whether an installer accepted it; it may run before this returns.
    virtual void installPackage(const std::filesystem::path& package,
                                std::function<void(bool accepted)> done) {
        done(openUrl(Url::fromFilePath(package)));
    }

    // Shows a folder-choice panel (folders only, one at a time) and returns at once: the main
    // queue and the windows go on while it is open. `completion` runs later on the main thread,
    // never inside this call, with the chosen folder, or nothing when the user cancelled or
    // another panel is open. Quitting closes the panel; its completion then never runs.
    using FolderChoice = std::function<void(std::optional<std::filesystem::path> chosen)>;
    virtual void chooseFolder(const FolderPanel& panel, FolderChoice completion) = 0;
};

} // namespace vantel::platform
