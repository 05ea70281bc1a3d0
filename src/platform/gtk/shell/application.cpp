/*
 * Runs the GtkApplication and carries its events to the delegate, the windows and the menus.
 * Registration raises startup, which takes a hold; the first activation or delivery of links then
 * launches the delegate, so the delegate has to be set before run(). Windows belong to their
 * callers and are listed here weakly, so work that concerns all of them goes through
 * liveWindows(). Menu commands come in at perform() and end in a window, its page or the delegate.
 * terminate() saves frames, tells the delegate and quits, once.
 */
#include "platform/gtk/shell/application.hpp"

#include "base/log.hpp"
#include "platform/gtk/desktop/package_installer.hpp"
#include "platform/gtk/glib/main_queue.hpp"
#include "platform/gtk/shell/menu_builder.hpp"
#include "platform/gtk/web/web_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

namespace vantel::gtk {

namespace {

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
        // Any other action has no WebKit editing command.
        return nullptr;
    }
}

} // namespace

// The "open" signal comes only with the HANDLES_OPEN flag. The zoom starts at the level
// changeZoom() saved last. The signal handlers get a raw pointer to this object, so the destructor
// drops them.
GtkApp::GtkApp(GtkAppSetup setup)
    : application_(GObjectPtr<GtkApplication>::adopt(
          gtk_application_new(setup.applicationId.c_str(), G_APPLICATION_HANDLES_OPEN))),
      name_(std::move(setup.name)), frames_(std::move(setup.state)), about_(std::move(setup.about)),
      icons_(setup.icons), zoom_(frames_.loadZoom()), arguments_(std::move(setup.arguments)) {
    // Windows without icons of their own, such as dialogs, take this list.
    if (!icons_.empty()) {
        gtk_window_set_default_icon_list(icons_.list());
    }
    connections_.push_back(connectSignal(application_.get(), "startup", &GtkApp::onStartup, this));
    connections_.push_back(connectSignal(application_.get(), "activate", &GtkApp::onActivate, this));
    connections_.push_back(connectSignal(application_.get(), "open", &GtkApp::onOpen, this));

    // The plus turns a lambda without captures into a plain function pointer, the form a GTK
    // callback needs.
    auto screenChanged =
        +[](GdkScreen*, gpointer self) { static_cast<GtkApp*>(self)->scheduleScreenReactions(); };
    auto monitorChanged = +[](GdkDisplay*, GdkMonitor*, gpointer self) {
        static_cast<GtkApp*>(self)->scheduleScreenReactions();
    };
    // Without a display there is nothing to watch, and the constructor still completes.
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
    // Takes the dialog away without calling its completion. The idle sources below hold a raw
    // pointer to this object and must not fire after it is gone.
    closeChooser(std::nullopt);
    for (guint* source : {&screenSource_, &chooseAgainSource_}) {
        if (*source != 0) {
            g_source_remove(*source);
        }
    }
    connections_.clear();
}

// Registers with the session before the loop runs. For a primary instance this already raises
// startup, so the hold is taken here; for a remote one the whole run happens here, and the caller
// should only exit.
GtkApp::Instance GtkApp::claimInstance() {
    mainThread_.check();
    GApplication* application = G_APPLICATION(application_.get());
    GErrorPtr error;
    if (!g_application_register(application, nullptr, error.out())) {
        // run() tries again and reports it.
        return Instance::Primary;
    }
    if (!g_application_get_is_remote(application)) {
        return Instance::Primary;
    }
    // GApplication's own run hands a remote instance the links (or activates it) and ends
    // without starting a loop.
    run();
    return Instance::Forwarded;
}

void GtkApp::setMainMenu(const platform::MenuBar& menuBar) {
    mainThread_.check();
    // Kept so that createWindow() can give the same menus to windows made later; those already
    // open get them now.
    menuBar_ = menuBar;
    for (const auto& window : liveWindows()) {
        installMenuBar(*window);
    }
}

void GtkApp::setDelegate(std::weak_ptr<platform::ApplicationDelegate> delegate) {
    mainThread_.check();
    delegate_ = std::move(delegate);
}

void GtkApp::run() {
    mainThread_.check();
    // If terminate() was called before the loop began, it does not begin.
    if (terminating_) {
        return;
    }
    std::vector<char*> argv;
    // argv points into the strings of arguments_, which must stay unchanged while the loop runs.
    // Two arguments give three entries, the last one null, and a count of 2.
    for (std::string& argument : arguments_) {
        argv.push_back(argument.data());
    }
    if (argv.empty()) {
        // GLib takes writable strings, so this is an array and not a literal.
        static char program[] = "hx-vantel";
        argv.push_back(program);
    }
    argv.push_back(nullptr);
    running_ = true;
    g_application_run(G_APPLICATION(application_.get()), static_cast<int>(argv.size() - 1), argv.data());
    running_ = false;
}

void GtkApp::terminate() {
    mainThread_.check();
    if (terminating_) {
        return;
    }
    // Set before anything else, because the delegate and the windows may call back in here, and
    // chooseFolder() refuses from now on.
    terminating_ = true;
    // An open chooser goes unanswered: nothing it would start may outlive the application.
    closeChooser(std::nullopt);
    // Waiting frame saves are written while the windows still exist; their timers would not fire
    // once the loop has ended.
    for (const auto& window : liveWindows()) {
        window->flushFrame();
    }
    if (const auto delegate = delegate_.lock()) {
        runGuarded([&] { delegate->applicationWillTerminate(); }, "application");
    }
    // Gives back the hold that onStartup() took. The flag prevents a release without a hold, for
    // example when startup was never raised.
    if (held_) {
        held_ = false;
        g_application_release(G_APPLICATION(application_.get()));
    }
    g_application_quit(G_APPLICATION(application_.get()));
}

void GtkApp::activate() {
    mainThread_.check();
    // Does nothing when every window is hidden, since frontWindow() considers visible ones only.
    if (const auto target = frontWindow()) {
        gtk_window_present(target->window());
    }
}

std::shared_ptr<AppWindow> GtkApp::frontWindow() const {
    // The window focused last wins while it exists and is visible. Otherwise it is the visible
    // window created last, as windows_ is in order of creation, or null.
    if (auto focused = lastFocused_.lock(); focused && focused->isVisible()) {
        return focused;
    }
    std::shared_ptr<AppWindow> target;
    for (auto& window : liveWindows()) {
        if (window->isVisible()) {
            target = std::move(window);
        }
    }
    return target;
}

std::optional<platform::Screen> GtkApp::mainScreen() const {
    mainThread_.check();
    return screenOf(mainMonitor());
}

void GtkApp::onScreenParametersChanged(std::function<void()> reaction) {
    mainThread_.check();
    // Reactions stay for the life of the application and run in the order given, after the windows
    // have refitted their minimum sizes.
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
            // Cleared first, so that a layout change during the reactions can schedule another
            // round.
            app->screenSource_ = 0;
            for (const auto& window : app->liveWindows()) {
                window->fitMinSizeToScreen();
            }
            // A copy, because a reaction may register another one, and the vector could then move
            // its elements during the loop.
            const auto reactions = app->screenReactions_;
            for (const auto& reaction : reactions) {
                runGuarded(reaction, "screen change");
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

std::shared_ptr<platform::Window> GtkApp::createWindow(const platform::Rect& contentRect, unsigned style) {
    mainThread_.check();
    // The caller becomes the owner, and windows_ keeps a weak pointer only: once the caller lets
    // go, the window is gone. The menu follows after make_shared, since weak_from_this() yields
    // nothing inside the window's constructor.
    auto window = std::make_shared<AppWindow>(*this, contentRect, style);
    windows_.push_back(window);
    if (!menuBar_.menus.empty()) {
        installMenuBar(*window);
    }
    return window;
}

bool GtkApp::openUrl(const Url& url) {
    mainThread_.check();
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(url.text().c_str(), nullptr, error.out())) {
        // Neither the line nor the system's message may repeat the query or fragment, which
        // can hold a sign-in code or a token.
        std::string message = error.message();
        // An empty text would match at every position, so it is left out. After each replacement
        // the search goes on behind the inserted text; otherwise a replacement that contains the
        // same text would be found again without end.
        for (std::size_t at = message.find(url.text()); !url.text().empty() && at != std::string::npos;
             at = message.find(url.text(), at)) {
            message.replace(at, url.text().size(), url.loggable());
            at += url.loggable().size();
        }
        log("could not open " + url.loggable() + ": " + message);
        return false;
    }
    return true;
}

void GtkApp::installPackage(const std::filesystem::path& package, std::function<void(bool accepted)> done) {
    mainThread_.check();
    installDebianPackage(package, std::move(done));
}

namespace {

// A button's label with its underscores kept as text rather than taken for mnemonics.
std::string literalLabel(const std::string& text) {
    // "my_docs" becomes "my__docs", which GTK shows as "my_docs".
    std::string label;
    for (const char c : text) {
        label += c;
        if (c == '_') {
            label += '_';
        }
    }
    return label;
}

} // namespace

void GtkApp::chooseFolder(const platform::FolderPanel& panel, FolderChoice completion) {
    mainThread_.check();
    // A second request does not disturb the open chooser. Its completion is called with nullopt,
    // as after a cancel.
    if (chooser_ != nullptr || terminating_) {
        // One at a time; the answer still comes later, from the loop.
        auto* pending = new FolderChoice(std::move(completion));
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                runGuarded([&] { (*static_cast<FolderChoice*>(data))(std::nullopt); }, "folder chooser");
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) { delete static_cast<FolderChoice*>(data); });
        return;
    }
    // Without a visible window the dialog opens with no parent.
    const auto front = frontWindow();
    // Not modal and no nested loop: the console and the main queue go on while it is open.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        panel.message.empty() ? nullptr : panel.message.c_str(), front ? front->window() : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
        panel.prompt.empty() ? "_Open" : literalLabel(panel.prompt).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    // Open on the home folder: GTK's default start, the recent files, holds no folders, and
    // there the dialog accepts nothing, not even a location typed in.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    // Both handlers get a raw pointer to this object; closeChooser() disconnects them by it.
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkApp::onChooserResponse), this);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(&GtkApp::onChooserKey), this);
    chooser_ = dialog;
    // Held until closeChooser() either calls it or drops it.
    chooserDone_ = std::move(completion);
    gtk_window_present(GTK_WINDOW(dialog));
}

void GtkApp::onChooserResponse(GtkDialog* dialog, gint response, gpointer self) {
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A place without a local path gives null here and is answered like a cancel.
        GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (name) {
            chosen = std::filesystem::path(name.get());
        }
    }
    // Even an empty choice arrives as an answer: the outer optional is set and only the inner one
    // is empty.
    static_cast<GtkApp*>(self)->closeChooser(std::move(chosen));
}

gboolean GtkApp::onChooserKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    // The application's own Quit, which the console window's menu holds, also from the chooser.
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    // With Caps Lock on, Ctrl+Q comes as the capital letter. The lock itself is not among the
    // modifiers compared.
    if (modifiers == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
        // This also destroys the chooser whose key is being handled, so TRUE ends the event here.
        static_cast<GtkApp*>(self)->terminate();
        return TRUE;
    }
    return FALSE;
}

// The outer optional says whether to answer, the inner one what was chosen. nullopt closes without
// a call, as on termination; a set answer with an empty path tells the completion that the user
// cancelled.
void GtkApp::closeChooser(std::optional<std::optional<std::filesystem::path>> answer) {
    mainThread_.check();
    // The members are emptied before the completion runs, so it can open the next chooser from
    // inside its own call.
    GtkWidget* dialog = std::exchange(chooser_, nullptr);
    FolderChoice done = std::move(chooserDone_);
    chooserDone_ = nullptr;
    if (dialog == nullptr) {
        return;
    }
    // Cut before the destruction, so that no signal of the dialog comes back into this method.
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_widget_destroy(dialog);
    if (answer && done) {
        runGuarded([&] { done(std::move(*answer)); }, "folder chooser");
    }
}

void GtkApp::windowHidden() {
    mainThread_.check();
    // The window has hidden itself before this call and no longer counts. An iconified window
    // still counts as visible.
    const auto windows = liveWindows();
    const bool anyVisible =
        std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w->isVisible(); });
    if (anyVisible) {
        return;
    }
    const auto delegate = delegate_.lock();
    // Without a delegate the application goes on running with no window shown.
    if (delegate && delegate->applicationShouldTerminateAfterLastWindowClosed()) {
        terminate();
    }
}

void GtkApp::windowFocused(std::weak_ptr<AppWindow> window) {
    mainThread_.check();
    lastFocused_ = std::move(window);
}

// Returns owning pointers, so that a window cannot vanish while a caller walks through the list,
// even if a callback drops its last other owner.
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
    // The items hold the application and the window weakly: either may go before the menu.
    auto built =
        buildMenuBar(linuxMenus(menuBar_, name_),
                     [app = weak_from_this(), target = window.weak_from_this()](const MenuCommand& command) {
                         const auto application = app.lock();
                         const auto shown = target.lock();
                         if (application && shown) {
                             application->perform(command, *shown);
                         }
                     });
    // The window retains the accelerators itself, so the built result may go at the end of this
    // method.
    window.setMenuBar(built.bar, built.accelerators.get());
}

void GtkApp::perform(const MenuCommand& command, AppWindow& window) {
    // Menu items call this from GTK signals, and an exception must not pass through C code.
    try {
        // A command holds either a WindowCommand, handled by the other overload, or one of the
        // platform's menu actions.
        if (const auto* own = std::get_if<WindowCommand>(&command)) {
            perform(*own, window);
            return;
        }
        switch (std::get<platform::MenuAction>(command)) {
        case platform::MenuAction::ChooseAgain:
            // After the menu has closed, so the chooser takes the focus from a closed menu.
            if (chooseAgainSource_ == 0) {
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
                    // Iconified, not hidden: the windows stay visible in GTK's sense, can be
                    // reached from the desktop, and windowHidden() does not come to end the
                    // application.
                    gtk_window_iconify(each->window());
                }
            }
            return;
        case platform::MenuAction::Quit:
            terminate();
            return;
        case platform::MenuAction::Reload:
            if (GtkWebView* view = window.contentView(); view != nullptr) {
                view->reload();
            }
            return;
        default:
            // What remains goes to the page of the window whose menu was used, not to the window
            // focused last.
            if (GtkWebView* view = window.contentView(); view != nullptr) {
                view->executeEditingCommand(editingCommand(std::get<platform::MenuAction>(command)));
            }
            return;
        }
    } catch (const std::exception& error) {
        log(std::string("menu: action failed: ") + error.what());
    }
}

void GtkApp::perform(WindowCommand command, AppWindow& window) {
    // Both pointers may be null, for a window without a page. The page commands then do nothing,
    // while the others still work.
    GtkWebView* view = window.contentView();
    WebKitWebView* web = view != nullptr ? view->webView() : nullptr;
    switch (command) {
    case WindowCommand::Print:
        if (web != nullptr) {
            GObjectPtr<WebKitPrintOperation> print =
                GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(web));
            // Returns when the dialog is closed; print holds the operation until then.
            webkit_print_operation_run_dialog(print.get(), window.window());
        }
        return;
    case WindowCommand::Close:
        window.close();
        return;
    case WindowCommand::ZoomIn:
    case WindowCommand::ZoomOut:
    case WindowCommand::ZoomReset:
        // Zoom belongs to the application, so the window the command came from does not matter.
        changeZoom(command);
        return;
    case WindowCommand::Find:
        window.findBar().show();
        return;
    case WindowCommand::FindNext:
        window.findBar().next();
        return;
    case WindowCommand::FindPrevious:
        window.findBar().previous();
        return;
    case WindowCommand::Back:
        // The menu item can be used with an empty history, so it is checked here.
        if (web != nullptr && webkit_web_view_can_go_back(web)) {
            webkit_web_view_go_back(web);
        }
        return;
    case WindowCommand::Forward:
        if (web != nullptr && webkit_web_view_can_go_forward(web)) {
            webkit_web_view_go_forward(web);
        }
        return;
    case WindowCommand::FullScreen:
        window.toggleFullScreen();
        return;
    case WindowCommand::About:
        showAboutWindow(window.window(), about_, icons_.largest());
        return;
    }
}

void GtkApp::changeZoom(WindowCommand command) {
    // The steps browsers offer.
    static constexpr std::array<double, 13> levels{0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                   1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
    // The tolerance keeps a stored 1.0999999 from counting as below 1.1, which would make a step
    // with no visible effect.
    constexpr double near = 0.001;
    // Stays at this value for ZoomReset, which takes neither branch below.
    double level = 1.0;
    // Takes the next level above the present one, so a zoom that is not in the list works too: 1.2
    // goes to 1.25. At 3.0 nothing is larger and the level stays.
    if (command == WindowCommand::ZoomIn) {
        const auto next =
            std::find_if(levels.begin(), levels.end(), [&](double each) { return each > zoom_ + near; });
        level = next != levels.end() ? *next : levels.back();
    } else if (command == WindowCommand::ZoomOut) {
        // Searches from the end for the first smaller level: 1.0 goes to 0.9 and 1.2 to 1.1. At
        // 0.3 the level stays.
        const auto next =
            std::find_if(levels.rbegin(), levels.rend(), [&](double each) { return each < zoom_ - near; });
        level = next != levels.rend() ? *next : levels.front();
    }
    // At either end of the list, or on a reset at 1.0, nothing has changed and nothing is saved.
    if (std::abs(level - zoom_) < near) {
        return;
    }
    // One zoom for the application's pages, kept for the next launch.
    zoom_ = level;
    for (const auto& each : liveWindows()) {
        each->setZoom(level);
    }
    frames_.saveZoom(level);
}

void GtkApp::finishLaunching() {
    // Activation and links can both come first, and both call this. The flag lets the delegate
    // hear of the launch once, and it is set before the call in case the delegate causes another
    // activation.
    if (launched_) {
        return;
    }
    launched_ = true;
    if (const auto delegate = delegate_.lock()) {
        runGuarded([&] { delegate->applicationDidFinishLaunching(); }, "application");
    }
}

void GtkApp::onStartup(GApplication* application, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    app->mainThread_.check();
    // Windows are hidden, never destroyed, on close: keep running until terminate().
    g_application_hold(application);
    // Tells terminate() that there is a hold to give back.
    app->held_ = true;
}

void GtkApp::onActivate(GApplication*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    app->mainThread_.check();
    // Checked before finishLaunching() sets the flag: the first activation only launches, a later
    // one, such as a second start of the program, brings the front window up.
    if (app->launched_) {
        app->activate();
    }
    app->finishLaunching();
}

void GtkApp::onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    app->mainThread_.check();
    // A start by a link raises open without activate, so the launch is finished here, and the
    // delegate hears of it before it gets the links.
    app->finishLaunching();
    std::vector<Url> urls;
    for (gint i = 0; i < count; ++i) {
        // The list from GLib stays GLib's, but each URI is a new string that GCharPtr frees.
        GCharPtr uri(g_file_get_uri(files[i]));
        if (uri) {
            // Links are written by hand as often as not: unescaped characters are encoded, so
            // such a link is judged like its encoded form.
            if (auto url = Url::parseEncoding(uri.get())) {
                urls.push_back(std::move(*url));
            }
        }
    }
    // A delivery of which nothing parses is still a delivery: the application refuses it.
    if (const auto delegate = app->delegate_.lock()) {
        // Called once per delivery with the links that did parse, in their order.
        runGuarded([&] { delegate->applicationOpen(urls); }, "application");
    }
}

} // namespace vantel::gtk
