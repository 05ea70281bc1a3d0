/*
 * Runs WebSocket connections over libsoup, with one state object that follows a connection from
 * idle through connecting and open to ended. Two thin wrappers drive it: one hops to the home
 * thread from wherever it is called, the other must already be there. Sends wait in an outbox
 * until the handshake is done; incoming messages go to the direct events when set, otherwise to an
 * inbox matched with waiting receives. The state holds a reference to itself from the start of the
 * handshake until that fails, the connection closes or the session shuts down.
 */
#include "platform/gtk/net/websocket_task.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <cassert>
#include <deque>
#include <linux/tcp.h>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace vantel::gtk {

namespace {

using platform::Error;
using platform::ReceiveCompletion;
using platform::Request;
using platform::SendCompletion;
using platform::WebSocketMessage;

constexpr gushort goingAway = 1001;
constexpr gushort invalidPayload = 1007;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The subprotocols of a "Sec-WebSocket-Protocol" header value, which libsoup offers and checks
// the server's choice against.
std::vector<std::string> protocolList(std::string_view header) {
    std::vector<std::string> list;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            list.emplace_back(item);
        }
        // Moves past the comma, or ends the loop after the last item. For "chat, , v2" the items
        // are "chat", " " and " v2"; trimming leaves the second one empty, so the list is "chat"
        // and "v2".
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    }
    return list;
}

// One connection, from before resume() to its end. Phases only move forward and `Ended` is final,
// so a connection is never reopened. It must be owned by a shared_ptr, for shared_from_this(), and
// by one that deletes on the home thread, for the libsoup objects it holds.
class SocketState final : public SessionWork, public std::enable_shared_from_this<SocketState> {
public:
    // `maxIncoming_` is declared before `events_` and so is copied before `events` is moved from.
    // It is kept apart because cancel() and end() empty `events_`, while connected() may still
    // need the limit afterwards.
    SocketState(CorePtr core, Request request, DirectSocketEvents events = {})
        : core_(std::move(core)), request_(std::move(request)), maxIncoming_(events.maxIncoming),
          events_(std::move(events)) {}
    SocketState(const SocketState&) = delete;
    SocketState& operator=(const SocketState&) = delete;

    const CorePtr& core() const { return core_; }

    void resume() {
        checkHome();
        // A second resume, or one after a cancel, does nothing.
        if (phase_ != Phase::Idle) {
            return;
        }
        // A session that has shut down takes no new work: the task ends as cancelled, which also
        // fails the sends and receives already waiting.
        if (!core_->enlist(shared_from_this())) {
            end(cancelledError());
            return;
        }
        message_ =
            GObjectPtr<SoupMessage>::adopt(soup_message_new(SOUP_METHOD_GET, request_.url.text().c_str()));
        if (!message_) {
            // Not the address itself: its query carries the peer's token, and errors get logged.
            end(Error{"The WebSocket address is not valid."});
            return;
        }
        std::string origin;
        std::vector<std::string> protocols;
        SoupMessageHeaders* headers = soup_message_get_request_headers(message_.get());
        for (const auto& [name, value] : request_.headers) {
            // libsoup writes this header and the subprotocol one from the arguments of the connect
            // call, so both are kept out of the general headers. Header names are compared without
            // regard to case, as HTTP has it.
            if (equalsIgnoringCase(name, "Origin")) {
                origin = value;
            } else if (equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) {
                protocols = protocolList(value);
            } else {
                soup_message_headers_replace(headers, name.c_str(), value.c_str());
            }
        }
        phase_ = Phase::Connecting;
        // From here the state owns itself, so the raw `this` given to the signals later stays
        // valid without a wrapper. release() breaks the cycle.
        self_ = shared_from_this();
        cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
        armConnectTimer();
        // A null-terminated array of pointers into `protocols`, whose strings must stay untouched
        // until the connect call has returned.
        std::vector<char*> offered;
        for (std::string& protocol : protocols) {
            offered.push_back(protocol.data());
        }
        offered.push_back(nullptr);
        soup_session_websocket_connect_async(core_->session(), message_.get(),
                                             origin.empty() ? nullptr : origin.c_str(),
                                             protocols.empty() ? nullptr : offered.data(), G_PRIORITY_DEFAULT,
                                             cancellable_.get(), onConnected, box(shared_from_this()));
    }

    void abandon() override {
        checkHome();
        cancel(goingAway);
        // The session is ending: a close handshake still under way will not finish, and must
        // not keep the connection alive.
        release();
    }

    // Keeps one callback, a later call replacing an earlier one. connected() sends it to the
    // completion thread, unless `events_.opened` is set and is called instead; end() drops it
    // unheard when the connection never opens.
    void whenOpen(platform::OpenCompletion opened) {
        checkHome();
        opened_ = std::move(opened);
    }

    std::optional<WebSocketClose> peerClose() const {
        // onClosed() writes the value on the home thread while another thread may be asking here.
        const std::lock_guard lock(closeLock_);
        return peerClose_;
    }

    // Ends the task for its owner first and deals with the connection afterwards. Unread messages
    // are dropped, so waiting and later receives get the cancelled error instead of old data. A
    // task cancelled while idle has no connection to close, and one that has ended keeps its first
    // error.
    void cancel(gushort code, std::string reason = {}) {
        checkHome();
        if (phase_ == Phase::Ended) {
            return;
        }
        // end() overwrites the phase, but what is left to close depends on the one before it.
        const Phase was = phase_;
        inbox_.clear();
        // Whoever cancels knows: a direct owner hears nothing more.
        events_ = {};
        opened_ = {};
        end(cancelledError());
        if (was == Phase::Connecting) {
            // Kept because the handshake may have succeeded by the time the cancel takes effect;
            // connected() then closes the new connection with this code and reason.
            closeCode_ = code;
            closeReason_ = std::move(reason);
            g_cancellable_cancel(cancellable_.get());
        } else if (was == Phase::Open) {
            closeConnection(code, reason);
        }
    }

    // Checks text first, so that invalid text never reaches the outbox, then queues the message,
    // hands it to libsoup or fails it, by phase. Success means that libsoup took the message, not
    // that the peer has it.
    void send(WebSocketMessage message, SendCompletion completion) {
        checkHome();
        const bool text = message.kind == WebSocketMessage::Kind::Text;
        // U+0000 is valid text, which g_utf8_validate would refuse.
        if (text && !text::isValidUtf8(message.payload)) {
            Error invalid{"The message is not valid UTF-8 text."};
            if (events_.ended) {
                // Told from the loop, never from inside the send.
                auto events = std::exchange(events_, {});
                // cancel() empties `events_`, so the ended callback had to be taken out before
                // this call or the owner would not hear of the failure. During the handshake the
                // code is stored for connected() to use.
                cancel(invalidPayload);
                tellEnded(std::move(events.ended), std::move(invalid), std::nullopt);
                return;
            }
            reply(std::move(completion), std::move(invalid));
            return;
        }
        // Counted by payload alone: connected() resets the count and passes each message through
        // this method again, where the frame overhead is added.
        if (phase_ == Phase::Idle || phase_ == Phase::Connecting) {
            waiting_ += message.payload.size();
            outbox_.emplace_back(std::move(message), std::move(completion));
            return;
        }
        // The phase is not enough here: libsoup leaves its open state once a close frame has gone
        // either way, while the phase stays `Open` until the "closed" signal.
        if (phase_ == Phase::Open &&
            soup_websocket_connection_get_state(connection_.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
            // Must come before the payload is moved out below. A message of 200 bytes adds 208:
            // the payload, 6 bytes of header and mask, and 2 of extended length.
            handed_ += message.payload.size() + frameOverhead(message.payload.size());
            // The bytes keep the text they were moved from: no copy on the way out.
            GBytes* bytes = bytesHolding(std::move(message.payload));
            soup_websocket_connection_send_message(
                connection_.get(), text ? SOUP_WEBSOCKET_DATA_TEXT : SOUP_WEBSOCKET_DATA_BINARY, bytes);
            g_bytes_unref(bytes);
            reply(std::move(completion), std::nullopt);
            return;
        }
        // `ending_` is still empty when a closing handshake has begun but "closed" has not
        // arrived, hence the general error.
        reply(std::move(completion), ending_.value_or(Error{"The connection is closed."}));
    }

    // Each call asks for one message, and calls are served in the order they were made. One made
    // after the end still gets an answer, from what is left in the inbox or from the stored error.
    void receive(ReceiveCompletion completion) {
        checkHome();
        receivers_.push_back(std::move(completion));
        deliver();
    }

    // Bytes of the messages sent that the peer has not taken yet: waiting for the handshake,
    // queued in libsoup or in the system's socket buffer. libsoup does not say how much it holds,
    // so what was handed to it is set against what the peer's TCP has acknowledged since the
    // handshake.
    std::uint64_t unsent() const {
        checkHome();
        std::uint64_t pending = waiting_;
        if (phase_ == Phase::Open) {
            // With 208 bytes handed over and 150 acknowledged since the handshake, 58 are pending.
            // TLS records and control frames are acknowledged too but were not counted as handed
            // over, so the acknowledged number can be the larger one; the result then stays at
            // zero instead of wrapping round.
            const std::uint64_t acked = ackedBytes() - ackedAtOpen_;
            pending += handed_ > acked ? handed_ - acked : 0;
        }
        return pending;
    }

private:
    enum class Phase { Idle, Connecting, Open, Ended };

    // Everything but peerClose() runs on the core's home thread, as libsoup's callbacks do.
    void checkHome() const { assert(core_->home().isCurrent() && "called off the session's home thread"); }

    // A client frame's header and mask.
    static std::uint64_t frameOverhead(std::uint64_t size) {
        // Two bytes of header and four of mask, plus the extended length: 125 bytes cost 6, 126 to
        // 65535 cost 8, and 65536 or more cost 14.
        return 2 + 4 + (size < 126 ? 0 : size < 65536 ? 2 : 8);
    }

    std::uint64_t ackedBytes() const {
        if (fd_ < 0) {
            return 0;
        }
        tcp_info info{};
        socklen_t length = sizeof info;
        // A kernel with a shorter tcp_info fills in only part of it and says so in `length`, so
        // the field counts only when it lies wholly within what was written.
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
            return 0;
        }
        return info.tcpi_bytes_acked;
    }

    // The connection's TCP socket, under libsoup's own stream; -1 when there is none.
    static int socketOf(SoupWebsocketConnection* connection) {
        GIOStream* stream = soup_websocket_connection_get_io_stream(connection);
        if (stream == nullptr || !g_object_class_find_property(G_OBJECT_GET_CLASS(stream), "base-iostream")) {
            return -1;
        }
        GIOStream* base = nullptr;
        // g_object_get returns a new reference, hence the unref below. The descriptor is only
        // borrowed from the socket: it must not be closed here, nor used once the connection has
        // gone.
        g_object_get(stream, "base-iostream", &base, nullptr);
        int fd = -1;
        if (base != nullptr && G_IS_SOCKET_CONNECTION(base)) {
            fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(base)));
        }
        if (base != nullptr) {
            g_object_unref(base);
        }
        return fd;
    }

    // Sends the close frame unless one was sent already: libsoup answers the peer's close by
    // itself, and the connection stays open to our side until the peer lets go of the socket.
    void closeConnection(gushort code, const std::string& reason) {
        if (soup_websocket_connection_get_state(connection_.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
            return;
        }
        soup_websocket_connection_close(connection_.get(), code, reason.empty() ? nullptr : reason.c_str());
    }

    // The block carries its own callback, error and close and does not touch the state, which may
    // be gone when the block runs.
    void tellEnded(std::function<void(const Error&, const std::optional<WebSocketClose>&)> ended, Error error,
                   std::optional<WebSocketClose> close) {
        core_->later([ended = std::move(ended), error = std::move(error), close = std::move(close)] {
            ended(error, close);
        });
    }

    // Sends without a completion, as the direct socket makes them, post nothing to the completion
    // thread.
    void reply(SendCompletion completion, std::optional<Error> error) {
        if (!completion) {
            return;
        }
        core_->complete([done = std::move(completion), error = std::move(error)] {
            if (done) {
                done(error);
            }
        });
    }

    // Matches waiting receives with queued messages, then with the end of the connection.
    void deliver() {
        // The inbox comes before the end, so messages that arrived before a close are still handed
        // out. With two messages, then a close, three receives get the two messages and then the
        // error. `ending_` is copied, not moved, because later receives need it too.
        while (!receivers_.empty()) {
            std::variant<WebSocketMessage, Error> result;
            if (!inbox_.empty()) {
                result = std::move(inbox_.front());
                inbox_.pop_front();
            } else if (ending_) {
                result = *ending_;
            } else {
                return;
            }
            core_->complete([done = std::move(receivers_.front()), result = std::move(result)]() mutable {
                if (done) {
                    done(std::move(result));
                }
            });
            receivers_.pop_front();
        }
    }

    // The first end wins: when "closed" arrives after a cancel, the cancelled error stays.
    void end(Error error) {
        if (phase_ == Phase::Ended) {
            return;
        }
        phase_ = Phase::Ended;
        connectTimer_.disarm();
        ending_ = std::move(error);
        for (auto& [text, completion] : outbox_) {
            reply(std::move(completion), ending_);
        }
        outbox_.clear();
        opened_ = {};
        waiting_ = 0;
        // The number may be given to another file once the connection closes its socket.
        fd_ = -1;
        if (events_.ended) {
            // Once, from the loop, and the events are let go: they may hold their owner.
            auto events = std::exchange(events_, {});
            tellEnded(std::move(events.ended), *ending_, peerClose());
            return;
        }
        deliver();
    }

    // Lets go of the self-reference after the current callback has returned.
    void release() {
        // Dropping the reference here could delete the state inside one of its own methods. The
        // queued block has nothing to do but hold it, and the reference goes when the block is
        // deleted. A repeated call finds `self_` empty.
        if (self_) {
            core_->later([doomed = std::move(self_)] {});
        }
    }

    Error connectError(GError* error) const {
        // The timer and cancel() use the same cancellable, so only the timer's expired() flag
        // tells a timeout from a cancel.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return connectTimer_.expired() ? timedOutError() : cancelledError();
        }
        if (error != nullptr && error->domain == SOUP_WEBSOCKET_ERROR) {
            const auto status = soup_message_get_status(message_.get());
            // With no status there was no HTTP answer to quote, and status 101 is not a refusal,
            // so both fall through to libsoup's own message. A 403 gives "The server refused the
            // WebSocket connection (HTTP 403 Forbidden)."
            if (status != SOUP_STATUS_NONE && status != SOUP_STATUS_SWITCHING_PROTOCOLS) {
                const char* reason = soup_message_get_reason_phrase(message_.get());
                std::string text =
                    "The server refused the WebSocket connection (HTTP " + std::to_string(status);
                if (reason != nullptr && *reason != '\0') {
                    text += std::string(" ") + reason;
                }
                return Error{text + ")."};
            }
        }
        return Error{error != nullptr && error->message != nullptr ? error->message
                                                                   : "The WebSocket connection failed."};
    }

    static void onConnected(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the reference boxed by resume(), which keeps the state alive to the end of
        // this call.
        auto self = unbox<SocketState>(data);
        GErrorPtr error;
        auto connection = GObjectPtr<SoupWebsocketConnection>::adopt(
            soup_session_websocket_connect_finish(SOUP_SESSION(source), result, error.out()));
        try {
            self->connected(std::move(connection), error.get());
        } catch (...) {
            // Out of memory inside a GLib callback: drop the connection rather than unwind.
            logCaught("WebSocket: connection dropped");
            self->release();
        }
    }

    void connected(GObjectPtr<SoupWebsocketConnection> connection, GError* error) {
        checkHome();
        // Disarming leaves expired() as it was, so connectError() can still see that the timer
        // fired.
        connectTimer_.disarm();
        if (!connection) {
            end(connectError(error));
            release();
            return;
        }
        connection_ = std::move(connection);
        // libsoup's default of 128 KiB would end the connection (1009) on larger messages.
        soup_websocket_connection_set_max_incoming_payload_size(connection_.get(), maxIncoming_);
        // Connected even when the task was cancelled meanwhile, because onClosed() is what lets go
        // of the self-reference once the closing handshake is over.
        messageSignal_ = connectSignal(connection_.get(), "message", onMessage, this);
        errorSignal_ = connectSignal(connection_.get(), "error", onError, this);
        closedSignal_ = connectSignal(connection_.get(), "closed", onClosed, this);
        if (phase_ == Phase::Ended) {
            // Cancelled while the handshake was finishing.
            closeConnection(closeCode_, closeReason_);
            return;
        }
        // Must be set before the outbox is sent: while the phase is `Connecting`, send() would
        // only queue the messages again.
        phase_ = Phase::Open;
        const char* chosen = soup_websocket_connection_get_protocol(connection_.get());
        std::string protocol = chosen != nullptr ? chosen : "";
        if (events_.opened) {
            // Now, from the handshake's own callback: before the first message, which may be
            // read in the same turn of the loop.
            events_.opened(protocol);
        } else if (opened_) {
            // Queued before any message, so the owner hears "open" first.
            core_->complete(
                [done = std::exchange(opened_, {}), protocol = std::move(protocol)] { done(protocol); });
        }
        fd_ = socketOf(connection_.get());
        // What the peer's TCP has acknowledged so far belongs to the handshake, so unsent() counts
        // from here.
        ackedAtOpen_ = ackedBytes();
        waiting_ = 0;
        // Moved to a local list, so the loop does not walk a queue that send() can append to.
        auto waiting = std::move(outbox_);
        outbox_.clear();
        for (auto& [message, completion] : waiting) {
            send(std::move(message), std::move(completion));
        }
    }

    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<SocketState*>(data);
        self->checkHome();
        try {
            // Messages can still arrive between our close frame and the peer's answer; after the
            // end nobody is waiting for them.
            if (self->phase_ == Phase::Ended) {
                return;
            }
            if (self->events_.message) {
                self->events_.message(type == SOUP_WEBSOCKET_DATA_TEXT, message);
                return;
            }
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
            WebSocketMessage received;
            received.kind = type == SOUP_WEBSOCKET_DATA_TEXT ? WebSocketMessage::Kind::Text
                                                             : WebSocketMessage::Kind::Data;
            // The bytes belong to libsoup's buffer and are copied to outlast this call. An empty
            // message may come with a null pointer, which assign() must not be given.
            received.payload.assign(bytes != nullptr ? bytes : "", size);
            self->inbox_.push_back(std::move(received));
            self->deliver();
        } catch (...) {
            logCaught("WebSocket: a message was lost");
        }
    }

    // The "closed" signal carries no error, so the text is kept here for closeError() to use. The
    // first error stays, as later ones may only follow from it.
    static void onError(SoupWebsocketConnection*, GError* error, gpointer data) {
        auto* self = static_cast<SocketState*>(data);
        try {
            if (error != nullptr && error->message != nullptr && !self->lastError_) {
                self->lastError_ = error->message;
            }
        } catch (...) {
            logCaught("WebSocket: an error was not kept");
        }
    }

    static void onClosed(SoupWebsocketConnection* connection, gpointer data) {
        auto* self = static_cast<SocketState*>(data);
        self->checkHome();
        try {
            const gushort code = soup_websocket_connection_get_close_code(connection);
            // A zero code means that no close code was received. When an error was reported first,
            // no peer close is recorded and the error alone explains the end.
            if (code != 0 && !self->lastError_) {
                const char* reason = soup_websocket_connection_get_close_data(connection);
                const std::lock_guard lock(self->closeLock_);
                self->peerClose_ = WebSocketClose{code, reason != nullptr ? reason : ""};
            }
            // Comes after `peerClose_` is set, because end() passes that on to the ended callback.
            // After a cancel this changes nothing.
            self->end(self->closeError(connection));
        } catch (...) {
            logCaught("WebSocket: the close was not told");
        }
        // Outside the try block, so the self-reference goes even when telling the close failed.
        self->release();
    }

    // Prefers the kept error, then a lost connection when there is no close code, then the peer's
    // own words. Code 1001 with the reason "restart" gives "The server closed the connection (code
    // 1001): restart."
    Error closeError(SoupWebsocketConnection* connection) const {
        if (lastError_) {
            return Error{*lastError_};
        }
        const gushort code = soup_websocket_connection_get_close_code(connection);
        if (code == 0) {
            return Error{"The connection to the server was lost."};
        }
        std::string text = "The server closed the connection (code " + std::to_string(code) + ")";
        const char* reason = soup_websocket_connection_get_close_data(connection);
        if (reason != nullptr && *reason != '\0') {
            text += std::string(": ") + reason;
        }
        return Error{text + "."};
    }

    void armConnectTimer() {
        // A timeout of zero or less sets no limit on the handshake.
        if (request_.timeout.count() > 0) {
            connectTimer_.arm(core_->context(), request_.timeout);
        }
    }

    CorePtr core_;
    Request request_;
    std::uint64_t maxIncoming_;
    Phase phase_ = Phase::Idle;
    // A deliberate cycle while the connection is in use: without release() the state would never
    // be deleted.
    std::shared_ptr<SocketState> self_;
    GObjectPtr<SoupMessage> message_;
    GObjectPtr<GCancellable> cancellable_;
    // Armed only while connecting, when the pending handshake holds the state.
    Timeout connectTimer_{[this] { g_cancellable_cancel(cancellable_.get()); }};
    gushort closeCode_ = goingAway;
    std::string closeReason_;
    platform::OpenCompletion opened_;
    mutable std::mutex closeLock_;
    std::optional<WebSocketClose> peerClose_;
    // Declared before the signal connections, so those are disconnected first.
    GObjectPtr<SoupWebsocketConnection> connection_;
    SignalConnection messageSignal_;
    SignalConnection errorSignal_;
    SignalConnection closedSignal_;
    std::optional<std::string> lastError_;
    DirectSocketEvents events_;
    // Empty until end() runs, then the answer to receives and sends that come too late.
    std::optional<Error> ending_;
    // When deliver() returns, either this queue or `receivers_` is empty, so no receive waits
    // while a message is there.
    std::deque<WebSocketMessage> inbox_;
    std::deque<ReceiveCompletion> receivers_;
    std::deque<std::pair<WebSocketMessage, SendCompletion>> outbox_;
    // What unsent() counts: bytes waiting for the handshake, bytes handed to libsoup since, and
    // the TCP socket's acknowledged bytes at the handshake's end.
    std::uint64_t waiting_ = 0;
    std::uint64_t handed_ = 0;
    std::uint64_t ackedAtOpen_ = 0;
    int fd_ = -1;
};

// The wrapper for callers on other threads. Queued blocks hold a copy of `state_`, not `this`, so
// the task may be dropped before they run. peerClose() does not hop: it reads under the state's
// lock.
class SoupWebSocketTask final : public platform::WebSocketTask {
public:
    explicit SoupWebSocketTask(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}
    ~SoupWebSocketTask() override {
        try {
            // After an explicit cancel this one does nothing. Queueing allocates and may throw,
            // which must not leave a destructor.
            state_->core()->run([state = state_] { state->cancel(goingAway); });
        } catch (...) {
            logCaught("WebSocket: not cancelled");
        }
    }
    SoupWebSocketTask(const SoupWebSocketTask&) = delete;
    SoupWebSocketTask& operator=(const SoupWebSocketTask&) = delete;

    void resume() override {
        state_->core()->run([state = state_] { state->resume(); });
    }
    using platform::WebSocketTask::cancel;
    using platform::WebSocketTask::send;
    void whenOpen(platform::OpenCompletion opened) override {
        state_->core()->run(
            [state = state_, opened = std::move(opened)]() mutable { state->whenOpen(std::move(opened)); });
    }
    void cancel(std::uint16_t closeCode, std::string reason) override {
        state_->core()->run([state = state_, closeCode, reason = std::move(reason)]() mutable {
            state->cancel(closeCode, std::move(reason));
        });
    }
    void send(WebSocketMessage message, SendCompletion completion) override {
        state_->core()->run(
            [state = state_, message = std::move(message), completion = std::move(completion)]() mutable {
                state->send(std::move(message), std::move(completion));
            });
    }
    std::optional<WebSocketClose> peerClose() const override { return state_->peerClose(); }
    void receive(ReceiveCompletion completion) override {
        state_->core()->run([state = state_, completion = std::move(completion)]() mutable {
            state->receive(std::move(completion));
        });
    }

private:
    std::shared_ptr<SocketState> state_;
};

// The wrapper for an owner already on the home thread: calls go straight to the state, whose
// checks assert that thread. Sends report no result of their own; failures reach the owner through
// the ended event.
class SoupDirectWebSocket final : public DirectWebSocket {
public:
    explicit SoupDirectWebSocket(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}
    ~SoupDirectWebSocket() override { state_->cancel(goingAway); }
    SoupDirectWebSocket(const SoupDirectWebSocket&) = delete;
    SoupDirectWebSocket& operator=(const SoupDirectWebSocket&) = delete;

    void send(WebSocketMessage message) override { state_->send(std::move(message), nullptr); }
    void close(std::uint16_t code, const std::string& reason) override { state_->cancel(code, reason); }
    std::uint64_t unsent() const override { return state_->unsent(); }

private:
    std::shared_ptr<SocketState> state_;
};

} // namespace

std::unique_ptr<DirectWebSocket> openDirectWebSocket(const CorePtr& core, const Request& request,
                                                     DirectSocketEvents events) {
    auto state = core->bound(new SocketState(core, request, std::move(events)));
    // A start that fails, say on an invalid address, is told from a later turn of the loop, so the
    // caller already has the returned object by then.
    state->resume();
    return std::make_unique<SoupDirectWebSocket>(std::move(state));
}

// The task starts idle and connects only on resume(); sends and receives made before that are kept
// in order.
std::shared_ptr<platform::WebSocketTask> makeWebSocketTask(const CorePtr& core, const Request& request) {
    return std::make_shared<SoupWebSocketTask>(core->bound(new SocketState(core, request)));
}

} // namespace vantel::gtk
