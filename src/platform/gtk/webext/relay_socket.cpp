// The page's relay socket in the web process: asked for when the page is made, it carries the
// relay channel's requests to the UI process's relay thread as frames, and brings the answers,
// which are delivered into the document that opened their connection.

#include "platform/gtk/webext/channel_extension.hpp"
#include "platform/gtk/webext/script_support.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <map>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vantel::gtk::webext {

namespace {

// What the relay thread may send in one frame: the helper's largest message, decoded.
constexpr std::uint64_t maxAnswer = 256 * 1024 * 1024;
constexpr int readsPerWakeUp = 16;
// What the page may have waiting to be written to its socket.
constexpr std::uint64_t maxUnsent = 256 * 1024 * 1024;

const char* kindName(frames::Kind kind) {
    switch (kind) {
    case frames::Kind::Opened:
        return "open";
    case frames::Kind::Message:
        return "message";
    case frames::Kind::BinaryMessage:
        return "binary";
    default:
        return "close";
    }
}

} // namespace

ChannelExtension::Waiting::Waiting(messages::Sender from, bool isList, std::vector<messages::Request> items)
    : sender(std::move(from)), list(isList), requests(std::move(items)) {}

ChannelExtension::Waiting::Waiting(Waiting&& other) noexcept
    : sender(std::move(other.sender)), list(other.list), requests(std::exchange(other.requests, {})) {}

ChannelExtension::Waiting::~Waiting() {
    for (const messages::Request& request : requests) {
        if (request.data != nullptr) {
            g_bytes_unref(request.data);
        }
    }
}

ChannelExtension::PageRelay::PageRelay() : reader(maxAnswer) {}

ChannelExtension::PageRelay::~PageRelay() {
    stop();
}

void ChannelExtension::PageRelay::stop() {
    for (guint* source : {&readable, &writable}) {
        if (*source != 0) {
            g_source_remove(*source);
            *source = 0;
        }
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void ChannelExtension::onRelaySocket(GObject* page, GAsyncResult* result, gpointer data) {
    auto* relay = static_cast<PageRelay*>(data);
    GErrorPtr error;
    WebKitUserMessage* answer =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, error.out());
    try {
        relay->owner->relaySocketCame(*relay, answer);
    } catch (const std::exception& failure) {
        logLine(std::string("web extension: relay socket not taken: ") + failure.what());
    }
    if (answer != nullptr) {
        g_object_unref(answer);
    }
}

void ChannelExtension::relaySocketCame(PageRelay& relay, WebKitUserMessage* answer) {
    int fd = -1;
    if (answer != nullptr) {
        const auto decoded = messages::decodeRelaySocket(webkit_user_message_get_parameters(answer));
        GUnixFDList* list = webkit_user_message_get_fd_list(answer);
        if (decoded && decoded->given && list != nullptr && g_unix_fd_list_get_length(list) == 1) {
            fd = g_unix_fd_list_get(list, 0, nullptr);
        }
    }
    if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
        relay.fd = fd;
        relay.state = PageRelay::State::Socket;
        relay.readable = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       &ChannelExtension::onRelayReadable, &relay);
    } else {
        if (fd >= 0) {
            ::close(fd);
        }
        relay.state = PageRelay::State::Messages;
    }
    for (Waiting& posted : std::exchange(relay.waiting, {})) {
        this->relay(relay, std::move(posted));
    }
}

void ChannelExtension::relay(PageRelay& relay, Waiting&& posted) {
    if (relay.state == PageRelay::State::Asking) {
        relay.waiting.push_back(std::move(posted));
        return;
    }
    if (relay.state == PageRelay::State::Messages) {
        sendAsMessage(std::move(posted));
        return;
    }
    const messages::Sender& from = posted.sender;
    std::vector<std::pair<guint64, std::string>> closed;
    for (const messages::Request& request : posted.requests) {
        if (request.op == "open") {
            std::string protocols;
            if (request.data != nullptr) {
                gsize size = 0;
                const auto* offered = static_cast<const char*>(g_bytes_get_data(request.data, &size));
                protocols.assign(offered != nullptr ? offered : "", size);
            }
            const frames::Sender sender{
                from.frameId,  from.isMainFrame, static_cast<std::uint32_t>(from.port),
                from.protocol, from.host,        std::move(protocols)};
            GBytes* data = bytesHolding(frames::encode(sender));
            relay.outbox.add(frames::Kind::Open, from.documentId, request.id, data);
            g_bytes_unref(data);
        } else if ((request.op == "send" || request.op == "binary") && request.data != nullptr) {
            if (relay.outbox.queued() + g_bytes_get_size(request.data) > maxUnsent) {
                // The relay thread has not taken the page's earlier sends: this connection ends
                // rather than hold more, and the page hears so.
                logLine("web extension: relay connection " + request.id + " ended (too much not yet sent)");
                relay.outbox.add(frames::Kind::Close, from.documentId, request.id, nullptr);
                closed.push_back({from.documentId, request.id});
                continue;
            }
            relay.outbox.add(request.op == "send" ? frames::Kind::Send : frames::Kind::Binary,
                             from.documentId, request.id, request.data);
        } else if (request.op == "close") {
            // With the page's code and reason, when it gave them.
            relay.outbox.add(frames::Kind::Close, from.documentId, request.id, request.data);
        }
    }
    flushRelay(relay);
    if (!closed.empty()) {
        std::vector<frames::Frame> told;
        for (auto& [document, id] : closed) {
            told.push_back(frames::Frame{frames::Kind::Closed, document, std::move(id), {}, false});
        }
        deliverRelay(relay.pageId, told);
    }
}

void ChannelExtension::sendAsMessage(Waiting&& posted) {
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, posted.sender.pageId);
    if (page == nullptr) {
        return;
    }
    WebKitUserMessage* message = webkit_user_message_new(
        messages::requestsName,
        messages::encode(messages::Requests{posted.sender, posted.list, std::exchange(posted.requests, {})}));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void ChannelExtension::flushRelay(PageRelay& relay) {
    if (relay.fd < 0) {
        return;
    }
    const auto result = relay.outbox.write(relay.fd);
    if (result == frames::Outbox::Result::Blocked && relay.writable == 0) {
        relay.writable = g_unix_fd_add(relay.fd, G_IO_OUT, &ChannelExtension::onRelayWritable, &relay);
    } else if (result == frames::Outbox::Result::Done && relay.writable != 0) {
        g_source_remove(relay.writable);
        relay.writable = 0;
    }
}

gboolean ChannelExtension::onRelayWritable(gint, GIOCondition, gpointer data) {
    auto* relay = static_cast<PageRelay*>(data);
    const auto result = relay->outbox.write(relay->fd);
    if (result == frames::Outbox::Result::Blocked) {
        return G_SOURCE_CONTINUE;
    }
    relay->writable = 0;
    return G_SOURCE_REMOVE;
}

gboolean ChannelExtension::onRelayReadable(gint, GIOCondition, gpointer data) {
    auto* relay = static_cast<PageRelay*>(data);
    bool open = false;
    try {
        open = relay->owner->readRelay(*relay);
    } catch (const std::exception& error) {
        logLine(std::string("web extension: relay socket failed: ") + error.what());
    }
    if (open) {
        return G_SOURCE_CONTINUE;
    }
    // The UI process let the page's socket go: later requests go as messages.
    relay->readable = 0;
    relay->stop();
    relay->state = PageRelay::State::Messages;
    return G_SOURCE_REMOVE;
}

bool ChannelExtension::readRelay(PageRelay& relay) {
    std::vector<frames::Frame> batch;
    bool open = true;
    for (int i = 0; i < readsPerWakeUp && open; ++i) {
        const std::span<char> space = relay.reader.space();
        const ssize_t count = ::recv(relay.fd, space.data(), space.size(), MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            open = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        if (count == 0 || !relay.reader.filled(static_cast<std::size_t>(count), [&](frames::Frame&& frame) {
                batch.push_back(std::move(frame));
            })) {
            open = false;
        }
    }
    deliverRelay(relay.pageId, batch);
    return open;
}

void ChannelExtension::deliverRelay(guint64 pageId, std::vector<frames::Frame>& batch) {
    for (std::size_t first = 0; first < batch.size();) {
        const guint64 document = batch[first].document;
        std::size_t end = first;
        while (end < batch.size() && batch[end].document == document) {
            ++end;
        }
        // Answers go only into the document that opened the connection, while its frame shows it.
        FrameRecord* record = nullptr;
        for (auto& [frameId, candidate] : frames_) {
            if (candidate->documentId == document && candidate->pageId == pageId) {
                record = candidate.get();
                break;
            }
        }
        const auto frame =
            record != nullptr
                ? GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&record->frame)))
                : GObjectPtr<WebKitFrame>{};
        if (frame) {
            const auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame.get()));
            const auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
            const auto function = GObjectPtr<JSCValue>::adopt(
                jsc_value_object_get_property(global.get(), relayFunction_.c_str()));
            if (!function || !jsc_value_is_function(function.get())) {
                jsc_context_clear_exception(context.get());
            } else {
                // Kinds and ids repeat along a batch: their values are made once.
                std::map<frames::Kind, GObjectPtr<JSCValue>> kinds;
                GObjectPtr<JSCValue> id;
                const std::string* idText = nullptr;
                for (std::size_t i = first; i < end && record->documentId == document; ++i) {
                    frames::Frame& answer = batch[i];
                    if (idText == nullptr || *idText != answer.id) {
                        id = GObjectPtr<JSCValue>::adopt(
                            jsc_value_new_string(context.get(), answer.id.c_str()));
                        idText = &answer.id;
                    }
                    auto& kind = kinds[answer.kind];
                    if (!kind) {
                        kind = GObjectPtr<JSCValue>::adopt(
                            jsc_value_new_string(context.get(), kindName(answer.kind)));
                    }
                    GObjectPtr<JSCValue> value;
                    if (answer.kind == frames::Kind::BinaryMessage) {
                        // Copied into memory of the engine's own: an ArrayBuffer over memory from
                        // outside its heap aborts the web process.
                        const auto array = GObjectPtr<JSCValue>::adopt(jsc_value_new_typed_array(
                            context.get(), JSC_TYPED_ARRAY_UINT8, answer.data.size()));
                        gsize length = 0;
                        void* into = jsc_value_typed_array_get_data(array.get(), &length);
                        if (into != nullptr && length == answer.data.size()) {
                            std::memcpy(into, answer.data.data(), length);
                        }
                        value = GObjectPtr<JSCValue>::adopt(jsc_value_typed_array_get_buffer(array.get()));
                    } else {
                        GBytes* data = g_bytes_new_static(answer.data.data(), answer.data.size());
                        value =
                            GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), data));
                        g_bytes_unref(data);
                    }
                    JSCValue* arguments[] = {id.get(), kind.get(), value.get()};
                    const auto result =
                        GObjectPtr<JSCValue>::adopt(jsc_value_function_callv(function.get(), 3, arguments));
                    clearException(context.get(), "relay call");
                    answer.data = {};
                }
            }
        }
        first = end;
    }
}

} // namespace vantel::gtk::webext
