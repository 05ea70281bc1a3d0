#pragma once

#include "platform/application.hpp"
#include "platform/gtk/frame_store.hpp"
#include "platform/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

namespace vantel::gtk {

class GtkApp;
class GtkWebView;

// A top-level window: a menu bar above the content view. Closing hides it.
class AppWindow final : public platform::Window, public std::enable_shared_from_this<AppWindow> {
public:
    AppWindow(GtkApp& app, const platform::Rect& contentRect, unsigned style);
    ~AppWindow() override;
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    void setTitle(std::string_view title) override;
    void setMinSize(platform::Size size) override;
    bool setFrameUsingName(std::string_view name) override;
    void setFrameAutosaveName(std::string_view name) override;
    void setFrame(const platform::Rect& frame) override;
    platform::Rect frame() const override;
    std::optional<platform::Screen> screen() const override;
    void setContentView(std::shared_ptr<platform::WebView> view) override;
    void center() override;
    void makeKeyAndOrderFront() override;

    GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
    bool isVisible() const { return gtk_widget_get_visible(window_.get()) != FALSE; }
    GtkWebView* contentView() const;
    // Replaces the window's menu bar and the key accelerators that go with it.
    void setMenuBar(GtkWidget* menuBar, GtkAccelGroup* accelerators);
    // Writes a frame change still waiting for its debounce.
    void flushFrame();

private:
    static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onConfigure(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onFocusIn(GtkWidget* widget, GdkEvent* event, gpointer self);
    void frameChanged();

    // The application may go first (it belongs to the platform, the window to its holder).
    std::weak_ptr<GtkApp*> app_;
    FrameStore frames_;
    GObjectPtr<GtkWidget> window_;
    GtkWidget* box_ = nullptr;
    GtkWidget* menuBar_ = nullptr;
    GObjectPtr<GtkAccelGroup> accelerators_;
    std::shared_ptr<platform::WebView> content_;
    platform::Rect frame_;
    std::string autosaveName_;
    guint saveSource_ = 0;
    std::vector<SignalConnection> connections_;
};

// The application: a GtkApplication that forwards links of a second launch to the first one.
class GtkApp final : public platform::Application {
public:
    // `name` titles the application menu; `arguments` are the process's own, which a second
    // launch forwards to the first.
    GtkApp(const std::string& applicationId, const std::string& name, FrameStore frames,
           std::vector<std::string> arguments);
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
    std::shared_ptr<platform::Window> createWindow(const platform::Rect& contentRect, unsigned style) override;
    bool openUrl(const Url& url) override;
    std::optional<std::filesystem::path> chooseFolder(const platform::FolderPanel& panel) override;

    const FrameStore& frames() const { return frames_; }
    std::weak_ptr<GtkApp*> liveness() const { return self_; }
    // Called by windows.
    void windowHidden();
    void windowFocused(AppWindow* window);
    void windowGone(AppWindow* window);

private:
    struct ItemAction;

    static void onStartup(GApplication* application, gpointer self);
    static void onActivate(GApplication* application, gpointer self);
    static void onOpen(GApplication* application, GFile** files, gint count, const gchar* hint, gpointer self);

    void finishLaunching();
    void installMenuBar(AppWindow& window);
    void scheduleScreenReactions();
    void perform(platform::MenuAction action, AppWindow* window);
    std::vector<std::shared_ptr<AppWindow>> liveWindows() const;

    std::shared_ptr<GtkApp*> self_;
    GObjectPtr<GtkApplication> application_;
    std::string name_;
    FrameStore frames_;
    std::weak_ptr<platform::ApplicationDelegate> delegate_;
    platform::MenuBar menuBar_;
    std::vector<std::weak_ptr<AppWindow>> windows_;
    AppWindow* lastFocused_ = nullptr;
    std::vector<std::string> arguments_;
    std::vector<std::function<void()>> screenReactions_;
    guint screenSource_ = 0;
    guint chooseAgainSource_ = 0;
    bool choosingFolder_ = false;
    bool launched_ = false;
    bool running_ = false;
    bool held_ = false;
    bool terminating_ = false;
    std::vector<SignalConnection> connections_;
};

} // namespace vantel::gtk
