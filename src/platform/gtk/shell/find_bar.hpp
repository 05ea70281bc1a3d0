#pragma once

#include "base/thread_affinity.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace vantel::gtk {

// The bar that finds text in a window's page: an entry, previous and next buttons, what was
// found, and a close button. Hidden until asked for.
class FindBar {
public:
    // `page` gives the view to search, or null when the window shows none.
    explicit FindBar(std::function<WebKitWebView*()> page);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    GtkWidget* widget() const { return bar_; }
    bool isShown() const { return gtk_widget_get_visible(bar_) != FALSE; }
    // Shows the bar with its text selected, ready to type over.
    void show();
    // Hides the bar, clears the page's highlights and gives the focus back to the page.
    void hide();
    // The next or previous match of the text; shows the bar when there is no text yet.
    void next();
    void previous();
    // Called before the window's page view is replaced: forgets the old view.
    void pageChanging();

private:
    static void onChanged(GtkSearchEntry* entry, gpointer self);
    static void onActivate(GtkEntry* entry, gpointer self);
    static void onStop(GtkSearchEntry* entry, gpointer self);
    static void onFound(WebKitFindController* controller, guint count, gpointer self);
    static void onNotFound(WebKitFindController* controller, gpointer self);

    enum class Direction { Next, Previous };

    WebKitFindController* controller();
    void search();
    void step(Direction direction);

    // Main thread, as its widgets.
    ThreadAffinity mainThread_;
    std::function<WebKitWebView*()> page_;
    GtkWidget* bar_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* status_ = nullptr;
    // The view whose find controller the signals below belong to.
    WebKitWebView* watched_ = nullptr;
    std::vector<SignalConnection> controllerSignals_;
    // A search is under way in `searched_` (compared only, never used).
    bool searching_ = false;
    const void* searched_ = nullptr;
};

} // namespace vantel::gtk
