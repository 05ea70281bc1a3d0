/*
 * Builds a row of GTK widgets that searches the text of a WebKit page and shows how many matches
 * there are. Typing, Enter and the previous and next buttons lead to search() or step(), which
 * pass the work to the page's find controller; its answer comes back later through onFound or
 * onNotFound, which write the label. The page is asked for anew at each use, and controller()
 * moves the signal connections when the view differs. pageChanging() has to run while the old view
 * still exists.
 */
#include "platform/gtk/shell/find_bar.hpp"

#include <string>

namespace vantel::gtk {

namespace {

constexpr auto findOptions =
    static_cast<guint32>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND);
// Upper bound handed to WebKit for counting; onFound shows a count that reaches it as "many
// matches" instead of a number.
constexpr guint maximumMatches = 1000;

GtkWidget* iconButton(const char* icon, const char* tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(button, tooltip);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    // A click leaves the keyboard focus where it was, so the user can go on typing in the entry
    // after stepping through matches.
    gtk_widget_set_focus_on_click(button, FALSE);
    return button;
}

} // namespace

FindBar::FindBar(std::function<WebKitWebView*()> page) : page_(std::move(page)) {
    bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // Takes over the floating reference, so the bar lives until the destructor's unref even if its
    // container lets go of it first.
    g_object_ref_sink(bar_);
    gtk_widget_set_margin_start(bar_, 6);
    gtk_widget_set_margin_end(bar_, 6);
    gtk_widget_set_margin_top(bar_, 4);
    gtk_widget_set_margin_bottom(bar_, 4);
    gtk_widget_set_name(bar_, "find-bar");

    entry_ = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Find in page");
    gtk_entry_set_width_chars(GTK_ENTRY(entry_), 28);
    GtkWidget* previousButton = iconButton("go-up-symbolic", "Find previous (Shift+Ctrl+G)");
    GtkWidget* nextButton = iconButton("go-down-symbolic", "Find next (Ctrl+G)");
    status_ = gtk_label_new("");
    gtk_widget_set_name(status_, "find-status");
    GtkWidget* closeButton = iconButton("window-close-symbolic", "Close (Escape)");

    gtk_box_pack_start(GTK_BOX(bar_), entry_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar_), previousButton, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar_), nextButton, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar_), status_, FALSE, FALSE, 6);
    gtk_box_pack_end(GTK_BOX(bar_), closeButton, FALSE, FALSE, 0);
    // The children are made visible once here; after that the bar ignores a show_all on the window
    // around it and appears only through show() or step().
    gtk_widget_show_all(bar_);
    gtk_widget_set_no_show_all(bar_, TRUE);
    gtk_widget_hide(bar_);

    // The widgets belong to the bar, which this object owns: `this` outlives every signal.
    g_signal_connect(entry_, "search-changed", G_CALLBACK(&FindBar::onChanged), this);
    g_signal_connect(entry_, "activate", G_CALLBACK(&FindBar::onActivate), this);
    g_signal_connect(entry_, "stop-search", G_CALLBACK(&FindBar::onStop), this);
    g_signal_connect_swapped(previousButton, "clicked", G_CALLBACK(+[](FindBar* bar) { bar->previous(); }),
                             this);
    g_signal_connect_swapped(nextButton, "clicked", G_CALLBACK(+[](FindBar* bar) { bar->next(); }), this);
    g_signal_connect_swapped(closeButton, "clicked", G_CALLBACK(+[](FindBar* bar) { bar->hide(); }), this);
}

FindBar::~FindBar() {
    controllerSignals_.clear();
    g_signal_handlers_disconnect_by_data(entry_, this);
    gtk_widget_destroy(bar_);
    g_object_unref(bar_);
}

WebKitFindController* FindBar::controller() {
    WebKitWebView* view = page_();
    if (view == nullptr) {
        return nullptr;
    }
    // Another view has its own find controller. The old connections are dropped first, so results
    // from a former page can't reach the label.
    if (view != watched_) {
        controllerSignals_.clear();
        watched_ = view;
        WebKitFindController* found = webkit_web_view_get_find_controller(view);
        controllerSignals_.push_back(connectSignal(found, "found-text", &FindBar::onFound, this));
        controllerSignals_.push_back(connectSignal(found, "failed-to-find-text", &FindBar::onNotFound, this));
    }
    return webkit_web_view_get_find_controller(view);
}

void FindBar::show() {
    mainThread_.check();
    gtk_widget_show(bar_);
    gtk_widget_grab_focus(entry_);
    gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
}

void FindBar::hide() {
    mainThread_.check();
    if (!isShown()) {
        return;
    }
    if (WebKitFindController* found = controller(); found != nullptr) {
        webkit_find_controller_search_finish(found);
    }
    // The entry keeps its text, but with this flag cleared the next step starts a new search
    // rather than continuing the finished one.
    searching_ = false;
    gtk_widget_hide(bar_);
    if (WebKitWebView* view = page_(); view != nullptr) {
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }
}

void FindBar::pageChanging() {
    mainThread_.check();
    // Comes first because it needs the old view's controller to finish the search; were the
    // connections cleared before it, controller() would connect to the old view again.
    hide();
    controllerSignals_.clear();
    // A new view may get the same address as the old one; null pointers make controller() connect
    // again and step() search again.
    watched_ = nullptr;
    searched_ = nullptr;
}

void FindBar::next() {
    mainThread_.check();
    step(Direction::Next);
}

void FindBar::previous() {
    mainThread_.check();
    step(Direction::Previous);
}

void FindBar::step(Direction direction) {
    if (gtk_entry_get_text_length(GTK_ENTRY(entry_)) == 0) {
        show();
        return;
    }
    gtk_widget_show(bar_);
    // Must precede the comparison below, since controller() brings watched_ up to date.
    WebKitFindController* found = controller();
    if (found == nullptr) {
        return;
    }
    // A bar opened again, or a page changed since, has no search under way to continue.
    if (!searching_ || searched_ != watched_) {
        search();
    } else if (direction == Direction::Next) {
        webkit_find_controller_search_next(found);
    } else {
        webkit_find_controller_search_previous(found);
    }
}

void FindBar::search() {
    mainThread_.check();
    WebKitFindController* found = controller();
    if (found == nullptr) {
        return;
    }
    const std::string text = gtk_entry_get_text(GTK_ENTRY(entry_));
    if (text.empty()) {
        webkit_find_controller_search_finish(found);
        searching_ = false;
        gtk_label_set_text(GTK_LABEL(status_), "");
        return;
    }
    webkit_find_controller_search(found, text.c_str(), findOptions, maximumMatches);
    searching_ = true;
    searched_ = watched_;
}

void FindBar::onChanged(GtkSearchEntry*, gpointer self) {
    static_cast<FindBar*>(self)->search();
}

void FindBar::onActivate(GtkEntry*, gpointer self) {
    static_cast<FindBar*>(self)->next();
}

void FindBar::onStop(GtkSearchEntry*, gpointer self) {
    static_cast<FindBar*>(self)->hide();
}

void FindBar::onFound(WebKitFindController*, guint count, gpointer self) {
    auto* bar = static_cast<FindBar*>(self);
    bar->mainThread_.check();
    // A count of 1 gives "1 match", 7 gives "7 matches", and 1000 or more gives "many matches".
    const std::string text = count == 1 ? "1 match" : std::to_string(count) + " matches";
    gtk_label_set_text(GTK_LABEL(bar->status_), count >= maximumMatches ? "many matches" : text.c_str());
}

void FindBar::onNotFound(WebKitFindController*, gpointer self) {
    static_cast<FindBar*>(self)->mainThread_.check();
    gtk_label_set_text(GTK_LABEL(static_cast<FindBar*>(self)->status_), "Not found");
}

} // namespace vantel::gtk
