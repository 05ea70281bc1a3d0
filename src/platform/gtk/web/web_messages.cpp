// What the page's web-process extension tells its view: posts to the message channels, ended
// documents and the user's clicks on links.

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/gtk/web/web_engine.hpp"
#include "platform/gtk/webext/messages.hpp"

namespace vantel::gtk {

// Runs on the main thread and picks a receiver by the message's name. Reports about links and
// script frames are settled here and need no reply; the relay socket request is answered inside
// giveRelaySocket().
void GtkWebView::receive(WebKitUserMessage* message) {
    mainThread_.check();
    const std::string name = webkit_user_message_get_name(message);
    if (name == messages::linkActivationName) {
        const auto activation = messages::decodeLinkActivation(webkit_user_message_get_parameters(message));
        // A report that names another page than the view's current one, or that does not decode,
        // is dropped without a log line.
        if (activation && activation->pageId == webkit_web_view_get_page_id(view_.get())) {
            linkActivated(*activation);
        }
        return;
    }
    if (name == messages::scriptFramesName) {
        const auto frames = messages::decodeScriptFrames(webkit_user_message_get_parameters(message));
        if (frames && frames->pageId == webkit_web_view_get_page_id(view_.get())) {
            scriptFrames_ = frames->present;
        }
        return;
    }
    if (name == messages::scriptMessageName) {
        receiveScriptMessage(webkit_user_message_get_parameters(message));
    } else if (name == messages::requestsName) {
        receiveRequests(webkit_user_message_get_parameters(message));
    } else if (name == messages::documentsEndedName) {
        receiveDocumentsEnded(webkit_user_message_get_parameters(message));
    } else if (name == messages::relaySocketName) {
        giveRelaySocket(message);
    } else {
        log("web view: unknown message " + name + " from the web process");
        // An explicit refusal, so that a sender waiting for a reply to a name this view does not
        // know gets one.
        webkit_user_message_send_reply(
            message,
            webkit_user_message_new(messages::replyName,
                                    messages::encode(messages::Reply{false, "unknown message " + name})));
    }
}

void GtkWebView::receiveScriptMessage(GVariant* parameters) {
    const auto posted = messages::decodeScriptMessage(parameters);
    if (!posted) {
        log("web view: malformed page message");
        return;
    }
    // Wrapped in an array: the parser takes only objects and arrays at the top.
    auto body = parseJson("[" + posted->json + "]");
    // The text {"a":1} becomes [{"a":1}] and gives one element. The text 1,2 would become [1,2],
    // two elements, and is dropped like text that does not parse.
    if (!body || body->size() != 1) {
        return;
    }
    hand(posted->sender, std::move((*body)[0]));
}

// Turns the typed form of the relay's requests back into the JSON objects a handler reads, so
// handlers see one shape of message whichever way it came.
void GtkWebView::receiveRequests(GVariant* parameters) {
    auto posted = messages::decodeRequests(parameters);
    if (!posted) {
        log("web view: malformed page message");
        return;
    }
    Json requests = Json::array();
    for (messages::ReceivedRequest& request : posted->requests) {
        Json object{{"op", std::move(request.op)}, {"id", std::move(request.id)}};
        // Without data the key is left out altogether, so a handler can tell a request without
        // data from one whose data is empty.
        if (request.data) {
            object["data"] = std::move(*request.data);
        }
        requests.push_back(std::move(object));
    }
    // The list flag keeps the shape the page posted: a list of one request arrives as an array, a
    // lone request as a plain object.
    hand(posted->sender, posted->list ? std::move(requests) : std::move(requests[0]));
}

// The common end of both kinds of post. The page is checked first, then the channel; a channel
// without a handler, or whose handler has gone, swallows the message silently.
void GtkWebView::hand(const messages::Sender& from, Json body) {
    if (from.pageId != webkit_web_view_get_page_id(view_.get())) {
        log("web view: malformed page message");
        return;
    }
    const auto handler = group_->handlers.find(from.channel);
    if (handler == group_->handlers.end()) {
        return;
    }
    // The group holds its handlers weakly; this strong reference keeps the receiver alive until
    // its call returns.
    const auto receiver = handler->second.lock();
    if (!receiver) {
        return;
    }
    receiver->didReceiveScriptMessage(platform::ScriptMessage{
        from.channel, std::move(body),
        platform::FrameInfo{from.pageId, from.frameId, from.isMainFrame,
                            platform::SecurityOrigin{from.protocol, from.host, from.port}, from.documentId},
        weak_from_this()});
}

// Passes the delegate the documents that ended. They are known by page, frame and document number
// alone: the main-frame flag is always false here and the origin empty, so neither may be used to
// match them.
void GtkWebView::receiveDocumentsEnded(GVariant* parameters) {
    const auto ended = messages::decodeDocumentsEnded(parameters);
    if (!ended || ended->pageId != webkit_web_view_get_page_id(view_.get())) {
        log("web view: malformed page message");
        return;
    }
    const auto delegate = navigationDelegate_.lock();
    if (!delegate) {
        return;
    }
    std::vector<platform::FrameInfo> documents;
    for (const messages::EndedDocument& document : ended->documents) {
        documents.push_back(
            platform::FrameInfo{ended->pageId, document.frameId, false, {}, document.documentId});
    }
    delegate->documentsEnded(*this, documents);
}

} // namespace vantel::gtk
