/*
 * Runs the application on GTK: GtkApp wraps a GtkApplication and passes its signals to the
 * delegate, and AppWindow wraps one top-level window. The window's holder owns it; GtkApp keeps
 * weak references, and a window reaches GtkApp through a handle that expires with it. Moves and
 * resizes come in through onConfigure, update frame_ and reach the frame store after a short delay
 * or by flushFrame. Layout changes and the menu's folder question wait in idle sources until the
 * main loop is free. onStartup takes a hold on the GtkApplication, which terminate gives back
 * before it quits the loop.
 */
#include "platform/gtk/application.hpp"

#include "base/log.hpp"
#include "platform/gtk/main_queue.hpp"
#include "platform/gtk/web_engine.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

namespace vantel::gtk {

namespace {

// Milliseconds from the first unsaved frame change to the write, so that a drag does not write to
// the store at every step.
constexpr guint frameSaveDelayMs = 400;

platform::Rect toRect(const GdkRectangle& r) {
    return platform::Rect{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                          static_cast<double>(r.height)};
}

// A null monitor gives nothing, which lets callers pass on a failed GDK lookup unchecked.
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
    // A display may name no primary monitor, as under Wayland; the first monitor then stands in.
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display); primary != nullptr) {
        return primary;
    }
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Null marks an action that is not a text edit; perform deals with ChooseAgain, Hide, Quit and
// Reload itself and comes here with the rest.
const char* editingCommand(platform::MenuAction action) {
    switch (action) {
    case platform::MenuAction::Undo:
        return WEBKIT_EDITING_COMMAND_UNDO;
    case platform::MenuAction::Redo:
        return WEBKIT_EDITING_COMMAND_REDO;
    case platform::MenuAction::Cut:
        return WEBKIT_EDITING_COMMAND_CUT;
    case platform::MenuAction::Copy:
        return WEBKIT_EDITING_COMMAND_COPY;
    case platform::MenuAction::Paste:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case platform::MenuAction::SelectAll:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
        return nullptr;
    }
}

} // namespace

// --- AppWindow ---------------------------------------------------------------------------------

AppWindow::AppWindow(GtkApp& app, const platform::Rect& contentRect, unsigned style)
    : app_(app.liveness()), frames_(app.frames()),
      window_(GObjectPtr<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL))), frame_(contentRect) {
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_decorated(window, (style & platform::Titled) != 0 ? TRUE : FALSE);
    gtk_window_set_deletable(window, (style & platform::Closable) != 0 ? TRUE : FALSE);
    gtk_window_set_resizable(window, (style & platform::Resizable) != 0 ? TRUE : FALSE);
    // GTK wants whole pixels and at least one of them, so an empty rectangle becomes a 1 by 1
    // window.
    gtk_window_set_default_size(window, std::max(1, static_cast<int>(contentRect.width)),
                                std::max(1, static_cast<int>(contentRect.height)));
    gtk_window_move(window, static_cast<int>(contentRect.x), static_cast<int>(contentRect.y));
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box_);
    // makeKeyAndOrderFront shows just the window itself, so the box has to be made visible here or
    // its content would not appear.
    gtk_widget_show(box_);
    // The handlers get a raw pointer to this window; the destructor drops the connections before
    // the GTK widget goes.
    connections_.push_back(connectSignal(window, "delete-event", &AppWindow::onDelete, this));
    connections_.push_back(connectSignal(window, "configure-event", &AppWindow::onConfigure, this));
    connections_.push_back(connectSignal(window, "focus-in-event", &AppWindow::onFocusIn, this));
}

// The order matters: a pending timer holds a raw pointer and must go first, with its frame saved;
// then the signals are cut, so that destroying the widget cannot call back into a half-destroyed
// object. GtkApp, if it still exists, forgets the window through windowGone.
AppWindow::~AppWindow() {
    flushFrame();
    connections_.clear();
    if (const auto app = app_.lock()) {
        (*app)->windowGone(this);
    }
    gtk_widget_destroy(window_.get());
}

void AppWindow::setTitle(std::string_view title) {
    gtk_window_set_title(window(), std::string(title).c_str());
}

void AppWindow::setMinSize(platform::Size size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(size.width);
    geometry.min_height = static_cast<int>(size.height);
    gtk_window_set_geometry_hints(window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// Some overlap with a monitor is enough, not a full fit. A frame saved at x 2000 on a second
// screen fails when the one monitor left is 1920 wide: the overlap would run from 2000 to 1920, so
// it is empty, the window stays where it was and the caller hears false.
bool AppWindow::setFrameUsingName(std::string_view name) {
    const auto saved = frames_.load(std::string(name));
    if (!saved) {
        return false;
    }
    // Only where it lands on a monitor that is present now.
    GdkDisplay* display = gdk_display_get_default();
    bool onScreen = false;
    for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle workarea{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &workarea);
        onScreen = onScreen || !toRect(workarea).intersection(*saved).isEmpty();
    }
    if (!onScreen) {
        return false;
    }
    setFrame(*saved);
    return true;
}

// A change still waiting belongs to the old name, so it is written before the name changes.
// frameChanged then schedules a first save of the current frame under the new name, even if the
// window does not move; an empty name schedules nothing.
void AppWindow::setFrameAutosaveName(std::string_view name) {
    flushFrame();
    autosaveName_ = std::string(name);
    frameChanged();
}

// Takes the frame over at once, so frame() and center() work before the window has been shown.
// Once the window manager has placed it, onConfigure replaces frame_ with the position and size
// that really came about.
void AppWindow::setFrame(const platform::Rect& frame) {
    frame_ = frame;
    gtk_window_move(window(), static_cast<int>(frame.x), static_cast<int>(frame.y));
    gtk_window_resize(window(), std::max(1, static_cast<int>(frame.width)), std::max(1, static_cast<int>(frame.height)));
    frameChanged();
}

platform::Rect AppWindow::frame() const {
    return frame_;
}

std::optional<platform::Screen> AppWindow::screen() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    // A shown window is asked for its own monitor; a hidden one is placed by the centre of frame_.
    // A frame at x 1800, 400 wide, has its centre at 2000 and so counts for a second monitor that
    // begins at 1920.
    if (GdkWindow* surface = gtk_widget_get_window(window_.get()); surface != nullptr && isVisible()) {
        return screenOf(gdk_display_get_monitor_at_window(display, surface));
    }
    return screenOf(gdk_display_get_monitor_at_point(display, static_cast<int>(frame_.x + frame_.width / 2),
                                                     static_cast<int>(frame_.y + frame_.height / 2)));
}

void AppWindow::setContentView(std::shared_ptr<platform::WebView> view) {
    // The old view's widget has to leave the box before content_ is replaced, since contentView()
    // reads content_.
    if (content_ && contentView() != nullptr) {
        gtk_container_remove(GTK_CONTAINER(box_), contentView()->widget());
    }
    content_ = std::move(view);
    GtkWebView* web = contentView();
    // A null view, or one that is not a GtkWebView, leaves the window without content.
    if (web == nullptr) {
        return;
    }
    // A GTK widget has one parent at a time: a view still shown in another window is taken out of
    // it first.
    if (GtkWidget* parent = gtk_widget_get_parent(web->widget()); parent != nullptr) {
        gtk_container_remove(GTK_CONTAINER(parent), web->widget());
    }
    gtk_box_pack_start(GTK_BOX(box_), web->widget(), TRUE, TRUE, 0);
    gtk_widget_show(web->widget());
}

GtkWebView* AppWindow::contentView() const {
    return dynamic_cast<GtkWebView*>(content_.get());
}

void AppWindow::center() {
    auto area = screen();
    if (!area) {
        area = screenOf(mainMonitor());
    }
    if (!area) {
        return;
    }
    // Half of the spare room goes on each side: a 1920 wide area starting at 0 puts an 800 wide
    // window at x 560. A window larger than the area gets a negative offset and sticks out evenly
    // on both sides.
    const platform::Rect& v = area->visibleFrame;
    setFrame(platform::Rect{v.x + (v.width - frame_.width) / 2, v.y + (v.height - frame_.height) / 2, frame_.width,
                            frame_.height});
}

void AppWindow::makeKeyAndOrderFront() {
    gtk_widget_show(window_.get());
    gtk_window_present(window());
}

// Takes over the menu bar widget but only shares the accelerator group, so the caller still drops
// its own reference. The old group has to leave the window along with the old bar, or groups would
// pile up with each new menu.
void AppWindow::setMenuBar(GtkWidget* menuBar, GtkAccelGroup* accelerators) {
    if (menuBar_ != nullptr) {
        gtk_widget_destroy(menuBar_);
    }
    if (accelerators_) {
        gtk_window_remove_accel_group(window(), accelerators_.get());
    }
    menuBar_ = menuBar;
    accelerators_ = GObjectPtr<GtkAccelGroup>::retain(accelerators);
    gtk_window_add_accel_group(window(), accelerators);
    gtk_box_pack_start(GTK_BOX(box_), menuBar, FALSE, FALSE, 0);
    // The content view may already be in the box, so the bar is packed and then moved to the first
    // place.
    gtk_box_reorder_child(GTK_BOX(box_), menuBar, 0);
    gtk_widget_show_all(menuBar);
}

// Does nothing unless a timer is pending, so it can be called at each point where a change might
// be lost: closing, destruction, a new autosave name and quitting.
void AppWindow::flushFrame() {
    if (saveSource_ != 0) {
        g_source_remove(saveSource_);
        saveSource_ = 0;
        frames_.save(autosaveName_, frame_);
    }
}

void AppWindow::frameChanged() {
    // A running timer is left alone rather than restarted, and it saves frame_ as it is when it
    // fires: changes at 0, 100 and 300 ms make one write at about 400 ms, with the last of them.
    if (autosaveName_.empty() || saveSource_ != 0) {
        return;
    }
    saveSource_ = g_timeout_add(
        frameSaveDelayMs,
        [](gpointer self) -> gboolean {
            auto* window = static_cast<AppWindow*>(self);
            // Returning G_SOURCE_REMOVE ends the source, so its number must not stay behind:
            // flushFrame would try to remove it, and the next change would start no new timer.
            window->saveSource_ = 0;
            window->frames_.save(window->autosaveName_, window->frame_);
            return G_SOURCE_REMOVE;
        },
        this);
}

gboolean AppWindow::onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    // A closed window is hidden, not destroyed: whoever holds it can show it again.
    gtk_widget_hide(widget);
    window->flushFrame();
    // No C++ exception may pass through GTK's C code, which called this handler.
    try {
        if (const auto app = window->app_.lock()) {
            (*app)->windowHidden();
        }
    } catch (const std::exception& error) {
        log(std::string("window: closing failed: ") + error.what());
    }
    // TRUE stops GTK's own answer to the event, which would destroy the window.
    return TRUE;
}

gboolean AppWindow::onConfigure(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(window->window(), &x, &y);
    gtk_window_get_size(window->window(), &width, &height);
    const platform::Rect now{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                             static_cast<double>(height)};
    // The event can also report the frame setFrame has just stored; comparing first avoids a
    // needless save.
    if (now != window->frame_) {
        window->frame_ = now;
        window->frameChanged();
    }
    // FALSE lets GTK handle the event as well, which it needs to lay out the window after a
    // resize.
    return FALSE;
}

gboolean AppWindow::onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    if (const auto app = window->app_.lock()) {
        (*app)->windowFocused(window);
    }
    return FALSE;
}

// --- GtkApp ------------------------------------------------------------------------------------

struct GtkApp::ItemAction {
    // Data of one menu entry's signal. The pointers are not owned: the entry is part of the
    // window's menu bar and goes with it.
    GtkApp* app;
    platform::MenuAction action;
    AppWindow* window;
};

GtkApp::GtkApp(const std::string& applicationId, const std::string& name, FrameStore frames,
               std::vector<std::string> arguments)
    : self_(std::make_shared<GtkApp*>(this)),
      application_(GObjectPtr<GtkApplication>::adopt(
          gtk_application_new(applicationId.c_str(), G_APPLICATION_HANDLES_OPEN))),
      name_(name), frames_(std::move(frames)), arguments_(std::move(arguments)) {
    connections_.push_back(connectSignal(application_.get(), "startup", &GtkApp::onStartup, this));
    connections_.push_back(connectSignal(application_.get(), "activate", &GtkApp::onActivate, this));
    connections_.push_back(connectSignal(application_.get(), "open", &GtkApp::onOpen, this));

    // The unary plus turns the lambda into a plain function pointer, as a C signal needs.
    auto screenChanged = +[](GdkScreen*, gpointer self) { static_cast<GtkApp*>(self)->scheduleScreenReactions(); };
    auto monitorChanged = +[](GdkDisplay*, GdkMonitor*, gpointer self) {
        static_cast<GtkApp*>(self)->scheduleScreenReactions();
    };
    // Without a display both the screen and the display are null, and no layout change is
    // reported.
    if (GdkScreen* screen = gdk_screen_get_default(); screen != nullptr) {
        connections_.push_back(connectSignal(screen, "monitors-changed", screenChanged, this));
        connections_.push_back(connectSignal(screen, "size-changed", screenChanged, this));
    }
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
        connections_.push_back(connectSignal(display, "monitor-added", monitorChanged, this));
        connections_.push_back(connectSignal(display, "monitor-removed", monitorChanged, this));
    }
}

GtkApp::~GtkApp() {
    // Idle callbacks still queued hold a raw pointer to this object and would otherwise run after
    // it is gone.
    for (guint* source : {&screenSource_, &chooseAgainSource_}) {
        if (*source != 0) {
            g_source_remove(*source);
        }
    }
    connections_.clear();
}

void GtkApp::setMainMenu(const platform::MenuBar& menuBar) {
    // Kept for windows created later. Each window gets a bar of its own, since a GTK widget cannot
    // sit in two windows.
    menuBar_ = menuBar;
    for (const auto& window : liveWindows()) {
        installMenuBar(*window);
    }
}

void GtkApp::setDelegate(std::weak_ptr<platform::ApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void GtkApp::run() {
    // A terminate() that came before the loop started still counts.
    if (terminating_) {
        return;
    }
    // g_application_run wants the C form: pointers to writable text with a null at the end that
    // the count leaves out. The pointers reach into arguments_, so it must not change while the
    // loop runs. With no arguments a program name stands in and the count is 1.
    std::vector<char*> argv;
    for (std::string& argument : arguments_) {
        argv.push_back(argument.data());
    }
    if (argv.empty()) {
        static char program[] = "hx-vantel";
        argv.push_back(program);
    }
    argv.push_back(nullptr);
    running_ = true;
    g_application_run(G_APPLICATION(application_.get()), static_cast<int>(argv.size() - 1), argv.data());
    running_ = false;
}

void GtkApp::terminate() {
    if (terminating_) {
        return;
    }
    // Set first, so that a delegate calling terminate() from applicationWillTerminate does not
    // start over.
    terminating_ = true;
    for (const auto& window : liveWindows()) {
        window->flushFrame();
    }
    if (const auto delegate = delegate_.lock()) {
        runGuarded([&] { delegate->applicationWillTerminate(); }, "application");
    }
    if (held_) {
        held_ = false;
        g_application_release(G_APPLICATION(application_.get()));
    }
    g_application_quit(G_APPLICATION(application_.get()));
}

void GtkApp::activate() {
    AppWindow* target = nullptr;
    for (const auto& window : liveWindows()) {
        // The first visible window is the fallback, and the last focused one replaces it when the
        // loop gets there. With A, B and C visible and B focused last, the target goes from A to B
        // and stays.
        if (window->isVisible() && (target == nullptr || window.get() == lastFocused_)) {
            target = window.get();
        }
    }
    if (target != nullptr) {
        gtk_window_present(target->window());
    }
}

std::optional<platform::Screen> GtkApp::mainScreen() const {
    return screenOf(mainMonitor());
}

void GtkApp::onScreenParametersChanged(std::function<void()> reaction) {
    screenReactions_.push_back(std::move(reaction));
}

void GtkApp::scheduleScreenReactions() {
    // One change of the layout raises several signals; react once, after them.
    if (screenSource_ != 0) {
        return;
    }
    screenSource_ = g_idle_add(
        [](gpointer self) -> gboolean {
            auto* app = static_cast<GtkApp*>(self);
            // Cleared before the reactions run, so a change they cause themselves gets a round of
            // its own. They run from a copy, because a reaction may register another and so move
            // the vector's elements.
            app->screenSource_ = 0;
            const auto reactions = app->screenReactions_;
            for (const auto& reaction : reactions) {
                runGuarded(reaction, "screen change");
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

std::shared_ptr<platform::Window> GtkApp::createWindow(const platform::Rect& contentRect, unsigned style) {
    auto window = std::make_shared<AppWindow>(*this, contentRect, style);
    // Stored weakly: liveWindows() locks what is left, so the caller decides how long the window
    // lives.
    windows_.push_back(window);
    if (!menuBar_.menus.empty()) {
        installMenuBar(*window);
    }
    return window;
}

bool GtkApp::openUrl(const Url& url) {
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(url.text().c_str(), nullptr, error.out())) {
        log("could not open " + url.text() + ": " + error.message());
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> GtkApp::chooseFolder(const platform::FolderPanel& panel) {
    // gtk_native_dialog_run below spins the main loop, so other events can lead back here while
    // the panel is open; that second call gets nothing, the same as a cancelled one.
    if (choosingFolder_) {
        return std::nullopt;
    }
    choosingFolder_ = true;
    GtkWindow* parent = nullptr;
    for (const auto& window : liveWindows()) {
        if (window->isVisible() && (parent == nullptr || window.get() == lastFocused_)) {
            parent = window->window();
        }
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        panel.message.empty() ? nullptr : panel.message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        panel.prompt.empty() ? nullptr : panel.prompt.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    // Open on the home folder: GTK's default start, the recent files, holds no folders, and
    // there the dialog accepts nothing, not even a location typed in.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    std::optional<std::filesystem::path> chosen;
    // An end other than the confirming button leaves `chosen` empty, and so does a folder without
    // a local path, for which GTK gives no file name.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
        if (name) {
            chosen = std::filesystem::path(name.get());
        }
    }
    // A native chooser is no widget that a parent would destroy; the reference from its creation
    // has to be dropped here.
    g_object_unref(chooser);
    choosingFolder_ = false;
    return chosen;
}

void GtkApp::windowHidden() {
    const auto windows = liveWindows();
    // A minimised window still counts as visible, so the Hide action does not lead to quitting;
    // closing the last shown window does ask the delegate.
    const bool anyVisible = std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w->isVisible(); });
    if (anyVisible) {
        return;
    }
    const auto delegate = delegate_.lock();
    if (delegate && delegate->applicationShouldTerminateAfterLastWindowClosed()) {
        terminate();
    }
}

void GtkApp::windowFocused(AppWindow* window) {
    // Kept only to compare addresses, never to reach the window; windowGone clears it, so a new
    // window at the same address is not taken for the old one.
    lastFocused_ = window;
}

void GtkApp::windowGone(AppWindow* window) {
    if (lastFocused_ == window) {
        lastFocused_ = nullptr;
    }
}

// The shared pointers keep each window alive for the caller's loop, even if a callback in it drops
// the last outside reference.
std::vector<std::shared_ptr<AppWindow>> GtkApp::liveWindows() const {
    std::vector<std::shared_ptr<AppWindow>> live;
    for (const auto& weak : windows_) {
        if (auto window = weak.lock()) {
            live.push_back(std::move(window));
        }
    }
    return live;
}

void GtkApp::installMenuBar(AppWindow& window) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const platform::Menu& menu : menuBar_.menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(menu.title.empty() ? name_.c_str() : menu.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        for (const platform::MenuItem& item : menu.items) {
            if (item.kind == platform::MenuItem::Kind::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
            if (item.action) {
                // The entry's signal owns its ItemAction: GLib calls the last lambda when the
                // closure goes, at the latest with the entry, and that frees it.
                g_signal_connect_data(
                    entry, "activate",
                    toGCallback(+[](GtkMenuItem*, gpointer data) {
                        const auto* bound = static_cast<ItemAction*>(data);
                        bound->app->perform(bound->action, bound->window);
                    }),
                    new ItemAction{this, *item.action, &window},
                    [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags{});
            } else {
                gtk_widget_set_sensitive(entry, FALSE);
            }
            // The command key is Ctrl here; an upper-case letter adds Shift.
            if (item.key.size() == 1 && std::isalnum(static_cast<unsigned char>(item.key[0])) != 0) {
                // A "q" becomes Ctrl+Q and a "Z" Ctrl+Shift+Z: the key is passed in lower case and
                // the shift as a modifier. A longer key text or a sign such as "," gets no
                // shortcut. The cast is needed because the character functions are undefined for a
                // negative char.
                const auto key = static_cast<unsigned char>(item.key[0]);
                const bool shift = std::isupper(key) != 0;
                const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(key)));
                gtk_widget_add_accelerator(
                    entry, "activate", accelerators, keyval,
                    static_cast<GdkModifierType>(GDK_CONTROL_MASK | (shift ? GDK_SHIFT_MASK : 0)), GTK_ACCEL_VISIBLE);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    window.setMenuBar(bar, accelerators);
    // Drops the reference from gtk_accel_group_new; the window has taken its own in setMenuBar.
    g_object_unref(accelerators);
}

void GtkApp::perform(platform::MenuAction action, AppWindow* window) {
    try {
        switch (action) {
        case platform::MenuAction::ChooseAgain:
            // After the menu has closed: the delegate may run a modal panel.
            if (chooseAgainSource_ == 0) {
                // The source's number doubles as a flag: choosing the item again before the
                // callback ran adds no second question.
                chooseAgainSource_ = g_idle_add(
                    [](gpointer self) -> gboolean {
                        auto* app = static_cast<GtkApp*>(self);
                        app->chooseAgainSource_ = 0;
                        if (const auto delegate = app->delegate_.lock()) {
                            runGuarded([&] { delegate->chooseAgain(); }, "menu");
                        }
                        return G_SOURCE_REMOVE;
                    },
                    this);
            }
            return;
        case platform::MenuAction::Hide:
            for (const auto& each : liveWindows()) {
                if (each->isVisible()) {
                    gtk_window_iconify(each->window());
                }
            }
            return;
        case platform::MenuAction::Quit:
            terminate();
            return;
        case platform::MenuAction::Reload:
            // The command goes to the window whose menu was used, whichever window had the focus
            // last.
            if (GtkWebView* view = window->contentView(); view != nullptr) {
                view->reload();
            }
            return;
        default:
            if (GtkWebView* view = window->contentView(); view != nullptr) {
                view->executeEditingCommand(editingCommand(action));
            }
            return;
        }
    } catch (const std::exception& error) {
        log(std::string("menu: action failed: ") + error.what());
    }
}

void GtkApp::finishLaunching() {
    if (launched_) {
        return;
    }
    // Set before the delegate is told, so launching is reported once even though activation and
    // links both come here.
    launched_ = true;
    if (const auto delegate = delegate_.lock()) {
        runGuarded([&] { delegate->applicationDidFinishLaunching(); }, "application");
    }
}

void GtkApp::onStartup(GApplication* application, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    // Windows are hidden, never destroyed, on close: keep running until terminate().
    g_application_hold(application);
    // Pairs with the release in terminate(), which checks this flag so that one hold gets one
    // release.
    app->held_ = true;
}

void GtkApp::onActivate(GApplication*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    // Tested before finishLaunching sets the flag: the first activation launches, and a later one,
    // as when the user starts the application again, brings a window to the front.
    if (app->launched_) {
        app->activate();
    }
    app->finishLaunching();
}

void GtkApp::onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    // GApplication sends "open" in place of "activate" when it is started with links, so launching
    // has to happen here too, and before the delegate gets them.
    app->finishLaunching();
    std::vector<Url> urls;
    for (gint i = 0; i < count; ++i) {
        GCharPtr uri(g_file_get_uri(files[i]));
        if (uri) {
            // An address that does not parse is left out; the rest keep their order.
            if (auto url = Url::parse(uri.get())) {
                urls.push_back(std::move(*url));
            }
        }
    }
    if (urls.empty()) {
        return;
    }
    if (const auto delegate = app->delegate_.lock()) {
        runGuarded([&] { delegate->applicationOpen(urls); }, "application");
    }
}

} // namespace vantel::gtk
