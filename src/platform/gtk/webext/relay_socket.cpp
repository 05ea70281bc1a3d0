// The page's relay socket in the web process: asked for when the page is made, it carries the
// relay channel's requests to the UI process's relay thread as frames, and brings the answers,
// which are delivered into the document that opened their connection.

#include "platform/gtk/webext/channel_extension.hpp"
#include "platform/gtk/webext/script_support.hpp"
#include "relay/core/limits.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <map>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vantel::gtk::webext {

namespace {

const relay::Limits limits;
// What the relay thread may send in one frame: the helper's largest message, decoded.
constexpr std::uint64_t maxAnswer = 4 * relay::Limits{}.maxMessage;
constexpr int readsPerWakeUp = 16;
// What the page's handlers send while answers are delivered waits for the delivery's end up to
// this much: beyond it, a burst is written as it is made, so the relay thread starts on it.
constexpr std::uint64_t deferAtMost = 64 * 1024;
// Texts from this size on reach the page as their bytes: made into a string by the page's
// TextDecoder, they are read once, straight into the engine's memory.
constexpr std::size_t largeText = 64 * 1024;

// The answers' kinds, numbered for a small table.
std::size_t kindIndex(frames::Kind kind) {
    switch (kind) {
    case frames::Kind::Accepted:
        return 0;
    case frames::Kind::Message:
        return 1;
    case frames::Kind::BinaryMessage:
        return 2;
    case frames::Kind::Sent:
        return 3;
    default:
        return 4;
    }
}

const char* kindName(frames::Kind kind) {
    switch (kind) {
    case frames::Kind::Accepted:
        return "open";
    case frames::Kind::Message:
        return "message";
    case frames::Kind::BinaryMessage:
        return "binary";
    case frames::Kind::Sent:
        return "sent";
    default:
        return "close";
    }
}

// A text as a string of the page; `scratch` is reused for the terminated copy the engine
// takes. Texts with U+0000 in them go through UTF-16.
JSValueRef textValue(JSContextRef context, std::string_view text, std::string& scratch) {
    if (text.find('\0') == std::string_view::npos) {
        scratch.assign(text);
        const ScriptString string(scratch.c_str());
        return JSValueMakeString(context, string.get());
    }
    // GLib's converters end at U+0000, so the text is decoded here.
    std::u16string units;
    units.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\0') {
            units.push_back(u'\0');
            ++at;
            continue;
        }
        const gunichar next =
            g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
        if (next == static_cast<gunichar>(-1) || next == static_cast<gunichar>(-2)) {
            // A byte that begins no character: the relay thread lets none through.
            units.push_back(u'\uFFFD');
            ++at;
            continue;
        }
        if (next >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((next - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((next - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(next));
        }
        at = static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - text.data());
    }
    const ScriptString string = ScriptString::adopt(
        JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size()));
    return JSValueMakeString(context, string.get());
}

// The data of an answer as the page's relay takes it: the text of a message (as its UTF-8
// bytes in a Uint8Array when it was placed, which the page decodes) or of the chosen
// subprotocol, the bytes of a binary message as an ArrayBuffer, and for an end the helper's
// close as "4321 bye" (empty when the connection failed).
JSValueRef relayValue(JSContextRef context, const frames::Frame& answer, JSValueRef placed,
                      std::string& scratch) {
    JSValueRef exception = nullptr;
    if (placed != nullptr) {
        return answer.kind == frames::Kind::BinaryMessage
                   ? JSObjectGetTypedArrayBuffer(context, JSValueToObject(context, placed, nullptr),
                                                 &exception)
                   : placed;
    }
    if (answer.kind == frames::Kind::BinaryMessage) {
        // Copied into memory of the engine's own: an ArrayBuffer over memory from outside its
        // heap aborts the web process.
        const JSObjectRef array =
            JSObjectMakeTypedArray(context, kJSTypedArrayTypeUint8Array, answer.data.size(), &exception);
        if (array == nullptr) {
            return JSValueMakeNull(context);
        }
        if (!answer.data.empty()) {
            if (void* into = JSObjectGetTypedArrayBytesPtr(context, array, &exception)) {
                std::memcpy(into, answer.data.data(), answer.data.size());
            }
        }
        return JSObjectGetTypedArrayBuffer(context, array, &exception);
    }
    if (answer.kind == frames::Kind::Ended) {
        std::string text;
        if (const auto ended = frames::decodeEnded(answer.data)) {
            text = std::to_string(ended->code) + (ended->reason.empty() ? "" : " " + ended->reason);
        }
        return textValue(context, text, scratch);
    }
    return textValue(context, answer.data, scratch);
}

// A request's data for the message path: a copy of its own, so that no array of the page is
// held beyond this call, and for a send, text as the UI process takes it: the bytes a page posts
// itself may be anything, so what is not UTF-8 becomes U+FFFD, as the relay thread would refuse it.
GBytes* messageData(const std::string& op, GBytes* data) {
    gsize size = 0;
    const auto* at = static_cast<const char*>(g_bytes_get_data(data, &size));
    if (op != "send") {
        return g_bytes_new(at, size);
    }
    std::string text;
    text.reserve(size);
    while (size > 0) {
        const gchar* end = nullptr;
        if (g_utf8_validate_len(at, size, &end)) {
            text.append(at, size);
            break;
        }
        // U+0000 is text too.
        const auto good = static_cast<std::size_t>(end - at);
        text.append(at, good);
        text.append(at[good] == '\0' ? std::string_view("\0", 1) : std::string_view("\xef\xbf\xbd"));
        at += good + 1;
        size -= good + 1;
    }
    return g_bytes_new(text.data(), text.size());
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

void ChannelExtension::PageRelay::forget(std::uint64_t number) {
    const auto found = open.find(number);
    if (found == open.end()) {
        return;
    }
    const auto name = current.find({found->second.document, found->second.id});
    if (name != current.end() && name->second == number) {
        current.erase(name);
    }
    open.erase(found);
}

void ChannelExtension::onRelaySocket(GObject* page, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<PageRef> ref(static_cast<PageRef*>(data));
    GErrorPtr error;
    WebKitUserMessage* answer =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, error.out());
    try {
        const auto relay = ref->owner->relays_.find(ref->pageId);
        if (relay != ref->owner->relays_.end()) {
            ref->owner->relaySocketCame(*relay->second, answer);
        } else if (answer != nullptr) {
            // The page went meanwhile: its socket is nobody's.
            if (GUnixFDList* list = webkit_user_message_get_fd_list(answer);
                list != nullptr && g_unix_fd_list_get_length(list) == 1) {
                const int fd = g_unix_fd_list_get(list, 0, nullptr);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
    } catch (const std::exception& failure) {
        logLine(std::string("web extension: relay socket not taken: ") + failure.what());
    }
    if (answer != nullptr) {
        g_object_unref(answer);
    }
}

void ChannelExtension::onPageGone(gpointer data, GObject*) {
    // Freed from the loop: the page may go while one of its relay's own callbacks runs.
    g_idle_add(
        +[](gpointer ref) -> gboolean {
            const std::unique_ptr<PageRef> gone(static_cast<PageRef*>(ref));
            gone->owner->relays_.erase(gone->pageId);
            return G_SOURCE_REMOVE;
        },
        data);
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
    mainThread_.check();
    if (relay.state == PageRelay::State::Asking) {
        relay.waiting.push_back(std::move(posted));
        return;
    }
    if (relay.state == PageRelay::State::Messages) {
        sendAsMessage(std::move(posted));
        return;
    }
    const messages::Sender& from = posted.sender;
    std::vector<Answer> closed;
    for (const messages::Request& request : posted.requests) {
        const std::pair<guint64, std::string> name{from.documentId, request.id};
        if (request.op == "open") {
            // With the subprotocols the page offers, for the application to judge.
            std::string protocols;
            if (request.data != nullptr) {
                gsize size = 0;
                const auto* offered = static_cast<const char*>(g_bytes_get_data(request.data, &size));
                protocols.assign(offered != nullptr ? offered : "", size);
            }
            const frames::Sender sender{
                from.frameId,  from.isMainFrame, static_cast<std::uint32_t>(from.port),
                from.protocol, from.host,        std::move(protocols)};
            const std::uint64_t number = relay.nextConnection++;
            // A second open of an id replaces the first here too: nothing of the earlier
            // connection reaches the page any more.
            if (const auto earlier = relay.current.find(name); earlier != relay.current.end()) {
                relay.forget(earlier->second);
            }
            relay.open[number] = Relayed{from.documentId, request.id};
            relay.current[name] = number;
            relay.outbox.add(frames::Kind::Open, from.documentId, number, request.id, frames::encode(sender));
            continue;
        }
        const auto found = relay.current.find(name);
        if (found == relay.current.end()) {
            // No connection of this document has the id: dropped, as the relay would.
            continue;
        }
        const std::uint64_t number = found->second;
        if ((request.op == "send" || request.op == "binary") && request.data != nullptr) {
            if (relay.outbox.queuedFor(number) + g_bytes_get_size(request.data) > limits.maxQueued) {
                // The relay thread has not taken this connection's earlier sends: it ends rather
                // than hold more, and the page hears so.
                logLine("web extension: relay connection " + request.id + " ended (more than " +
                        relay::sizeText(limits.maxQueued) + " not yet sent)");
                relay.outbox.add(frames::Kind::Close, from.documentId, number, request.id,
                                 std::string_view());
                relay.forget(number);
                closed.push_back(Answer::end(from.documentId, number, request.id));
                continue;
            }
            relay.outbox.add(request.op == "send" ? frames::Kind::Send : frames::Kind::Binary,
                             from.documentId, number, request.id, request.data);
        } else if (request.op == "close") {
            // With the page's code and reason, when it gave them.
            if (request.data != nullptr) {
                relay.outbox.add(frames::Kind::Close, from.documentId, number, request.id, request.data);
            } else {
                relay.outbox.add(frames::Kind::Close, from.documentId, number, request.id,
                                 std::string_view());
            }
            relay.forget(number);
        }
    }
    if (relay.delivering && relay.outbox.queued() < deferAtMost) {
        relay.flushOwed = true;
    } else {
        flushRelay(relay);
    }
    if (!closed.empty()) {
        // Told here, after their requests: they are no longer the page's, so they are put back
        // in reach of the delivery for this once.
        for (const Answer& end : closed) {
            relay.open[end.frame.connection] = Relayed{end.frame.document, end.frame.id};
        }
        deliverRelay(relay, closed);
    }
}

void ChannelExtension::sendAsMessage(Waiting&& posted) {
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, posted.sender.pageId);
    if (page == nullptr) {
        return;
    }
    for (messages::Request& request : posted.requests) {
        if (request.data != nullptr) {
            GBytes* held = std::exchange(request.data, messageData(request.op, request.data));
            g_bytes_unref(held);
        }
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
    relay->readable = 0;
    try {
        relay->owner->hangUpRelay(*relay);
    } catch (const std::exception& error) {
        logLine(std::string("web extension: relay connections not closed: ") + error.what());
    }
    return G_SOURCE_REMOVE;
}

void ChannelExtension::hangUpRelay(PageRelay& relay) {
    mainThread_.check();
    relay.stop();
    // Later requests go as messages.
    relay.state = PageRelay::State::Messages;
    std::vector<Answer> ended;
    for (const auto& [number, connection] : relay.open) {
        ended.push_back(Answer::end(connection.document, number, connection.id));
    }
    deliverRelay(relay, ended);
    relay.open.clear();
    relay.current.clear();
}

bool ChannelExtension::readRelay(PageRelay& relay) {
    mainThread_.check();
    std::vector<Answer> batch;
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
                const bool placed = frame.placed;
                batch.push_back(
                    {std::move(frame), placed ? std::exchange(relay.placing, HeldValue{}) : HeldValue{}});
            })) {
            open = false;
        }
    }
    deliverRelay(relay, batch);
    return open;
}

GObjectPtr<WebKitFrame> ChannelExtension::documentFrame(guint64 pageId, guint64 document,
                                                        FrameRecord** found) {
    for (auto& [frameId, candidate] : frames_) {
        if (candidate->documentId == document && candidate->pageId == pageId) {
            if (found != nullptr) {
                *found = candidate.get();
            }
            return GObjectPtr<WebKitFrame>::adopt(
                static_cast<WebKitFrame*>(g_weak_ref_get(&candidate->frame)));
        }
    }
    return {};
}

std::span<char> ChannelExtension::placeAnswer(PageRelay& relay, const frames::Frame& head, std::size_t size) {
    relay.placing.reset();
    const bool wanted =
        head.kind == frames::Kind::BinaryMessage || (head.kind == frames::Kind::Message && size >= largeText);
    const auto found = relay.open.find(head.connection);
    if (!wanted || found == relay.open.end() || found->second.document != head.document ||
        found->second.id != head.id) {
        return {};
    }
    // Made in the opening document's own context, so that the page's binary messages are its
    // own ArrayBuffers.
    const auto frame = documentFrame(relay.pageId, head.document);
    if (!frame) {
        return {};
    }
    const JSGlobalContextRef context = pageContext(frame.get());
    JSValueRef exception = nullptr;
    const JSObjectRef array = JSObjectMakeTypedArray(context, kJSTypedArrayTypeUint8Array, size, &exception);
    // Getting the data pins the array's buffer: it stays where it is until the array is gone.
    void* data = array != nullptr ? JSObjectGetTypedArrayBytesPtr(context, array, &exception) : nullptr;
    if (data == nullptr || exception != nullptr ||
        JSObjectGetTypedArrayByteLength(context, array, &exception) != size) {
        logException(context, exception, "relay answer");
        return {};
    }
    relay.placing = HeldValue(context, array);
    return {static_cast<char*>(data), size};
}

void ChannelExtension::deliverRelay(PageRelay& relay, std::vector<Answer>& batch) {
    // The outermost delivery writes what its handlers sent, once, however it ends.
    struct Delivering {
        Delivering(ChannelExtension& extension, PageRelay& page)
            : owner(extension), relay(page), outermost(!std::exchange(page.delivering, true)) {}
        ChannelExtension& owner;
        PageRelay& relay;
        const bool outermost;
        Delivering(const Delivering&) = delete;
        Delivering& operator=(const Delivering&) = delete;
        ~Delivering() {
            if (outermost) {
                relay.delivering = false;
                if (std::exchange(relay.flushOwed, false)) {
                    owner.flushRelay(relay);
                }
            }
        }
    } delivering{*this, relay};
    // Only answers of connections the page still has, each to the document that opened it.
    std::erase_if(batch, [&](const Answer& each) {
        const frames::Frame& frame = each.frame;
        const auto found = relay.open.find(frame.connection);
        const bool answer = frame.kind == frames::Kind::Accepted || frame.kind == frames::Kind::Message ||
                            frame.kind == frames::Kind::BinaryMessage || frame.kind == frames::Kind::Sent ||
                            frame.kind == frames::Kind::Ended;
        return !answer || found == relay.open.end() || found->second.document != frame.document ||
               found->second.id != frame.id;
    });
    for (const Answer& each : batch) {
        if (each.frame.kind == frames::Kind::Ended) {
            relay.forget(each.frame.connection);
        }
    }
    const guint64 pageId = relay.pageId;
    for (std::size_t first = 0; first < batch.size();) {
        const guint64 document = batch[first].frame.document;
        std::size_t end = first;
        while (end < batch.size() && batch[end].frame.document == document) {
            ++end;
        }
        // Answers go only into the document that opened the connection, while its frame shows it.
        FrameRecord* record = nullptr;
        const auto frame = documentFrame(pageId, document, &record);
        if (frame) {
            const JSGlobalContextRef context = pageContext(frame.get());
            JSValueRef exception = nullptr;
            const JSValueRef found = JSObjectGetProperty(context, JSContextGetGlobalObject(context),
                                                         relayFunctionName_.get(), &exception);
            const JSObjectRef function = exception == nullptr && JSValueIsObject(context, found)
                                             ? JSValueToObject(context, found, nullptr)
                                             : nullptr;
            if (function != nullptr && JSObjectIsFunction(context, function)) {
                // Kinds and ids repeat along a batch: their values are made once. They stay on
                // the stack, where the collector sees them.
                std::array<JSValueRef, 5> kinds{};
                JSValueRef id = nullptr;
                const std::string* idText = nullptr;
                std::string scratch;
                for (std::size_t i = first; i < end && record->documentId == document; ++i) {
                    frames::Frame& answer = batch[i].frame;
                    if (idText == nullptr || *idText != answer.id) {
                        const ScriptString text(answer.id.c_str());
                        id = JSValueMakeString(context, text.get());
                        idText = &answer.id;
                    }
                    JSValueRef& kind = kinds[kindIndex(answer.kind)];
                    if (kind == nullptr) {
                        const ScriptString text(kindName(answer.kind));
                        kind = JSValueMakeString(context, text.get());
                    }
                    const JSValueRef arguments[] = {
                        id, kind, relayValue(context, answer, batch[i].bytes.get(), scratch)};
                    exception = nullptr;
                    JSObjectCallAsFunction(context, function, nullptr, 3, arguments, &exception);
                    logException(context, exception, "relay call");
                    answer.data = {};
                    batch[i].bytes.reset();
                }
            }
        }
        first = end;
    }
}

} // namespace vantel::gtk::webext
