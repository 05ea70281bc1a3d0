#pragma once

#include "base/thread_affinity.hpp"
#include "platform/application.hpp"
#include "platform/gtk/desktop/quit_signals.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/gtk/shell/about.hpp"
#include "platform/gtk/shell/app_window.hpp"
#include "platform/gtk/shell/frame_store.hpp"
#include "platform/gtk/shell/menu_builder.hpp"

#include <filesystem>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <vector>

namespace vantel::gtk {

// The application: a GtkApplication that forwards links of a second launch to the first one.
// What the application is made with.
struct GtkAppSetup {
    std::string applicationId;
    // Titles the application menu.
    std::string name;
    // The backend's own state: window frames and the page zoom.
    FrameStore state;
    // The program's path, then the links it was started with; a second launch forwards the links
    // to the first.
    std::vector<std::string> arguments;
    AboutInfo about;
    // The bundle's folder of window icons.
    std::filesystem::path icons;
};

class GtkApp final : public platform::Application, public std::enable_shared_from_this<GtkApp> {
public:
    // Made with std::make_shared: windows and menu items hold it weakly.
    explicit GtkApp(GtkAppSetup setup);
    ~GtkApp() override;
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    void setMainMenu(const platform::MenuBar& menuBar) override;
    void setDelegate(std::weak_ptr<platform::ApplicationDelegate> delegate) override;
    void run() override;
    void terminate() override;
    void activate() override;
    std::optional<platform::Screen> mainScreen() const override;
    void onScreenParametersChanged(std::function<void()> reaction) override;
    std::shared_ptr<platform::Window> createWindow(const platform::Rect& contentRect,
                                                   unsigned style) override;
    bool openUrl(const Url& url) override;
    void installPackage(const std::filesystem::path& package,
                        std::function<void(bool accepted)> done) override;
    void chooseFolder(const platform::FolderPanel& panel, FolderChoice completion) override;

    enum class Instance { Primary, Forwarded };
    // Registers the application on the session bus. When another process of the same
    // application runs already, hands it the links (or asks it to come to the front) and gives
    // Forwarded: this process has nothing more to do.
    Instance claimInstance();

    const FrameStore& frames() const { return frames_; }
    GtkApplication* gtkApplication() const { return application_.get(); }
    const WindowIcons& icons() const { return icons_; }
    double zoom() const { return zoom_; }
    // Called by windows.
    void windowHidden();
    void windowFocused(std::weak_ptr<AppWindow> window);

private:
    static void onStartup(GApplication* application, gpointer self);
    static void onActivate(GApplication* application, gpointer self);
    static void onOpen(GApplication* application, GFile** files, gint count, const gchar* hint,
                       gpointer self);

    void finishLaunching();
    void installMenuBar(AppWindow& window);
    void scheduleScreenReactions();
    void perform(const MenuCommand& command, AppWindow& window);
    void perform(WindowCommand command, AppWindow& window);
    void changeZoom(WindowCommand command);
    // The visible window the user worked in last, or any visible one.
    std::shared_ptr<AppWindow> frontWindow() const;
    std::vector<std::shared_ptr<AppWindow>> liveWindows() const;

    // Main thread: GTK's and the application's.
    ThreadAffinity mainThread_;
    GObjectPtr<GtkApplication> application_;
    std::string name_;
    FrameStore frames_;
    AboutInfo about_;
    WindowIcons icons_;
    double zoom_ = 1.0;
    std::weak_ptr<platform::ApplicationDelegate> delegate_;
    platform::MenuBar menuBar_;
    std::vector<std::weak_ptr<AppWindow>> windows_;
    std::weak_ptr<AppWindow> lastFocused_;
    std::vector<std::string> arguments_;
    std::vector<std::function<void()>> screenReactions_;
    guint screenSource_ = 0;
    guint chooseAgainSource_ = 0;
    // The folder chooser while it is open, and where its answer goes.
    GtkWidget* chooser_ = nullptr;
    FolderChoice chooserDone_;
    static void onChooserResponse(GtkDialog* dialog, gint response, gpointer self);
    static gboolean onChooserKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
    // Closes the chooser; its answer, if `answer` is set, goes to the one who asked.
    void closeChooser(std::optional<std::optional<std::filesystem::path>> answer);
    bool launched_ = false;
    bool running_ = false;
    bool held_ = false;
    bool terminating_ = false;
    std::vector<SignalConnection> connections_;
    // SIGTERM, SIGINT and SIGHUP end the application as Quit does: frames saved, helper stopped.
    QuitSignals quitSignals_{[this] { terminate(); }};
};

} // namespace vantel::gtk
