/*
 * Follows the main loads of a console web view and replaces a failed one with an error page that
 * retries on a schedule. willLoad() records the request and starts a watchdog; the WebKit signals,
 * the response decision and the watchdog lead to failed(), which stores the facts, schedules the
 * next attempt and loads a page address of its own scheme. WebKit then asks serveOwnPage() for
 * that address, and the view's ConsoleLoads renders it. retry() starts the load again, and a
 * committed console page ends the cycle. Everything runs on the main thread.
 */
#include "platform/gtk/web/console_loads.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>

namespace vantel::gtk {

namespace {

using namespace std::chrono_literals;

// The port an address's origin has: the written one, else the scheme's default.
std::optional<int> effectivePort(const Url& address, const std::string& scheme) {
    // With the defaults filled in, an https address without a port equals the same one with port
    // 443.
    if (address.port()) {
        return address.port();
    }
    if (scheme == "http") {
        return 80;
    }
    if (scheme == "https") {
        return 443;
    }
    // Two addresses of another scheme, both without a port, still compare equal, as both give
    // nullopt.
    return std::nullopt;
}

// Same scheme, host and port, as browsers compare origins.
bool sameOrigin(const Url& a, const Url& b) {
    // An address without a scheme or host matches nothing, not even itself.
    if (!a.scheme() || !b.scheme() || !a.host() || !b.host()) {
        return false;
    }
    const std::string scheme = text::lower(*a.scheme());
    return scheme == text::lower(*b.scheme()) && text::lower(*a.host()) == text::lower(*b.host()) &&
           effectivePort(a, scheme) == effectivePort(b, scheme);
}

// Loads that end sooner than this show no progress bar (the first load always does).
constexpr guint progressDelayMs = 400;

// Lets the scheme handler, which is given only a web view, find the object that serves it. The
// pointers are not owned: the constructor adds the entry and the destructor removes it.
std::map<WebKitWebView*, ConsoleLoads*>& registry() {
    static std::map<WebKitWebView*, ConsoleLoads*> views;
    return views;
}

// The scheme handler is registered without user data, so the folder is kept here; a later
// registerOwnPages() replaces it for all contexts.
std::filesystem::path& pageFolder() {
    static std::filesystem::path folder;
    return folder;
}

// Used when the bundle's page is missing, so that a failure is still told.
constexpr std::string_view fallbackPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>@TITLE@</title></head><body class=\"@KIND@\">"
    "<h1>@TITLE@</h1><p>@EXPLANATION@</p><p>@ADVICE@</p><p>@ADDRESS@</p>"
    "<form action=\"vantel-error://retry/\"><button autofocus>Try again</button></form><p>@RETRY@</p>"
    "<p>@DETAIL@</p></body></html>";

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The local wall-clock time `from` seconds ahead: at 10:00:50, 15 seconds give "10:01:05".
std::string clockTime(std::chrono::seconds from) {
    const std::time_t at = std::time(nullptr) + from.count();
    std::tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

bool isOwnPage(const std::string& uri) {
    // Interned and lower-cased by GLib; not to be freed.
    const char* scheme = g_uri_peek_scheme(uri.c_str());
    // The string_view makes this a comparison of characters rather than of pointers.
    return scheme != nullptr && std::string_view(scheme) == ownPageScheme;
}

// Answers WebKit's request for an error page. Each path finishes the request once, and exceptions
// stop here because the caller is C code.
void serveOwnPage(WebKitURISchemeRequest* request, gpointer) {
    try {
        ConsoleLoads* loads = ConsoleLoads::of(webkit_uri_scheme_request_get_web_view(request));
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        // A view without a ConsoleLoads, or an address that is no longer its current error page,
        // is answered with "not found".
        const auto page = loads != nullptr ? loads->ownPage(uri, pageFolder()) : std::nullopt;
        if (!page) {
            GErrorPtr error;
            g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        // g_bytes_new() copies the text, so the stream may be read after `page` is gone. The
        // stream holds its own reference to the bytes, hence the unref below.
        GBytes* bytes = g_bytes_new(page->data(), page->size());
        const auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(page->size()),
                                         "text/html; charset=utf-8");
    } catch (const std::exception& error) {
        log(std::string("error page not served: ") + error.what());
        GErrorPtr failure;
        g_set_error_literal(failure.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "error page not served");
        webkit_uri_scheme_request_finish_error(request, failure.get());
    }
}

// Runs `block` from the main loop, outside the signal handler that asked for it.
void later(std::function<void()> block) {
    // The heap copy belongs to the source and is deleted by its destroy notifier, whether or not
    // the block has run. A block that uses an object must check by itself that the object still
    // lives.
    auto* pending = new std::function<void()>(std::move(block));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // An exception must not unwind through GLib's C frames.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& error) {
                log(std::string("console window: ") + error.what());
            }
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

void registerOwnPages(WebKitWebContext* context, const std::filesystem::path& folder) {
    // Set before the scheme is registered, so the handler has a folder from its first request.
    pageFolder() = folder;
    webkit_web_context_register_uri_scheme(context, ownPageScheme, &serveOwnPage, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Console pages can neither embed nor link to it; it is served only to the view it is for.
    webkit_security_manager_register_uri_scheme_as_local(security, ownPageScheme);
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, ownPageScheme);
}

ConsoleLoads::ConsoleLoads(WebKitWebView* view, GtkProgressBar* progress,
                           std::function<void(const platform::Request&)> load,
                           std::function<void()> loadingChanged)
    : view_(view), progress_(progress), load_(std::move(load)), loadingChanged_(std::move(loadingChanged)) {
    // Set from the bundle's name before the application starts.
    const char* name = g_get_application_name();
    appName_ = name != nullptr && *name != '\0' ? name : "HX Vantel";
    // From here serveOwnPage() can find this object through its view.
    registry()[view_] = this;
    connections_.push_back(connectSignal(view_, "load-changed", &ConsoleLoads::onLoadChanged, this));
    connections_.push_back(connectSignal(view_, "load-failed", &ConsoleLoads::onLoadFailed, this));
    connections_.push_back(
        connectSignal(view_, "load-failed-with-tls-errors", &ConsoleLoads::onTlsFailed, this));
    connections_.push_back(
        connectSignal(view_, "notify::estimated-load-progress", &ConsoleLoads::onProgress, this));
    // The monitor is shared by the whole process and outlives this object, so this connection must
    // be dropped in the destructor like the others.
    connections_.push_back(connectSignal(g_network_monitor_get_default(), "network-changed",
                                         &ConsoleLoads::onNetworkChanged, this));
}

ConsoleLoads::~ConsoleLoads() {
    // Signals go first, so none can start a new timer while the timers are being cancelled. The
    // timer callbacks hold a plain pointer to this object or to the progress bar, so none may
    // remain.
    connections_.clear();
    cancelTimer(watchdog_);
    cancelTimer(retryTimer_);
    cancelTimer(progressDelay_);
    cancelTimer(pulse_);
    registry().erase(view_);
}

ConsoleLoads* ConsoleLoads::of(WebKitWebView* view) {
    const auto found = registry().find(view);
    return found != registry().end() ? found->second : nullptr;
}

// Zero means "no timer". A callback that ends its own source has to zero the field itself, or a
// later call here would remove a source that no longer exists.
void ConsoleLoads::cancelTimer(guint& source) {
    if (source != 0) {
        g_source_remove(source);
        source = 0;
    }
}

// To be called before the load starts: it keeps the request so that retry() can repeat it, and
// replaces the previous load's watchdog.
void ConsoleLoads::willLoad(const platform::Request& request) {
    mainThread_.check();
    request_ = request;
    awaiting_ = true;
    cancelTimer(watchdog_);
    // A timeout of zero or less means that the load may wait without limit.
    if (request.timeout.count() <= 0) {
        return;
    }
    // The engine has no request timeout of its own: a load with no answer in time is stopped
    // and told as such.
    watchdog_ = g_timeout_add_seconds(
        static_cast<guint>(request.timeout.count()),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<ConsoleLoads*>(data);
            self->watchdog_ = 0;
            // Copied before the load is stopped, because stopping can run signal handlers.
            const std::string uri = self->request_ ? self->request_->url.text() : std::string();
            webkit_web_view_stop_loading(self->view_);
            self->failed(uri, LoadFailure::TimedOut, 0, "No answer within the time allowed.");
            return G_SOURCE_REMOVE;
        },
        this);
}

// Lets through the current error page's address only. An earlier page's address is ignored, and so
// is the "Try again" address, which serves as a signal and is never loaded.
ConsoleLoads::Decision ConsoleLoads::decideOwnPage(const std::string& uri) {
    mainThread_.check();
    if (!ownUri_.empty() && uri == ownUri_ && failedAddress_) {
        // The view may still name the failed address when this load starts.
        ownPending_ = true;
        return Decision::Use;
    }
    const auto parsed = Url::parse(uri);
    if (showing_ && parsed && parsed->host() == std::optional<std::string>("retry")) {
        // Deferred because retry() starts a new load, which should not happen inside the policy
        // decision for this one. The weak pointer tells whether the object was destroyed in the
        // meantime.
        later([this, alive = std::weak_ptr<int>(life_)] {
            if (!alive.expired()) {
                retry(RetryCause::Asked);
            }
        });
    }
    return Decision::Ignore;
}

// True means that the decision has been made here and the caller must not make another; false
// leaves it to the caller.
bool ConsoleLoads::decideResponse(WebKitResponsePolicyDecision* decision) {
    mainThread_.check();
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) {
        return false;
    }
    // The response has come: the document it brings is made with the scripts added until now,
    // which the web process has been sent before this answer. A hand-over from here on must
    // reload to reach the page; one that waited for the load might otherwise be missed by a
    // document the web process had begun already.
    awaiting_ = false;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const guint status = webkit_uri_response_get_status_code(response);
    // Only server errors are replaced by the error page: a 503 is, while a 404 is shown as the
    // server sent it.
    if (status < 500 || status > 599) {
        return false;
    }
    const char* uri = webkit_uri_response_get_uri(response);
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    // The address is copied into the block, as `uri` belongs to the response and may be gone by
    // the time the block runs.
    later(
        [this, alive = std::weak_ptr<int>(life_), address = std::string(uri != nullptr ? uri : ""), status] {
            if (alive.expired()) {
                return;
            }
            failed(address, LoadFailure::ServerError, static_cast<int>(status),
                   "The server answered " + std::to_string(status) + ".");
        });
    return true;
}

void ConsoleLoads::loadRefused(const std::string& uri) {
    mainThread_.check();
    // A refusal of some other address must not stop the watchdog of the load still under way.
    if (request_ && request_->url.text() == uri) {
        awaiting_ = false;
        cancelTimer(watchdog_);
    }
}

void ConsoleLoads::retry(RetryCause cause) {
    mainThread_.check();
    // An attempt by hand or by network change takes the place of the scheduled one; otherwise the
    // timer would fire during the new load and restart it.
    cancelTimer(retryTimer_);
    if (!failedAddress_) {
        return;
    }
    const char* how = cause == RetryCause::ByItself ? " by itself: "
                      : cause == RetryCause::Reload ? " (reload): "
                                                    : ": ";
    log("trying the console again" + std::string(how) + shownAddress(*failedAddress_));
    // The remembered request is repeated with all its settings if it was for the failed address.
    // If another address failed, such as a page reached from it, a default request with only the
    // address set is used.
    platform::Request request =
        request_ && request_->url == *failedAddress_ ? *request_ : platform::Request{};
    request.url = *failedAddress_;
    // failedAddress_ and attempt_ stay as they are until a console page commits, so an attempt
    // that fails too continues the schedule with its next delay.
    load_(request);
}

std::optional<std::string> ConsoleLoads::ownPage(const std::string& uri,
                                                 const std::filesystem::path& folder) const {
    mainThread_.check();
    // Only the newest failure has facts to show, so an older page address gets nothing.
    if (uri != ownUri_ || !failedAddress_) {
        return std::nullopt;
    }
    const auto html = readText(folder / "error.html");
    const auto css = readText(folder / "error.css");
    // Both files are needed; if either is missing, the built-in page is used without a style
    // sheet.
    if (!html || !css) {
        return renderErrorPage(fallbackPage, "", facts_);
    }
    return renderErrorPage(*html, *css, facts_);
}

void ConsoleLoads::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    try {
        static_cast<ConsoleLoads*>(self)->loadChanged(event);
    } catch (const std::exception& error) {
        log(std::string("console window: ") + error.what());
    }
}

// Keeps the flags, timers and progress bar in step with the load. A load of the error page passes
// through the same events, but counts neither as a console load nor as a recovery.
void ConsoleLoads::loadChanged(WebKitLoadEvent event) {
    mainThread_.check();
    const char* current = webkit_web_view_get_uri(view_);
    const bool own =
        (current != nullptr && isOwnPage(current)) || (ownPending_ && event == WEBKIT_LOAD_STARTED);
    // Once the load has committed, the view names the right address and the hint from
    // decideOwnPage() is no longer needed.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) {
        ownPending_ = false;
    }
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        committed_ = false;
        // The own page is no load a hand-over needs to wait for.
        awaiting_ = !own;
        if (!own) {
            if (!firstLoadDone_) {
                showProgress();
            } else if (progressDelay_ == 0) {
                // A timer already pending is kept, so a quick series of loads does not keep
                // postponing the bar.
                progressDelay_ = g_timeout_add(
                    progressDelayMs,
                    [](gpointer data) -> gboolean {
                        auto* self = static_cast<ConsoleLoads*>(data);
                        self->progressDelay_ = 0;
                        // The load may have ended during the delay, in which case no bar is
                        // wanted.
                        if (webkit_web_view_is_loading(self->view_)) {
                            self->showProgress();
                        }
                        return G_SOURCE_REMOVE;
                    },
                    this);
            }
        }
        break;
    case WEBKIT_LOAD_REDIRECTED:
        break;
    case WEBKIT_LOAD_COMMITTED:
        awaiting_ = false;
        // Set before showFraction(), which pulses instead of showing a fraction while nothing has
        // committed.
        committed_ = true;
        showFraction();
        // The watchdog covers the wait for an answer only; a committed page may take as long as it
        // needs to finish.
        cancelTimer(watchdog_);
        showing_ = own;
        if (!own) {
            // The console is back: the error and its schedule are over.
            failedAddress_.reset();
            ownUri_.clear();
            // The next failure starts again from the first delay.
            attempt_ = 0;
            cancelTimer(retryTimer_);
        }
        break;
    case WEBKIT_LOAD_FINISHED:
        awaiting_ = false;
        // The error page does not count as the first load, so the next console attempt still shows
        // its progress at once.
        if (!own) {
            firstLoadDone_ = true;
        }
        hideProgress();
        break;
    }
}

// Returning TRUE tells WebKit that the failure is handled, which keeps its built-in error page
// away, even after an exception.
gboolean ConsoleLoads::onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                    gpointer self) {
    auto* loads = static_cast<ConsoleLoads*>(self);
    loads->mainThread_.check();
    try {
        loads->awaiting_ = false;
        const FailureKind kind = classifyLoadError(error);
        // A refused or interrupted load leaves the page the user sees, never the engine's own
        // error page in its place.
        if (kind.weight == FailureWeight::Ignore) {
            // An attempt from the error page that the engine dropped (replaced or cancelled
            // before it reached the server) must not end the page's schedule of attempts.
            if (loads->failedAddress_ && loads->retryTimer_ == 0) {
                // attempt_ is not raised, so the dropped attempt is made again after the same
                // delay. With a timer already pending, nothing needs scheduling.
                loads->scheduleRetry(retryDelay(loads->attempt_));
            }
            return TRUE;
        }
        loads->cancelTimer(loads->watchdog_);
        // Clears the text of an earlier certificate failure, so it cannot turn up on the page for
        // this one.
        loads->certificateProblem_.clear();
        loads->failed(uri != nullptr ? uri : "", kind.failure, 0, error != nullptr ? error->message : "");
    } catch (const std::exception& failure) {
        log(std::string("console window: ") + failure.what());
    }
    return TRUE;
}

gboolean ConsoleLoads::onTlsFailed(WebKitWebView*, const char* uri, GTlsCertificate*,
                                   GTlsCertificateFlags errors, gpointer self) {
    auto* loads = static_cast<ConsoleLoads*>(self);
    loads->mainThread_.check();
    try {
        loads->awaiting_ = false;
        loads->cancelTimer(loads->watchdog_);
        // Stored before failed() runs, which copies it into the facts of the page.
        loads->certificateProblem_ = certificateProblem(errors);
        // No exception is ever allowed for the certificate: the page offers only "Try again".
        loads->failed(uri != nullptr ? uri : "", LoadFailure::NotPrivate, 0,
                      "The server's certificate is not trusted: " + loads->certificateProblem_ + ".");
    } catch (const std::exception& failure) {
        log(std::string("console window: ") + failure.what());
    }
    return TRUE;
}

// The common end of all failures: it settles which address to retry, schedules the attempt,
// gathers the facts and loads the error page.
void ConsoleLoads::failed(const std::string& uri, LoadFailure failure, int status,
                          const std::string& detail) {
    // A failure of the error page itself must not lead to another error page, which could go on
    // without end.
    if (uri.empty() || isOwnPage(uri)) {
        return;
    }
    auto address = Url::parse(uri);
    if (!address) {
        return;
    }
    // The console may navigate to its host on another port or scheme; its error page and
    // retries still belong to the console, never to an address the page chose.
    if (start_ && !sameOrigin(*address, *start_)) {
        address = start_;
    }
    hideProgress();
    cancelTimer(progressDelay_);
    failedAddress_ = *address;
    // Counted before the delay is taken, so the first failure uses retryDelay(1), the second
    // retryDelay(2).
    ++attempt_;
    const auto delay = retryDelay(attempt_);
    scheduleRetry(delay);

    // Replaces whatever the engine reported, because no console has been chosen yet and the
    // network error would mislead.
    if (atPlaceholderConsole(*address)) {
        failure = LoadFailure::NoConsoleSet;
    }
    // Filled in before the page is loaded, as ownPage() renders from these facts when WebKit asks
    // for it. The wait shown to the user is the same `delay` the timer was given.
    facts_ = ErrorPageFacts{failure,
                            shownAddress(*address),
                            address->host().value_or(""),
                            status,
                            detail,
                            "in " + std::to_string(delay.count()) + " seconds (at " + clockTime(delay) + ")",
                            appName_,
                            failure == LoadFailure::NotPrivate ? certificateProblem_ : std::string()};
    log("console page not loaded: " + facts_.address + ": " + detail);
    // A fresh number for each failure, page/1 then page/2, makes the view load a new page and
    // makes ownPage() and decideOwnPage() reject the old one.
    ownUri_ = std::string(ownPageScheme) + "://page/" + std::to_string(++ownSerial_);
    webkit_web_view_load_uri(view_, ownUri_.c_str());
}

void ConsoleLoads::scheduleRetry(std::chrono::seconds delay) {
    // At most one attempt is scheduled at a time.
    cancelTimer(retryTimer_);
    retryTimer_ = g_timeout_add_seconds(
        static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<ConsoleLoads*>(data);
            // Zeroed first, because retry() cancels the timer and would otherwise remove the
            // source that is running.
            self->retryTimer_ = 0;
            self->retry(RetryCause::ByItself);
            return G_SOURCE_REMOVE;
        },
        this);
}

void ConsoleLoads::onProgress(GObject*, GParamSpec*, gpointer self) {
    static_cast<ConsoleLoads*>(self)->showFraction();
}

// Shows movement without a measure until the load commits, and the engine's estimate after that.
void ConsoleLoads::showFraction() {
    mainThread_.check();
    if (!committed_) {
        // The engine's estimate sits at a tenth until the server answers, however long it takes.
        if (pulse_ == 0 && gtk_widget_get_visible(GTK_WIDGET(progress_))) {
            gtk_progress_bar_pulse(progress_);
            // Started only while the bar is visible and no pulse runs, so repeated progress
            // signals do not stack timers. The callback holds the bar itself, so the timer must be
            // cancelled before the bar is destroyed.
            pulse_ = g_timeout_add(
                100,
                [](gpointer bar) -> gboolean {
                    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
                    return G_SOURCE_CONTINUE;
                },
                progress_);
        }
        return;
    }
    // Stopped first, or the next pulse would overwrite the fraction.
    cancelTimer(pulse_);
    gtk_progress_bar_set_fraction(progress_, webkit_web_view_get_estimated_load_progress(view_));
}

void ConsoleLoads::onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer self) {
    auto* loads = static_cast<ConsoleLoads*>(self);
    loads->mainThread_.check();
    // A returning network triggers the attempt at once instead of waiting for the timer, unless a
    // load is already waiting for its answer, which a new one would interrupt.
    if (available && loads->failedAddress_ && !loads->awaiting_) {
        later([loads, alive = std::weak_ptr<int>(loads->life_)] {
            if (!alive.expired()) {
                loads->retry(RetryCause::ByItself);
            }
        });
    }
}

void ConsoleLoads::showProgress() {
    cancelTimer(progressDelay_);
    // Shown before showFraction(), which starts the pulse only for a visible bar.
    gtk_widget_show(GTK_WIDGET(progress_));
    showFraction();
    // loadingChanged_ is called only when the shown state really changes, so repeated calls cause
    // no extra notifications.
    if (!loadingShown_) {
        loadingShown_ = true;
        loadingChanged_();
    }
}

void ConsoleLoads::hideProgress() {
    // Cancels a bar that is still waiting for its delay as well, so a load that ended early cannot
    // show it afterwards.
    cancelTimer(progressDelay_);
    cancelTimer(pulse_);
    gtk_widget_hide(GTK_WIDGET(progress_));
    if (loadingShown_) {
        // Changed before the callback, so a listener that asks for the state sees the new one.
        loadingShown_ = false;
        loadingChanged_();
    }
}

} // namespace vantel::gtk
