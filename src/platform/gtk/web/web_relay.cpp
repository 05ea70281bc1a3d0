// The web view's side of the relay's own path: each page gets one end of a socket pair to the
// relay thread; Opens that come on it are judged by the relay's judge, here, on the main thread,
// and everything else of an accepted connection stays on the relay thread.

#include "base/log.hpp"
#include "platform/gtk/web/web_engine.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace vantel::gtk {

namespace {

// An accepted connection as its owner holds it.
class PipeSocket final : public platform::RelayedSocket {
public:
    PipeSocket(std::weak_ptr<RelayPipe> pipe, std::uint64_t serial)
        : pipe_(std::move(pipe)), serial_(serial) {}
    void close(std::uint16_t code, const std::string& reason) override {
        if (const auto pipe = pipe_.lock()) {
            pipe->close(serial_, code, reason);
        }
    }

private:
    std::weak_ptr<RelayPipe> pipe_;
    std::uint64_t serial_;
};

void replyRelaySocket(WebKitUserMessage* message, guint64 pageId, int fd) {
    GUnixFDList* list = nullptr;
    if (fd >= 0) {
        list = g_unix_fd_list_new();
        GErrorPtr error;
        if (g_unix_fd_list_append(list, fd, error.out()) < 0) {
            log("relay: the page's socket could not be handed over: " + error.message());
            g_object_unref(list);
            list = nullptr;
        }
        ::close(fd);
    }
    const messages::RelaySocket answer{pageId, list != nullptr};
    webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(
                                                messages::relaySocketName, messages::encode(answer), list));
    if (list != nullptr) {
        g_object_unref(list);
    }
}

} // namespace

void GtkWebView::giveRelaySocket(WebKitUserMessage* message) {
    mainThread_.check();
    const guint64 pageId = webkit_web_view_get_page_id(view_.get());
    const auto asked = messages::decodeRelaySocket(webkit_user_message_get_parameters(message));
    if (!asked || asked->pageId != pageId || core_->relayChannel.empty()) {
        replyRelaySocket(message, pageId, -1);
        return;
    }
    auto made = std::make_shared<std::weak_ptr<RelayPipe>>();
    auto pipe = core_->relayFor().makePipe([view = weak_from_this(), made](RelayOpen open) {
        const auto on = made->lock();
        if (const auto self = view.lock()) {
            self->relayOpened(on, open);
        } else if (on) {
            on->refuse(open.serial, RelayPipe::Refusal::Silent);
        }
    });
    if (!pipe) {
        replyRelaySocket(message, pageId, -1);
        return;
    }
    *made = pipe->first;
    // A page asks again only from a new web process: the earlier one's connections are over.
    endRelay();
    relayPipe_ = std::move(pipe->first);
    replyRelaySocket(message, pageId, pipe->second);
}

void GtkWebView::relayOpened(const std::shared_ptr<RelayPipe>& pipe, const RelayOpen& open) {
    mainThread_.check();
    if (!pipe) {
        return;
    }
    const auto judge = core_->relayJudge.lock();
    if (pipe != relayPipe_ || !judge) {
        pipe->refuse(open.serial, RelayPipe::Refusal::Silent);
        return;
    }
    const platform::FrameInfo document{
        webkit_web_view_get_page_id(view_.get()),
        open.sender.frameId,
        open.sender.isMainFrame,
        {open.sender.protocol, open.sender.host, static_cast<int>(open.sender.port)},
        open.document};
    platform::RelayVerdict verdict = platform::RelayRefusal::Silent;
    try {
        verdict = judge->judgeOpen(weak_from_this(), document, open.id, open.sender.protocols,
                                   std::make_shared<PipeSocket>(pipe, open.serial));
    } catch (...) {
        pipe->refuse(open.serial, RelayPipe::Refusal::Silent);
        throw;
    }
    if (auto* grant = std::get_if<platform::RelayGrant>(&verdict)) {
        pipe->accept(open.serial, std::move(grant->request), std::move(grant->hooks));
    } else {
        pipe->refuse(open.serial,
                     std::get<platform::RelayRefusal>(verdict) == platform::RelayRefusal::TellPage
                         ? RelayPipe::Refusal::TellPage
                         : RelayPipe::Refusal::Silent);
    }
}

void GtkWebView::endRelay() {
    mainThread_.check();
    if (relayPipe_) {
        std::exchange(relayPipe_, {})->shut();
    }
}

} // namespace vantel::gtk
