/*
 * Wraps one WebKitWebView, with a progress bar laid over it, and turns WebKit's signals into
 * questions for the platform's delegates. Static handlers receive the signals, keep exceptions out
 * of WebKit's C code and pass the work to member functions. A navigation starts in load() or in
 * the page and comes back through decidePolicy, which answers it at once or holds it until the
 * asking frame is known. Views made from one configuration group share its content manager and
 * script list, while settings belong to a single view. The delegates are weak references, so their
 * owner must keep them alive.
 */
#include "platform/gtk/web/web_engine.hpp"

#include "base/log.hpp"
#include "platform/gtk/desktop/notifications.hpp"
#include "platform/gtk/glib/main_queue.hpp"
#include "platform/gtk/web/context_menu.hpp"
#include "platform/gtk/webext/messages.hpp"

#include <algorithm>
#include <exception>

namespace vantel::gtk {

namespace {

// The result's request stays unset when the action has no address or one that cannot be parsed,
// while the gesture is filled in regardless. Code that receives the action must test the request
// before using it.
platform::NavigationAction toNavigationAction(WebKitNavigationAction* action) {
    platform::NavigationAction result;
    if (action == nullptr) {
        return result;
    }
    // WebKitGTK does not say which frame a navigation targets; whether the user started it, it
    // does (the view finds out who asked, web_navigation.cpp).
    result.frame = platform::NavigationFrame::Unknown;
    result.gesture = webkit_navigation_action_is_user_gesture(action) ? platform::UserGesture::Yes
                                                                      : platform::UserGesture::No;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && *uri != '\0') {
        // WebKit leaves some characters unescaped that RFC 3986 refuses ("|", "^", "[" in a
        // path): encoded, the address still has a host to judge.
        if (auto url = Url::parseEncoding(uri)) {
            // Just the address is carried over; WebKit's method and headers are not part of what
            // the delegate judges.
            platform::Request target;
            target.url = *url;
            result.request = std::move(target);
        }
    }
    return result;
}

// The application's own pages never get a script meant for the console.
const gchar* const ownPagePatterns[] = {"vantel-error://*/*", nullptr};

// GLib returns the scheme in lower case, so the comparison holds however the address spells it.
// Text without a valid scheme gives null and counts as a foreign page.
bool hasOwnPageScheme(const char* uri) {
    // Interned by GLib; not to be freed.
    const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
    return scheme != nullptr && std::string_view(scheme) == ownPageScheme;
}

// Tells requests apart by their GObject type. A kind that has no branch here becomes Other, so the
// delegate is still asked about it instead of the request going unanswered.
platform::Permission permissionOf(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        return platform::Permission::Notifications;
    }
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
        return platform::Permission::Clipboard;
    }
    // Listing the devices is judged like using them: both requests become Media and get the same
    // answer from the delegate.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ||
        WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        return platform::Permission::Media;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
        return platform::Permission::Geolocation;
    }
    return platform::Permission::Other;
}

// The origin of the page's main frame, from the address the view shows.
platform::SecurityOrigin originOfPage(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    const auto url = uri != nullptr ? Url::parse(uri) : std::nullopt;
    // An address without a host, such as about:blank, has no origin to name, so the empty one is
    // returned. A port of 0 in the result below means that the parsed address gave none.
    if (!url || !url->scheme() || !url->host()) {
        return {};
    }
    return platform::SecurityOrigin{*url->scheme(), *url->host(), url->port().value_or(0)};
}

platform::Rect allocationOf(GtkWidget* widget) {
    GtkAllocation allocation{};
    gtk_widget_get_allocation(widget, &allocation);
    return platform::Rect{static_cast<double>(allocation.x), static_cast<double>(allocation.y),
                          static_cast<double>(allocation.width), static_cast<double>(allocation.height)};
}

} // namespace

// Builds the view, gives it settings of its own, puts it in the overlay and connects the signals
// last, when the members the handlers use are in place. The configuration is read in the
// initializers and must not be null. The core parameter is moved from there, so the body has to
// use core_.
GtkWebView::GtkWebView(std::shared_ptr<EngineCore> core, const platform::Rect& frame,
                       const std::shared_ptr<GtkWebViewConfiguration>& configuration)
    : core_(std::move(core)), group_(configuration->group()),
      applicationName_(configuration->applicationName()), initialFrame_(frame),
      relatedTo_(configuration->related()) {
    if (WebKitWebView* related = configuration->related(); related != nullptr) {
        // A view for a new window must share the asking view's page group and web process.
        view_ =
            GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(related)));
    } else {
        // The context and the content manager can be set only while the object is being
        // constructed, hence g_object_new with properties instead of setters afterwards.
        view_ = GObjectPtr<WebKitWebView>::adopt(
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->context.get(),
                                         "user-content-manager", group_->manager.get(), nullptr)));
    }
    // Settings of its own, so inspection and the user agent are per view.
    settings_ = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    // Without the page cache, going back loads the document afresh instead of waking a suspended
    // copy with old state.
    webkit_settings_set_enable_page_cache(settings_.get(), FALSE);
    webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(), FALSE);
    // Windows a script opens after a timer or an awaited fetch reach the UI delegate, which
    // judges every one of them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), TRUE);
    // WebKit takes the whole user agent text, so the name is added to the default: with a name of
    // "Demo/1" the agent becomes the default text, a space and "Demo/1". An empty name leaves the
    // default untouched.
    if (!applicationName_.empty()) {
        const std::string agent =
            std::string(webkit_settings_get_user_agent(settings_.get())) + " " + applicationName_;
        webkit_settings_set_user_agent(settings_.get(), agent.c_str());
    }
    // A related view starts out with the settings object of the view it came from. Replacing it
    // here keeps a later change, such as setInspectable, from reaching the other window too.
    webkit_web_view_set_settings(view_.get(), settings_.get());
    // Counted down again in the destructor.
    ++core_->views;

    questions_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    overlay_ = GObjectPtr<GtkWidget>::adopt(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(overlay_.get()), GTK_WIDGET(view_.get()));
    gtk_widget_show(GTK_WIDGET(view_.get()));
    GtkWidget* progress = gtk_progress_bar_new();
    gtk_widget_set_valign(progress, GTK_ALIGN_START);
    // Keeps a gtk_widget_show_all on the surrounding window from revealing the bar while nothing
    // loads. It is not shown here; ConsoleLoads receives it below.
    gtk_widget_set_no_show_all(progress, TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(progress), "osd");
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_.get()), progress);
    // Lets clicks that hit the bar through to the page beneath it.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_.get()), progress, TRUE);
    // A view opened for another page's window gets no ConsoleLoads, so loads_ is null there and
    // every use of it has to test for that. Such a view has no start page and no error page, and
    // reports that it is not loading.
    if (relatedTo_ == nullptr) {
        // Both callbacks capture this, which holds because the view owns loads_ and resets it in
        // its destructor. A load started by ConsoleLoads goes through load() like an outside one,
        // so willLoad is told of it as well.
        loads_ = std::make_unique<ConsoleLoads>(
            view_.get(), GTK_PROGRESS_BAR(progress),
            [this](const platform::Request& request) { load(request); },
            [this] {
                if (titleObserver_) {
                    titleObserver_();
                }
            });
    }

    // The handlers get a bare pointer to this object. The connections are kept so that the
    // destructor can cut them before the object is gone.
    connections_.push_back(connectSignal(view_.get(), "decide-policy", &GtkWebView::onDecidePolicy, this));
    for (const char* press : {"button-press-event", "key-press-event", "touch-event"}) {
        connections_.push_back(connectSignal(view_.get(), press, &GtkWebView::onPress, this));
    }
    connections_.push_back(connectSignal(view_.get(), "create", &GtkWebView::onCreate, this));
    connections_.push_back(connectSignal(view_.get(), "ready-to-show", &GtkWebView::onReadyToShow, this));
    connections_.push_back(
        connectSignal(view_.get(), "user-message-received", &GtkWebView::onUserMessage, this));
    connections_.push_back(
        connectSignal(view_.get(), "permission-request", &GtkWebView::onPermissionRequest, this));
    connections_.push_back(
        connectSignal(view_.get(), "show-notification", &GtkWebView::onShowNotification, this));
    connections_.push_back(
        connectSignal(view_.get(), "web-process-terminated", &GtkWebView::onWebProcessTerminated, this));
    connections_.push_back(connectSignal(view_.get(), "context-menu", &GtkWebView::onContextMenu, this));
    // The observer is looked up when the title changes, so it may be set or replaced after
    // construction. The callback given to ConsoleLoads above calls the same observer, which means
    // it can run without a new page title.
    connections_.push_back(connectSignal(
        view_.get(), "notify::title",
        +[](GObject*, GParamSpec*, gpointer self) {
            auto* view = static_cast<GtkWebView*>(self);
            if (view->titleObserver_) {
                runGuarded(view->titleObserver_, "window title");
            }
        },
        this));
}

// Settles what is still open before the members go: pending questions are cancelled, held
// navigations are answered, and the signals are cut while the fields their handlers use still
// exist.
GtkWebView::~GtkWebView() {
    g_cancellable_cancel(questions_.get());
    for (auto& [serial, held] : held_) {
        // A timer id of 0 means that none is pending, and GLib does not accept 0 for removal. A
        // timer left running would fire for a view that no longer exists.
        if (held.timer != 0) {
            g_source_remove(held.timer);
        }
        // Nobody is left to judge these navigations, so they are refused rather than left without
        // an answer.
        webkit_policy_decision_ignore(held.decision.get());
    }
    held_.clear();
    endRelay();
    --core_->views;
    connections_.clear();
    // ConsoleLoads was given plain pointers to the view and the progress bar, so it goes while
    // view_ and overlay_ still keep both alive.
    loads_.reset();
}

void GtkWebView::setInspectable(bool inspectable) {
    mainThread_.check();
    // Users of a release build never meet the engine's developer tools unless they ask for them.
    const bool on = inspectable && developerToolsWanted();
    // contextMenu reads this same setting when it chooses the menu entries, so the menu follows a
    // change made here the next time it opens.
    webkit_settings_set_enable_developer_extras(settings_.get(), on ? TRUE : FALSE);
}

// Once the delegate is gone, ordinary navigations fall back to WebKit's default answer and
// openLinkInBrowser does nothing.
void GtkWebView::setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) {
    mainThread_.check();
    navigationDelegate_ = std::move(delegate);
}

// Without a living delegate, new windows are refused and permission requests are denied.
void GtkWebView::setUIDelegate(std::weak_ptr<platform::UIDelegate> delegate) {
    mainThread_.check();
    uiDelegate_ = std::move(delegate);
}

void GtkWebView::setAllowsBackForwardNavigationGestures(bool allowed) {
    mainThread_.check();
    webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(), allowed ? TRUE : FALSE);
}

// Prepares the request, tells ConsoleLoads and notes the address in ownLoad_ before WebKit starts.
// The order matters: WebKit's navigation question comes back to decidePolicy, which has to
// recognise the load as the view's own.
void GtkWebView::load(const platform::Request& request) {
    mainThread_.check();
    const auto uriRequest =
        GObjectPtr<WebKitURIRequest>::adopt(webkit_uri_request_new(request.url.text().c_str()));
    // WebKit has no header list for an address that is not HTTP; such a request is loaded without
    // the extra headers.
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uriRequest.get());
        headers != nullptr) {
        // Replacing instead of appending means that a name given twice, in whatever letter case,
        // ends up with its last value.
        for (const auto& [name, value] : request.headers) {
            soup_message_headers_replace(headers, name.c_str(), value.c_str());
        }
        // Comes after the caller's headers so that no-cache wins over a Cache-Control among them.
        if (request.cachePolicy == platform::CachePolicy::ReloadIgnoringCache) {
            soup_message_headers_replace(headers, "Cache-Control", "no-cache");
            soup_message_headers_replace(headers, "Pragma", "no-cache");
        }
    }
    if (loads_) {
        loads_->willLoad(request);
    }
    // Read back from WebKit's request rather than taken from request.url, since decidePolicy
    // compares it with text from the same getter. A difference in spelling would make the view's
    // own load look like the page's.
    ownLoad_ = webkit_uri_request_get_uri(uriRequest.get());
    webkit_web_view_load_request(view_.get(), uriRequest.get());
}

void GtkWebView::reload() {
    mainThread_.check();
    // Reloading the error page means trying the failed address again.
    if (loads_ && loads_->showsErrorPage()) {
        loads_->retry(ConsoleLoads::RetryCause::Reload);
        return;
    }
    webkit_web_view_reload(view_.get());
}

void GtkWebView::setStartPage(const Url& start) {
    mainThread_.check();
    if (loads_) {
        loads_->setStartPage(start);
    }
}

bool GtkWebView::isAwaitingResponse() const {
    mainThread_.check();
    return loads_ && loads_->isAwaitingResponse();
}

// The script goes to the group's content manager and so reaches all views that share it, not just
// this one. The null list allows it on every address, and ownPagePatterns then takes the
// application's own pages out. The WebKit object is kept beside its description because removal
// needs that very object.
void GtkWebView::addUserScript(const platform::UserScript& script) {
    mainThread_.check();
    WebKitUserScript* userScript = webkit_user_script_new(
        script.source.c_str(),
        script.frames == platform::FrameScope::AllFrames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                         : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        script.injectionTime == platform::InjectionTime::AtDocumentStart
            ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
            : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, ownPagePatterns);
    webkit_user_content_manager_add_script(group_->manager.get(), userScript);
    group_->scripts.emplace_back(script,
                                 std::shared_ptr<WebKitUserScript>(userScript, webkit_user_script_unref));
}

void GtkWebView::removeUserScript(const platform::UserScript& script) {
    mainThread_.check();
    auto& scripts = group_->scripts;
    // Finds the script by comparing descriptions and takes the first match. A script added twice
    // therefore needs two removals, and one that was not added is ignored.
    const auto added = std::find_if(scripts.begin(), scripts.end(),
                                    [&](const auto& entry) { return entry.first == script; });
    if (added == scripts.end()) {
        return;
    }
    // Must come before the erase, which may drop the last reference this code holds to the script.
    webkit_user_content_manager_remove_script(group_->manager.get(), added->second.get());
    scripts.erase(added);
}

// Runs the script in the main frame and throws its value away. The completion learns nothing of
// the outcome: it runs after a script error just as after success.
void GtkWebView::evaluateJavaScript(const std::string& script, std::function<void()> completion) {
    mainThread_.check();
    using Completion = std::function<void()>;
    webkit_web_view_evaluate_javascript(
        view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the heap copy made for the call, so it is freed on every way out. The
            // callback uses just this copy and the WebKit view, not the GtkWebView.
            const std::unique_ptr<Completion> done(static_cast<Completion*>(data));
            GErrorPtr error;
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
                value != nullptr) {
                // The finish call hands over a reference to the value, which would leak if it were
                // not released here.
                g_object_unref(value);
            }
            runGuarded(*done, "script evaluation");
        },
        new Completion(std::move(completion)));
}

// Sends all the calls to one function in a single message, addressed to the frame and document
// that `document` names.
void GtkWebView::callFunction(const std::string& function, std::vector<std::vector<std::string>> calls,
                              const platform::FrameInfo& document) {
    mainThread_.check();
    // WebKit delivers to the page the view has now. If the document belonged to another page, its
    // frame and document ids mean nothing there, so the calls are dropped.
    if (document.pageId != webkit_web_view_get_page_id(view_.get()) || calls.empty()) {
        return;
    }
    // No callback: the extension sends nothing back, and a document gone by then is skipped there.
    webkit_web_view_send_message_to_page(
        view_.get(),
        webkit_user_message_new(messages::callName,
                                messages::encode(messages::Call{document.frameId, document.documentId,
                                                                function, std::move(calls)})),
        nullptr, nullptr, nullptr);
}

// Until the widget is realized its allocation says nothing useful, so the frame asked for at
// construction is returned.
platform::Rect GtkWebView::frame() const {
    mainThread_.check();
    if (gtk_widget_get_realized(widget())) {
        return allocationOf(widget());
    }
    return initialFrame_;
}

std::string GtkWebView::pageTitle() const {
    mainThread_.check();
    const char* title = webkit_web_view_get_title(view_.get());
    return title != nullptr ? title : "";
}

bool GtkWebView::showsLoading() const {
    mainThread_.check();
    return loads_ && loads_->showsLoading();
}

void GtkWebView::executeEditingCommand(const char* command) {
    mainThread_.check();
    webkit_web_view_execute_editing_command(view_.get(), command);
}

// TRUE tells WebKit that the decision is taken care of, FALSE leaves it to WebKit's default. An
// exception counts as a refusal, so a navigation that could not be judged does not go ahead.
gboolean GtkWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
    try {
        return static_cast<GtkWebView*>(self)->decidePolicy(decision, type) ? TRUE : FALSE;
    } catch (const std::exception& error) {
        log(std::string("web view: navigation question failed: ") + error.what());
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

// Sorts the question by how much is known about it, and the order counts: server responses first,
// then the application's own pages, then navigations a link click explains, then the view's own
// loads. What remains is held until the asking frame can be found out. True means that the
// decision is answered here or will be later.
bool GtkWebView::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    mainThread_.check();
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A server error instead of a console page becomes the error page; other responses take
        // WebKit's default (shown, or downloaded).
        return loads_ && loads_->decideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return false;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* navigationAction =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request =
        navigationAction != nullptr ? webkit_navigation_action_get_request(navigationAction) : nullptr;
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // The application's own pages are shown only when this view loads them itself; they never
    // reach the navigation policy, so they are never handed to the system either.
    if (hasOwnPageScheme(uri)) {
        // An own page asked for in a new window is refused whatever its address, and so is one in
        // a view without ConsoleLoads. Otherwise decideOwnPage has the last word.
        const bool use = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && loads_ &&
                         loads_->decideOwnPage(uri) == ConsoleLoads::Decision::Use;
        use ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
        return true;
    }
    // With nobody to ask, WebKit's default applies.
    if (navigationDelegate_.expired()) {
        return false;
    }
    // Copied now: deciding may change the request, which frees the text `uri` points to.
    std::string asked = uri != nullptr ? uri : "";
    auto action = toNavigationAction(navigationAction);
    if (explainByLink(action)) {
        decideNavigation(decision, action, asked);
        return true;
    }
    // What this view loads itself goes to its main frame.
    if (!ownLoad_.empty() && asked == ownLoad_) {
        ownLoad_.clear();
        action.frame = platform::NavigationFrame::Main;
        decideNavigation(decision, action, asked);
        return true;
    }
    // True is returned although there may be no answer yet: WebKit lets a decision be answered
    // later as long as a reference to it is kept. Both values are moved away and must not be used
    // after this call.
    holdForChildFrames(decision, std::move(action), std::move(asked));
    return true;
}

GtkWidget* GtkWebView::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    try {
        return static_cast<GtkWebView*>(self)->create(action);
    } catch (const std::exception& error) {
        log(std::string("web view: new window refused: ") + error.what());
        return nullptr;
    }
}

// Lets the UI delegate build the view for a window the page opens. Returning null means that no
// window opens.
GtkWidget* GtkWebView::create(WebKitNavigationAction* action) {
    mainThread_.check();
    const auto delegate = uiDelegate_.lock();
    if (!delegate) {
        return nullptr;
    }
    // Carries the asking view along so that the new one can be related to it, and holds a
    // reference that keeps it alive meanwhile. Passing the same group gives the new window the
    // same scripts.
    auto configuration = std::make_shared<GtkWebViewConfiguration>(
        core_, group_, GObjectPtr<WebKitWebView>::retain(view_.get()), applicationName_);
    // No wait is possible here. Only a document that runs scripts can open a window no link
    // click explains: without one in a sub-frame, the main frame asked.
    auto asked = toNavigationAction(action);
    if (!explainByLink(asked) && !scriptFrames_) {
        asked.frame = platform::NavigationFrame::Main;
    }
    const auto view = delegate->createWebView(*this, configuration, asked);
    if (!view) {
        return nullptr;
    }
    // The delegate returns the platform's general view type; the cast gives null if it is some
    // other implementation.
    auto* created = dynamic_cast<GtkWebView*>(view.get());
    // WebKit aborts on a view that is not related to this one; refuse it instead.
    if (created == nullptr || created->relatedTo_ != view_.get()) {
        log("web view: new window refused: the view was not made from the configuration given for it");
        return nullptr;
    }
    // WebKit takes a reference of its own; the caller keeps the view object alive.
    return GTK_WIDGET(g_object_ref(created->webView()));
}

void GtkWebView::onReadyToShow(WebKitWebView* view, gpointer) {
    gtk_widget_show(GTK_WIDGET(view));
}

// Returns TRUE after a failure too, so that a message that could not be handled is not offered to
// further handlers.
gboolean GtkWebView::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    try {
        static_cast<GtkWebView*>(self)->receive(message);
    } catch (const std::exception& error) {
        log(std::string("web view: page message failed: ") + error.what());
    }
    return TRUE;
}

// The request is answered before the handler returns, and a missing delegate or an exception means
// denial. The origin given to the delegate is that of the page in the view, also when an embedded
// frame asked.
gboolean GtkWebView::onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request,
                                         gpointer self) {
    static_cast<GtkWebView*>(self)->mainThread_.check();
    try {
        const auto delegate = static_cast<GtkWebView*>(self)->uiDelegate_.lock();
        const auto answer = delegate ? delegate->decidePermission(*static_cast<GtkWebView*>(self),
                                                                  permissionOf(request), originOfPage(view))
                                     : platform::PermissionAnswer::Deny;
        answer == platform::PermissionAnswer::Allow ? webkit_permission_request_allow(request)
                                                    : webkit_permission_request_deny(request);
    } catch (const std::exception& error) {
        log(std::string("web view: permission request failed: ") + error.what());
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

gboolean GtkWebView::onShowNotification(WebKitWebView*, WebKitNotification* notification, gpointer) {
    try {
        // Only pages that were allowed notifications get here; they become desktop notifications.
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        // WebKit's id makes the name distinct: notification 7 is sent as "page-7". Returning TRUE
        // below keeps WebKit from showing the same notification itself.
        sendNotification("page-" + std::to_string(webkit_notification_get_id(notification)),
                         title != nullptr ? title : "", body != nullptr ? body : "");
    } catch (const std::exception& error) {
        log(std::string("web view: notification not shown: ") + error.what());
    }
    return TRUE;
}

void GtkWebView::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<GtkWebView*>(self)->mainThread_.check();
    try {
        auto* view = static_cast<GtkWebView*>(self);
        // The page's next web process asks for a socket of its own.
        view->endRelay();
        // The frames went with the process. The flag is cleared before the delegate is told,
        // because the delegate may load a page again straight away and that page must start
        // without the old one's state.
        view->scriptFrames_ = false;
        if (const auto delegate = view->navigationDelegate_.lock()) {
            delegate->webContentEnded(*view);
        }
    } catch (const std::exception& error) {
        log(std::string("web view: end of the web process not handled: ") + error.what());
    }
}

// Here TRUE suppresses the menu, while FALSE lets WebKit show it with the entries contextMenu has
// put in.
gboolean GtkWebView::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                   WebKitHitTestResult* hit, gpointer self) {
    try {
        static_cast<GtkWebView*>(self)->contextMenu(menu, hit);
    } catch (const std::exception& error) {
        // Better no menu than the engine's own, which offers what leads nowhere here.
        log(std::string("web view: context menu not shown: ") + error.what());
        return TRUE;
    }
    return FALSE;
}

// Rebuilds WebKit's menu in place: it notes the engine's items, has contextMenuEntries choose from
// them, then empties the menu and fills it in the chosen order.
void GtkWebView::contextMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
    mainThread_.check();
    const std::string link = webkit_hit_test_result_context_is_link(hit) != FALSE &&
                                     webkit_hit_test_result_get_link_uri(hit) != nullptr
                                 ? webkit_hit_test_result_get_link_uri(hit)
                                 : "";
    std::vector<GObjectPtr<WebKitContextMenuItem>> items;
    std::vector<WebKitContextMenuAction> actions;
    for (GList* each = webkit_context_menu_get_items(menu); each != nullptr; each = each->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(each->data);
        // Emptying the menu drops its references to the items, so without one held here those to
        // be put back would be gone.
        items.push_back(GObjectPtr<WebKitContextMenuItem>::retain(item));
        // Both lists grow together, so one index fits both. For Back, a separator and Copy, the
        // separator is entered as NO_ACTION at index 1, and an entry with engineIndex 2 brings
        // back Copy.
        actions.push_back(webkit_context_menu_item_is_separator(item) != FALSE
                              ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                              : webkit_context_menu_item_get_stock_action(item));
    }
    const auto entries =
        contextMenuEntries(actions, linkKind(link.c_str(), webkit_web_view_get_uri(view_.get())),
                           webkit_settings_get_enable_developer_extras(settings_.get()) != FALSE);
    webkit_context_menu_remove_all(menu);
    for (const ContextMenuEntry& entry : entries) {
        switch (entry.kind) {
        case ContextMenuEntry::Kind::Engine:
            webkit_context_menu_append(menu, items[entry.engineIndex].get());
            break;
        case ContextMenuEntry::Kind::CopyLinkAddress:
            // The engine's stock action still does the copying; the label is the application's.
            webkit_context_menu_append(
                menu, webkit_context_menu_item_new_from_stock_action_with_label(
                          WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Copy Link Address"));
            break;
        case ContextMenuEntry::Kind::OpenInBrowser: {
            // The action can be triggered after the view is gone, so it holds a weak reference and
            // its own copy of the link. That needs the view to be owned by a shared_ptr; otherwise
            // the lock fails and the entry does nothing.
            struct Target {
                std::weak_ptr<GtkWebView> view;
                std::string link;
            };
            const auto action =
                GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("open-in-browser", nullptr));
            // The Target belongs to the signal connection, whose destroy function deletes it when
            // the action goes. The local reference to the action ends with this case, and the menu
            // item holds its own.
            g_signal_connect_data(
                action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    const auto* target = static_cast<const Target*>(data);
                    if (const auto view = target->view.lock()) {
                        runGuarded([&] { view->openLinkInBrowser(target->link); }, "context menu");
                    }
                }),
                new Target{weak_from_this(), link},
                [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags{});
            webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                                 G_ACTION(action.get()), "Open Link in Browser", nullptr));
            break;
        }
        }
    }
}

// Starts no browser itself. It puts the link to the navigation delegate as if it had been clicked,
// and what happens to a link that does not belong in the view is the delegate's business. An
// address that cannot be parsed, or a missing delegate, ends it quietly.
void GtkWebView::openLinkInBrowser(const std::string& uri) {
    mainThread_.check();
    const auto url = Url::parseEncoding(uri);
    const auto delegate = navigationDelegate_.lock();
    if (!url || !delegate) {
        return;
    }
    platform::Request request;
    request.url = *url;
    platform::NavigationAction action;
    action.request = std::move(request);
    // The user chose this link in the main frame's menu, as a click on it would.
    action.frame = platform::NavigationFrame::Main;
    action.gesture = platform::UserGesture::Yes;
    action.cause = platform::NavigationCause::LinkActivation;
    // Allow means that the link belongs in this view, so it is loaded here. load() notes the
    // address, and WebKit's own question about it is then recognised in decidePolicy as a main
    // frame load.
    if (delegate->decidePolicy(*this, action) == platform::NavigationPolicy::Allow) {
        load(*action.request);
    }
}

} // namespace vantel::gtk
