#pragma once

#include "base/thread_affinity.hpp"
#include "platform/application.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/gtk/shell/find_bar.hpp"
#include "platform/gtk/shell/frame_store.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantel::gtk {

class GtkApp;
class GtkWebView;

// The work area of a monitor; none without one.
std::optional<platform::Screen> screenOf(GdkMonitor* monitor);
// The primary monitor, or the first one.
GdkMonitor* mainMonitor();

// A window's title: the page's own title, if it has one, before the title the application gave
// the window ("Projects — HX Vantel"), and " — Loading…" after it while a load is shown.
std::string windowTitle(std::string_view pageTitle, std::string_view given, bool loading);

// The application's icon in several sizes, read from the bundle, for every window.
class WindowIcons {
public:
    // Reads every "<size>.png" of `folder`; none when it holds no readable icon.
    explicit WindowIcons(const std::filesystem::path& folder);
    ~WindowIcons();
    WindowIcons(const WindowIcons&) = delete;
    WindowIcons& operator=(const WindowIcons&) = delete;
    bool empty() const { return list_ == nullptr; }
    GList* list() const { return list_; }
    // The largest, for the About window.
    GdkPixbuf* largest() const;

private:
    GList* list_ = nullptr;
};

// A top-level window of the GtkApplication: a menu bar and a find bar above the content view.
// Closing hides it. Keys go to the focused widget (the page) first; the menu's keys act only on
// keys it leaves unhandled.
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
    void showBar(platform::Bar bar, std::function<void(std::size_t button)> onChoice) override;
    void hideBar() override;

    GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
    bool isVisible() const { return gtk_widget_get_visible(window_.get()) != FALSE; }
    GtkWebView* contentView() const;
    // Replaces the window's menu bar and the key accelerators that go with it.
    void setMenuBar(GtkWidget* menuBar, GtkAccelGroup* accelerators);
    // Fits the minimum size asked for to the work area of the monitor the window is on now.
    void fitMinSizeToScreen();
    // Writes a frame change still waiting for its debounce.
    void flushFrame();
    // Closes the window as its close button does.
    void close();
    void toggleFullScreen();
    FindBar& findBar() { return *findBar_; }
    // Sets the page zoom of the content view, now and for a view set later.
    void setZoom(double level);

private:
    static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onConfigure(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onFocusIn(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
    static gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static void onBarResponse(GtkInfoBar* bar, gint response, gpointer self);
    // Takes the bar out of sight; the widget goes once no signal of it runs any more.
    void retireBar();
    bool handleKey(GdkEventKey* event);
    void updateTitle();
    void frameChanged();
    void saveFrame();

    // Main thread, like every GTK object it holds.
    ThreadAffinity mainThread_;
    // The application may go first (it belongs to the platform, the window to its holder).
    std::weak_ptr<GtkApp> app_;
    FrameStore frames_;
    GObjectPtr<GtkWidget> window_;
    GtkWidget* box_ = nullptr;
    GtkWidget* menuBar_ = nullptr;
    GObjectPtr<GtkAccelGroup> accelerators_;
    std::shared_ptr<platform::WebView> content_;
    // The minimum size the application asked for, before it was fitted to a monitor.
    std::optional<platform::Size> minSize_;
    // The title the application gave the window, before the page's title is added.
    std::string givenTitle_;
    std::unique_ptr<FindBar> findBar_;
    // The bar shown now, under the find bar, and what a press of one of its buttons does.
    GtkWidget* bar_ = nullptr;
    std::function<void(std::size_t)> barChoice_;
    double zoom_ = 1.0;
    platform::Rect frame_;
    // The frame the window has when neither maximised nor full screen: what is saved.
    platform::Rect normalFrame_;
    GdkWindowState state_{};
    std::string autosaveName_;
    guint saveSource_ = 0;
    std::vector<SignalConnection> connections_;
};

} // namespace vantel::gtk
