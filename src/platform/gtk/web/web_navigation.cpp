// Who asked for a navigation. WebKitGTK names no frame when it asks; what can be known is the
// link the user clicked (reported by the extension with its frame and address, used once, and
// forgotten at the user's next press, which the view sees before the web process does) and
// whether the page's main document has child frames at that moment (asked of the extension, a
// bounded wait). A navigation no link explains in a document without child frames is the main
// frame's; with child frames present its frame is unknown.

#include "base/log.hpp"
#include "platform/gtk/web/web_engine.hpp"

#include <exception>
#include <memory>

namespace vantel::gtk {

namespace {

// How long a navigation waits for the extension's answer; no answer counts as "unknown".
constexpr guint childFramesWaitMs = 300;
// Clicks a page could pile up before any navigation uses one.
constexpr std::size_t maxLinkClicks = 8;

struct Question {
    std::weak_ptr<GtkWebView> view;
    std::uint64_t serial = 0;
};

} // namespace

gboolean GtkWebView::onPress(GtkWidget*, GdkEvent*, gpointer self) {
    // Every press starts afresh: a click reported before it explains nothing after it.
    static_cast<GtkWebView*>(self)->linkClicks_.clear();
    return FALSE;
}

void GtkWebView::linkActivated(const messages::LinkActivation& activation) {
    mainThread_.check();
    auto address = Url::parseEncoding(activation.address);
    if (!address) {
        return;
    }
    if (linkClicks_.size() >= maxLinkClicks) {
        linkClicks_.erase(linkClicks_.begin());
    }
    linkClicks_.push_back({std::move(*address), activation.isMainFrame ? platform::NavigationFrame::Main
                                                                       : platform::NavigationFrame::Sub});
}

bool GtkWebView::explainByLink(platform::NavigationAction& action) {
    if (!action.request) {
        return false;
    }
    for (auto click = linkClicks_.begin(); click != linkClicks_.end(); ++click) {
        if (click->address == action.request->url) {
            action.frame = click->frame;
            action.cause = platform::NavigationCause::LinkActivation;
            linkClicks_.erase(click);
            return true;
        }
    }
    return false;
}

void GtkWebView::holdForChildFrames(WebKitPolicyDecision* decision, platform::NavigationAction action,
                                    std::string uri) {
    const std::uint64_t serial = ++nextHeld_;
    HeldDecision& held = held_[serial];
    held.decision = GObjectPtr<WebKitPolicyDecision>::retain(decision);
    held.action = std::move(action);
    held.uri = std::move(uri);
    held.timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, childFramesWaitMs,
        [](gpointer data) -> gboolean {
            const auto* question = static_cast<const Question*>(data);
            if (const auto view = question->view.lock()) {
                if (const auto found = view->held_.find(question->serial); found != view->held_.end()) {
                    found->second.timer = 0;
                }
                view->decideHeld(question->serial, platform::NavigationFrame::Unknown);
            }
            return G_SOURCE_REMOVE;
        },
        new Question{weak_from_this(), serial}, [](gpointer data) { delete static_cast<Question*>(data); });
    webkit_web_view_send_message_to_page(
        view_.get(), webkit_user_message_new(messages::childFramesName, nullptr), questions_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Question> question(static_cast<Question*>(data));
            GErrorPtr error;
            const auto reply = GObjectPtr<WebKitUserMessage>::adopt(
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
            const auto view = question->view.lock();
            if (!view) {
                return;
            }
            const auto present =
                reply ? messages::decodeChildFrames(webkit_user_message_get_parameters(reply.get()))
                      : std::nullopt;
            view->decideHeld(question->serial, present && !*present ? platform::NavigationFrame::Main
                                                                    : platform::NavigationFrame::Unknown);
        },
        new Question{weak_from_this(), serial});
}

void GtkWebView::decideHeld(std::uint64_t serial, platform::NavigationFrame frame) {
    mainThread_.check();
    const auto found = held_.find(serial);
    if (found == held_.end()) {
        return;
    }
    HeldDecision held = std::move(found->second);
    held_.erase(found);
    if (held.timer != 0) {
        g_source_remove(held.timer);
    }
    held.action.frame = frame;
    try {
        decideNavigation(held.decision.get(), held.action, held.uri);
    } catch (const std::exception& error) {
        log(std::string("web view: navigation question failed: ") + error.what());
        webkit_policy_decision_ignore(held.decision.get());
    }
}

void GtkWebView::decideNavigation(WebKitPolicyDecision* decision, const platform::NavigationAction& action,
                                  const std::string& uri) {
    const auto delegate = navigationDelegate_.lock();
    if (!delegate || delegate->decidePolicy(*this, action) == platform::NavigationPolicy::Allow) {
        webkit_policy_decision_use(decision);
        return;
    }
    if (loads_ && !uri.empty()) {
        loads_->loadRefused(uri);
    }
    webkit_policy_decision_ignore(decision);
}

} // namespace vantel::gtk
