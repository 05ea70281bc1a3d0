#pragma once

#include "platform/application.hpp"
#include "platform/gtk/frame_store.hpp"
#include "platform/gtk/glib_ptr.hpp"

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
    std::weak_ptr<GtkApp> app_;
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

} // namespace vantel::gtk
