/*
 * Builds and runs one top-level window: a vertical box with the menu bar, the find bar, an
 * optional message bar and the web page, in that order. GTK signals arrive at static handlers that
 * get the window as a raw pointer, so the destructor has to cut them before the widget goes. Moves
 * and resizes pass through frame_ and normalFrame_ to a delayed save under the autosave name.
 * Closing hides the window, writes a waiting save and then tells the application, which may end.
 * Key presses take a route of their own, in which the page comes before the menu.
 */
#include "platform/gtk/shell/app_window.hpp"

#include "base/log.hpp"
#include "platform/gtk/shell/application.hpp"
#include "platform/gtk/shell/find_bar.hpp"
#include "platform/gtk/web/web_engine.hpp"

#include <algorithm>
#include <exception>

namespace vantel::gtk {

namespace {

constexpr guint frameSaveDelayMs = 400;

// A button's text as a GTK label with its first letter as the mnemonic (Alt and the letter
// press it); underscores of the text itself stay.
std::string mnemonicLabel(const std::string& text) {
    // GTK reads a single underscore as the mark of a mnemonic and a double one as a plain
    // underscore: "Save_as" becomes "_Save__as", shown as "Save_as" with S as its key.
    std::string label = "_";
    for (const char c : text) {
        label += c;
        if (c == '_') {
            label += '_';
        }
    }
    return label;
}

platform::Rect toRect(const GdkRectangle& r) {
    return platform::Rect{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                          static_cast<double>(r.height)};
}

} // namespace

std::optional<platform::Screen> screenOf(GdkMonitor* monitor) {
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle workarea{};
    gdk_monitor_get_workarea(monitor, &workarea);
    return platform::Screen{toRect(workarea)};
}

GdkMonitor* mainMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return nullptr;
    }
    // A display need not have a primary monitor, so the first one stands in; without any monitor
    // the result is null, which screenOf() turns into nullopt.
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display); primary != nullptr) {
        return primary;
    }
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

std::string windowTitle(std::string_view pageTitle, std::string_view given, bool loading) {
    // A page title that is empty or only blanks, tabs and newlines counts as none, so the title
    // does not begin with a bare dash.
    std::string title = pageTitle.find_first_not_of(" \t\n") == std::string_view::npos
                            ? std::string(given)
                            : std::string(pageTitle) + " \u2014 " + std::string(given);
    return loading ? title + " \u2014 Loading\u2026" : title;
}

WindowIcons::WindowIcons(const std::filesystem::path& folder) {
    // Smallest first: largest() takes the last entry of the list and relies on this order.
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const auto file = folder / (std::to_string(size) + ".png");
        // A missing or unreadable size is skipped and the others still load. The list takes over
        // the reference to each pixbuf, which the destructor gives back.
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr); icon != nullptr) {
            list_ = g_list_append(list_, icon);
        }
    }
}

WindowIcons::~WindowIcons() {
    g_list_free_full(list_, g_object_unref);
}

GdkPixbuf* WindowIcons::largest() const {
    GList* last = g_list_last(list_);
    return last != nullptr ? GDK_PIXBUF(last->data) : nullptr;
}

// The application must already be owned by a shared_ptr, or app_ stays empty and closing or
// focusing the window reports to no one. The find bar gets a function rather than a view, so it
// follows each later setContentView(). The window stays hidden until makeKeyAndOrderFront().
AppWindow::AppWindow(GtkApp& app, const platform::Rect& contentRect, unsigned style)
    : app_(app.weak_from_this()), frames_(app.frames()),
      window_(GObjectPtr<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      findBar_(std::make_unique<FindBar>([this]() -> WebKitWebView* {
          GtkWebView* view = contentView();
          return view != nullptr ? view->webView() : nullptr;
      })),
      zoom_(app.zoom()), frame_(contentRect), normalFrame_(contentRect) {
    GtkWindow* window = GTK_WINDOW(window_.get());
    // A window of the application: docks and window lists name and group it by the application.
    gtk_window_set_application(window, app.gtkApplication());
    if (!app.icons().empty()) {
        gtk_window_set_icon_list(window, app.icons().list());
    }
    gtk_window_set_decorated(window, (style & platform::Titled) != 0 ? TRUE : FALSE);
    gtk_window_set_deletable(window, (style & platform::Closable) != 0 ? TRUE : FALSE);
    gtk_window_set_resizable(window, (style & platform::Resizable) != 0 ? TRUE : FALSE);
    // The cast cuts fractions, so a width of 0.5 would become 0; the lower bound keeps both sides
    // at 1 or more.
    gtk_window_set_default_size(window, std::max(1, static_cast<int>(contentRect.width)),
                                std::max(1, static_cast<int>(contentRect.height)));
    gtk_window_move(window, static_cast<int>(contentRect.x), static_cast<int>(contentRect.y));
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box_);
    gtk_box_pack_start(GTK_BOX(box_), findBar_->widget(), FALSE, FALSE, 0);
    gtk_widget_show(box_);
    // These handlers hold a raw pointer to this window; connections_ keeps them so that the
    // destructor can drop them together.
    connections_.push_back(connectSignal(window, "delete-event", &AppWindow::onDelete, this));
    connections_.push_back(connectSignal(window, "key-press-event", &AppWindow::onKeyPress, this));
    connections_.push_back(connectSignal(window, "window-state-event", &AppWindow::onWindowState, this));
    connections_.push_back(connectSignal(window, "configure-event", &AppWindow::onConfigure, this));
    connections_.push_back(connectSignal(window, "focus-in-event", &AppWindow::onFocusIn, this));
}

AppWindow::~AppWindow() {
    // The view is shared and may outlive the window, while its title observer captures this
    // window.
    if (GtkWebView* web = contentView(); web != nullptr) {
        web->setTitleObserver(nullptr);
    }
    // Order matters from here on. The waiting save writes its frame and its timer, which holds a
    // raw pointer, goes away; then the bar and the signals are cut off, so that destroying the
    // widget calls no handler of a half-destroyed object. The idle left by retireBar() touches
    // only the bar, on which it holds its own reference.
    flushFrame();
    retireBar();
    connections_.clear();
    findBar_.reset();
    gtk_widget_destroy(window_.get());
}

void AppWindow::setTitle(std::string_view title) {
    mainThread_.check();
    givenTitle_ = std::string(title);
    updateTitle();
}

// Builds the title anew from givenTitle_ each time, so page titles and the loading mark do not
// pile up. Runs when the given title or the view changes and when the view's observer fires.
void AppWindow::updateTitle() {
    const GtkWebView* web = contentView();
    const std::string title =
        web != nullptr ? windowTitle(web->pageTitle(), givenTitle_, web->showsLoading()) : givenTitle_;
    gtk_window_set_title(window(), title.c_str());
}

void AppWindow::setMinSize(platform::Size size) {
    mainThread_.check();
    // Kept as asked for, not as fitted: after a move from a small monitor to a larger one,
    // fitMinSizeToScreen() can give the full minimum back.
    minSize_ = size;
    fitMinSizeToScreen();
}

void AppWindow::fitMinSizeToScreen() {
    mainThread_.check();
    if (!minSize_) {
        return;
    }
    // Sizes are the toolkit's, scaled by the monitor: at 200 % a 1440 × 900 screen is 720 × 450
    // of them, less than the application's minimum. The window must still fit where it is.
    const auto area = screen();
    // Without a known monitor the size asked for applies unchanged.
    const platform::Size fitted = area ? fitMinSize(*minSize_, area->visibleFrame) : *minSize_;
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(fitted.width);
    geometry.min_height = static_cast<int>(fitted.height);
    gtk_window_set_geometry_hints(window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// Returns false, with the window untouched, when nothing is saved under the name or the saved
// frame overlaps no present monitor.
bool AppWindow::setFrameUsingName(std::string_view name) {
    mainThread_.check();
    const auto saved = frames_.load(std::string(name));
    if (!saved) {
        return false;
    }
    const platform::Rect& frame = saved->frame;
    // Only where it lands on a monitor that is present now; fitted to the work area of the one
    // it overlaps most, which may be smaller, or scaled up, since the frame was saved.
    GdkDisplay* display = gdk_display_get_default();
    std::optional<platform::Rect> area;
    // Holds the largest common area so far. With two work areas of 1920 × 1080 side by side, a
    // saved frame at x 1800, 400 wide and 300 high, shares 120 × 300 = 36000 with the left one and
    // 280 × 300 = 84000 with the right one, so it is fitted to the right one. On a tie the earlier
    // monitor stays.
    double overlap = 0;
    for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle workarea{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &workarea);
        const platform::Rect common = toRect(workarea).intersection(frame);
        if (!common.isEmpty() && common.width * common.height > overlap) {
            overlap = common.width * common.height;
            area = toRect(workarea);
        }
    }
    if (!area) {
        return false;
    }
    // Set before maximising, so that normalFrame_ holds the frame the window returns to when it is
    // restored.
    setFrame(fitFrame(frame, *area));
    if (saved->state == WindowState::Maximized) {
        gtk_window_maximize(window());
    }
    return true;
}

void AppWindow::setFrameAutosaveName(std::string_view name) {
    mainThread_.check();
    // A change still waiting belongs to the old name, so it is written before the name is
    // replaced.
    flushFrame();
    autosaveName_ = std::string(name);
    // Schedules a save under the new name even if the window does not move again; with an empty
    // name it does nothing.
    frameChanged();
}

void AppWindow::setFrame(const platform::Rect& frame) {
    mainThread_.check();
    // Recorded at once rather than on the configure event, so that frame(), center() and screen()
    // already work with the new frame while the window is hidden. If the event then reports the
    // same numbers, onConfigure() has nothing to do.
    frame_ = frame;
    normalFrame_ = frame;
    gtk_window_move(window(), static_cast<int>(frame.x), static_cast<int>(frame.y));
    // gtk_window_resize() rejects a size of 0 or less.
    gtk_window_resize(window(), std::max(1, static_cast<int>(frame.width)),
                      std::max(1, static_cast<int>(frame.height)));
    frameChanged();
}

platform::Rect AppWindow::frame() const {
    mainThread_.check();
    return frame_;
}

std::optional<platform::Screen> AppWindow::screen() const {
    mainThread_.check();
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    // Only a visible window has a place on the display to ask about. For a hidden one the monitor
    // at the middle of frame_ counts: a frame at 100, 100 of 800 × 600 asks for the point 500,
    // 400.
    if (GdkWindow* surface = gtk_widget_get_window(window_.get()); surface != nullptr && isVisible()) {
        return screenOf(gdk_display_get_monitor_at_window(display, surface));
    }
    return screenOf(gdk_display_get_monitor_at_point(display, static_cast<int>(frame_.x + frame_.width / 2),
                                                     static_cast<int>(frame_.y + frame_.height / 2)));
}

void AppWindow::setContentView(std::shared_ptr<platform::WebView> view) {
    mainThread_.check();
    // Called while contentView() still returns the old page, since the find bar reaches the page
    // through that method.
    findBar_->pageChanging();
    // The old view's observer goes before the view does, or a load in a view shown elsewhere would
    // go on setting this window's title.
    if (content_ && contentView() != nullptr) {
        contentView()->setTitleObserver(nullptr);
        gtk_container_remove(GTK_CONTAINER(box_), contentView()->widget());
    }
    content_ = std::move(view);
    GtkWebView* web = contentView();
    // Also for no view, so that the title of the page just removed disappears.
    updateTitle();
    if (web == nullptr) {
        return;
    }
    web->setTitleObserver([this] { updateTitle(); });
    // A GTK widget has one parent at a time, and packing one that still has a parent fails.
    if (GtkWidget* parent = gtk_widget_get_parent(web->widget()); parent != nullptr) {
        gtk_container_remove(GTK_CONTAINER(parent), web->widget());
    }
    // The page is the one child that expands, so it takes the height the bars leave free.
    gtk_box_pack_start(GTK_BOX(box_), web->widget(), TRUE, TRUE, 0);
    gtk_widget_show(web->widget());
    // A view brings its own zoom level; the window's level, set by setZoom() or taken from the
    // application, replaces it.
    webkit_web_view_set_zoom_level(web->webView(), zoom_);
}

void AppWindow::setZoom(double level) {
    mainThread_.check();
    // Remembered without a view too, for setContentView() to apply later.
    zoom_ = level;
    if (GtkWebView* web = contentView(); web != nullptr) {
        webkit_web_view_set_zoom_level(web->webView(), level);
    }
}

void AppWindow::close() {
    mainThread_.check();
    // The same path as the close button, so saving and telling the application happen either way.
    // The handler ignores its event, which is why null will do.
    onDelete(window_.get(), nullptr, this);
}

void AppWindow::toggleFullScreen() {
    mainThread_.check();
    // state_ changes when the window-state event arrives, not here: GTK only passes the request to
    // the window manager, which may refuse it.
    if ((state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        gtk_window_unfullscreen(window());
    } else {
        gtk_window_fullscreen(window());
    }
}

// Null for an empty window as well as for a view that is not a GtkWebView, so each caller has to
// check.
GtkWebView* AppWindow::contentView() const {
    mainThread_.check();
    return dynamic_cast<GtkWebView*>(content_.get());
}

void AppWindow::center() {
    mainThread_.check();
    auto area = screen();
    if (!area) {
        // A display may report no monitor for the window itself; then it is centred on the main
        // one.
        area = screenOf(mainMonitor());
    }
    if (!area) {
        return;
    }
    const platform::Rect& v = area->visibleFrame;
    // In a work area of 1920 × 1080 at 0, 0 a frame of 1200 × 800 lands at 360, 140. The size
    // stays as it is.
    setFrame(platform::Rect{v.x + (v.width - frame_.width) / 2, v.y + (v.height - frame_.height) / 2,
                            frame_.width, frame_.height});
}

void AppWindow::makeKeyAndOrderFront() {
    mainThread_.check();
    gtk_widget_show(window_.get());
    gtk_window_present(window());
}

void AppWindow::showBar(platform::Bar bar, std::function<void(std::size_t)> onChoice) {
    mainThread_.check();
    // One bar at a time: the earlier bar goes, and its choice is dropped without being called.
    retireBar();
    GtkWidget* infoBar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(infoBar), GTK_MESSAGE_INFO);
    GtkWidget* label = gtk_label_new(bar.text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(infoBar))), label);
    GtkWidget* actions = gtk_info_bar_get_action_area(GTK_INFO_BAR(infoBar));
    // The response id of a button is its index, so onBarResponse() can hand the response straight
    // to the choice.
    for (std::size_t index = 0; index < bar.buttons.size(); ++index) {
        GtkWidget* button = gtk_info_bar_add_button(
            GTK_INFO_BAR(infoBar), mnemonicLabel(bar.buttons[index]).c_str(), static_cast<gint>(index));
        // GTK packs each button before the earlier ones; they read in the order given.
        gtk_box_set_child_packing(GTK_BOX(actions), button, FALSE, FALSE, 0, GTK_PACK_START);
    }
    // Not kept in connections_: the bar has a shorter life than the window, and retireBar()
    // disconnects it by the window pointer.
    g_signal_connect(infoBar, "response", G_CALLBACK(&AppWindow::onBarResponse), this);
    // Packing puts the bar at the end, below the page; the reorder then moves it up, to position 2
    // behind menu bar and find bar, or 1 without a menu bar.
    gtk_box_pack_start(GTK_BOX(box_), infoBar, FALSE, FALSE, 0);
    // Below the menu bar and the find bar, above the page.
    gtk_box_reorder_child(GTK_BOX(box_), infoBar, menuBar_ != nullptr ? 2 : 1);
    gtk_widget_show_all(infoBar);
    bar_ = infoBar;
    barChoice_ = std::move(onChoice);
}

void AppWindow::hideBar() {
    mainThread_.check();
    retireBar();
}

void AppWindow::retireBar() {
    barChoice_ = nullptr;
    if (bar_ == nullptr) {
        return;
    }
    // bar_ is cleared first, so a second call finds no bar and cannot schedule a second
    // destruction.
    GtkWidget* bar = bar_;
    bar_ = nullptr;
    g_signal_handlers_disconnect_by_data(bar, this);
    gtk_widget_hide(bar);
    // A choice may show the next bar from inside the old one's response: destroyed later.
    g_idle_add(
        [](gpointer widget) -> gboolean {
            // Destroying takes the bar out of the box; the unref then gives back the reference
            // taken when the idle was added, which kept the pointer valid until now.
            gtk_widget_destroy(GTK_WIDGET(widget));
            g_object_unref(widget);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(bar));
}

void AppWindow::onBarResponse(GtkInfoBar*, gint response, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    window->mainThread_.check();
    // Moved out before retireBar() clears the member. The choice may call showBar(), which assigns
    // barChoice_, and must not replace the function that is running.
    auto choice = std::move(window->barChoice_);
    window->retireBar();
    // GTK's own responses, such as closing the bar, are negative and choose nothing.
    if (response < 0 || !choice) {
        return;
    }
    // An exception must not travel through GTK's C code, which called this handler.
    try {
        choice(static_cast<std::size_t>(response));
    } catch (const std::exception& error) {
        log(std::string("window: the bar's choice failed: ") + error.what());
    }
}

void AppWindow::setMenuBar(GtkWidget* menuBar, GtkAccelGroup* accelerators) {
    mainThread_.check();
    // Destroying the old menu bar also takes it out of the box, which leaves position 0 to the new
    // one.
    if (menuBar_ != nullptr) {
        gtk_widget_destroy(menuBar_);
    }
    if (accelerators_) {
        gtk_window_remove_accel_group(window(), accelerators_.get());
    }
    menuBar_ = menuBar;
    // The caller may drop its own reference after this call; this one is needed to remove the
    // group again later.
    accelerators_ = GObjectPtr<GtkAccelGroup>::retain(accelerators);
    gtk_window_add_accel_group(window(), accelerators);
    gtk_box_pack_start(GTK_BOX(box_), menuBar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), menuBar, 0);
    gtk_widget_show_all(menuBar);
}

void AppWindow::flushFrame() {
    mainThread_.check();
    // Without a waiting timer there is nothing unsaved. The timer is removed before the save, so
    // the same change is not written twice.
    if (saveSource_ != 0) {
        g_source_remove(saveSource_);
        saveSource_ = 0;
        saveFrame();
    }
}

void AppWindow::saveFrame() {
    const bool maximized = (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // Saves the normal frame and the maximised flag separately, so a restored window can be
    // maximised and still go back to its old size. Full screen is not recorded.
    frames_.save(autosaveName_,
                 SavedFrame{normalFrame_, maximized ? WindowState::Maximized : WindowState::Normal});
}

// The first change starts the timer and later ones join it without restarting it. A drag that
// raises 50 configure events within 400 ms is written once, with the frame reached when the timer
// fires.
void AppWindow::frameChanged() {
    if (autosaveName_.empty() || saveSource_ != 0) {
        return;
    }
    saveSource_ = g_timeout_add(
        frameSaveDelayMs,
        [](gpointer self) -> gboolean {
            auto* window = static_cast<AppWindow*>(self);
            // The source ends with this call, so its id is cleared for the next change to start a
            // new one and for flushFrame() not to remove a source that is gone.
            window->saveSource_ = 0;
            window->saveFrame();
            return G_SOURCE_REMOVE;
        },
        this);
}

gboolean AppWindow::onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    window->mainThread_.check();
    // A closed window is hidden, not destroyed: whoever holds it can show it again.
    gtk_widget_hide(widget);
    // Before the application is told, since that may end it. Hiding comes earlier still, because
    // windowHidden() counts the windows that are visible.
    window->flushFrame();
    try {
        if (const auto app = window->app_.lock()) {
            app->windowHidden();
        }
    } catch (const std::exception& error) {
        log(std::string("window: closing failed: ") + error.what());
    }
    // TRUE stops GTK's default, which would destroy the window.
    return TRUE;
}

gboolean AppWindow::onConfigure(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    window->mainThread_.check();
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Asks the window rather than the event: these are the values gtk_window_move() and
    // gtk_window_resize() take, so a saved frame can be set again.
    gtk_window_get_position(window->window(), &x, &y);
    gtk_window_get_size(window->window(), &width, &height);
    const platform::Rect now{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                             static_cast<double>(height)};
    if (now != window->frame_) {
        window->frame_ = now;
        // A maximised or full-screen window keeps the frame it goes back to.
        if ((window->state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0) {
            window->normalFrame_ = now;
        }
        window->frameChanged();
    }
    return FALSE;
}

gboolean AppWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    window->mainThread_.check();
    const auto watched =
        static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    // Other changes, such as focus, return here without being stored, so only the maximised and
    // full-screen bits of state_ can be relied on.
    if ((event->changed_mask & watched) == 0) {
        return FALSE;
    }
    // The menu bar stays in full screen: GTK takes the keys of hidden menus away.
    window->state_ = event->new_window_state;
    window->frameChanged();
    return FALSE;
}

gboolean AppWindow::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    return static_cast<AppWindow*>(self)->handleKey(event) ? TRUE : FALSE;
}

// Offers the key in turn to the history accelerators, the focused widget, the other accelerators,
// the find bar, the menu bar and the window's key bindings. Each path returns true, so GtkWindow's
// own key handler does not run, and the last steps do what is still needed of it.
bool AppWindow::handleKey(GdkEventKey* event) {
    mainThread_.check();
    GtkWindow* window = this->window();
    // Leaves out Caps Lock and Num Lock, which would otherwise make the comparisons below fail.
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    // The engine scrolls or moves the caret on every arrow key and so reports each one handled:
    // the history keys would never come back from the page.
    const bool historyKey =
        modifiers == GDK_MOD1_MASK && (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_Right);
    if (historyKey && gtk_window_activate_key(window, event) != FALSE) {
        return true;
    }
    // GTK's own order tries the window's accelerators before the focused widget. Here the
    // focused widget goes first: a web view passes the key to the page and, when the page
    // leaves it unhandled, sends the same event here again, when the view lets it through and
    // the accelerators get their turn.
    if (gtk_window_propagate_key_event(window, event) != FALSE) {
        return true;
    }
    if (gtk_window_activate_key(window, event) != FALSE) {
        return true;
    }
    // Reached only when neither the page nor an accelerator took Escape, so a page can use the key
    // for itself while the find bar is open.
    if (event->keyval == GDK_KEY_Escape && modifiers == 0 && findBar_->isShown()) {
        findBar_->hide();
        return true;
    }
    // The menu bar's own key (F10), which GTK handles after the window's class handler, which
    // does not run here: it would hand the key to the focused widget a second time.
    if (menuBar_ != nullptr && gtk_widget_get_visible(menuBar_) != FALSE) {
        gchar* text = nullptr;
        g_object_get(gtk_widget_get_settings(menuBar_), "gtk-menu-bar-accel", &text, nullptr);
        const GCharPtr accelerator(text);
        guint keyval = 0;
        GdkModifierType mods{};
        if (accelerator) {
            gtk_accelerator_parse(accelerator.get(), &keyval, &mods);
        }
        // An empty or unreadable setting parses to key 0 and matches nothing. The pressed key is
        // lowered because the parsed one is lower case as well.
        if (keyval != 0 && gdk_keyval_to_lower(event->keyval) == keyval && modifiers == mods) {
            gtk_menu_shell_select_first(GTK_MENU_SHELL(menuBar_), FALSE);
            return true;
        }
    }
    // The bindings of the window class, such as Tab for moving the focus, would otherwise be lost
    // along with the class handler.
    gtk_bindings_activate_event(G_OBJECT(window), event);
    return true;
}

gboolean AppWindow::onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    window->mainThread_.check();
    if (const auto app = window->app_.lock()) {
        // Makes this window the one frontWindow() prefers while it is visible. The application
        // gets a weak pointer and so does not keep the window alive.
        app->windowFocused(window->weak_from_this());
    }
    return FALSE;
}

} // namespace vantel::gtk
