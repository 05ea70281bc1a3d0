#pragma once

#include "base/thread_affinity.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/gtk/web/error_page.hpp"
#include "platform/web.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace vantel::gtk {

// The URI scheme of the application's own pages. Its pages have an origin of their own, so no
// console page can read them and no script meant for the console runs in them.
inline constexpr const char* ownPageScheme = "vantel-error";

// Registers the scheme of the application's own pages on `context`; `pageFolder` holds
// error.html and error.css.
void registerOwnPages(WebKitWebContext* context, const std::filesystem::path& pageFolder);

// What the console window shows about its loads: a progress bar during the first load and
// during loads that take longer than a moment (running to and fro until the first bytes come),
// "Loading…" in the title, and, when a main-frame
// load fails, the application's own error page, which tries the address again by itself
// (after 5 s, 10 s, 30 s, then every 60 s, and whenever the network changes) or on "Try again".
class ConsoleLoads {
public:
    // `load` starts a load as the view's own load() does, through the navigation policy;
    // `loadingChanged` runs when "Loading…" comes into the title or leaves it.
    ConsoleLoads(WebKitWebView* view, GtkProgressBar* progress,
                 std::function<void(const platform::Request&)> load, std::function<void()> loadingChanged);
    ~ConsoleLoads();
    ConsoleLoads(const ConsoleLoads&) = delete;
    ConsoleLoads& operator=(const ConsoleLoads&) = delete;

    // The page a failed load of an address outside its origin shows and tries again instead.
    void setStartPage(const Url& start) { start_ = start; }

    // Before the view is asked to load `request`: arms the load watchdog.
    void willLoad(const platform::Request& request);

    enum class Decision { Use, Ignore };
    // A navigation to an address of the own scheme: only the page this object loads itself is
    // shown; "Try again" on it retries the failed address.
    Decision decideOwnPage(const std::string& uri);
    // A response for the main frame: a server error becomes the error page. True when it took
    // the decision.
    bool decideResponse(WebKitResponsePolicyDecision* decision);

    // The navigation policy refused the address of a load.
    void loadRefused(const std::string& uri);

    bool showsErrorPage() const { return showing_; }
    // Whether the title says "Loading…": while the progress bar is shown.
    bool showsLoading() const { return loadingShown_; }
    bool isAwaitingResponse() const { return awaiting_; }
    enum class RetryCause { ByItself, Asked, Reload };
    // Loads the failed address again (nothing when no load has failed).
    void retry(RetryCause cause);

    // The error page for a request of the own scheme, if it is the one this object shows.
    std::optional<std::string> ownPage(const std::string& uri, const std::filesystem::path& pageFolder) const;
    static ConsoleLoads* of(WebKitWebView* view);

private:
    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error,
                                 gpointer self);
    static gboolean onTlsFailed(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, gpointer self);
    static void onProgress(GObject* view, GParamSpec* property, gpointer self);
    static void onNetworkChanged(GNetworkMonitor* monitor, gboolean available, gpointer self);

    void loadChanged(WebKitLoadEvent event);
    void failed(const std::string& uri, LoadFailure failure, int status, const std::string& detail);
    void showProgress();
    void hideProgress();
    // The bar runs to and fro until the first bytes come, then shows the engine's estimate.
    void showFraction();
    void cancelTimer(guint& source);
    // The next automatic attempt, after `delay`.
    void scheduleRetry(std::chrono::seconds delay);

    // Main thread, as the view whose loads it watches.
    ThreadAffinity mainThread_;
    WebKitWebView* view_;
    GtkProgressBar* progress_;
    std::function<void(const platform::Request&)> load_;
    std::vector<SignalConnection> connections_;
    // Blocks run later hold it weakly: they do nothing once this object is gone.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);

    // The last request handed to load(), for its timeout.
    std::optional<platform::Request> request_;
    std::optional<Url> start_;
    // The address whose load failed, and what the page says about it.
    std::optional<Url> failedAddress_;
    ErrorPageFacts facts_;
    // The own page being loaded or shown, and whether it is the current document.
    std::string ownUri_;
    unsigned ownSerial_ = 0;
    bool showing_ = false;
    // The own page has been allowed and its load has not committed yet.
    bool ownPending_ = false;
    bool awaiting_ = false;
    bool firstLoadDone_ = false;
    int attempt_ = 0;
    guint watchdog_ = 0;
    guint retryTimer_ = 0;
    guint progressDelay_ = 0;
    // The application's name as the desktop knows it, which the error page speaks of.
    std::string appName_;
    // What the engine found wrong with the certificate of the latest refused load.
    std::string certificateProblem_;
    std::function<void()> loadingChanged_;
    bool loadingShown_ = false;
    // The main frame's response has come: the bar shows how far the load is, not only that it runs.
    bool committed_ = false;
    guint pulse_ = 0;
};

} // namespace vantel::gtk
