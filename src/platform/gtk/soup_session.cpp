#include "platform/gtk/soup_session.hpp"

#include "platform/gtk/glib_ptr.hpp"

#include <libsoup/soup.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vantel::gtk {

namespace {

using platform::DataCompletion;
using platform::DownloadCompletion;
using platform::Error;
using platform::ReceiveCompletion;
using platform::Request;
using platform::Response;
using platform::SendCompletion;
using platform::WebSocketMessage;

constexpr gsize readSize = 64 * 1024;
constexpr guint stallSeconds = 60;
// libsoup's default of 128 KiB ends the connection (1009) on larger messages from the helper.
constexpr guint64 maxIncomingPayload = 64 * 1024 * 1024;
constexpr gushort goingAway = 1001;

Error cancelledError() { return Error{"The request was cancelled.", Error::Kind::Cancelled}; }
Error timedOutError() { return Error{"The request timed out."}; }

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Runs blocks one at a time, in order, on a thread of its own. The thread drains what was
// posted before the queue went away.
class SerialQueue {
public:
    SerialQueue() : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_] { run(*state); });
    }
    ~SerialQueue() {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->changed.notify_all();
        // The last owner may be a block running on the thread itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> block) {
        {
            std::lock_guard lock(state_->mutex);
            state_->blocks.push_back(std::move(block));
        }
        state_->changed.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> blocks;
        bool stopping = false;
    };

    static void run(State& state) {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock lock(state.mutex);
                state.changed.wait(lock, [&] { return !state.blocks.empty() || state.stopping; });
                if (state.blocks.empty()) {
                    return;
                }
                block = std::move(state.blocks.front());
                state.blocks.pop_front();
            }
            try {
                block();
            } catch (...) {
                // A throwing completion must not take the session's thread down with it.
            }
            // Destroyed here, outside the lock: it may hold the last reference to a task.
            block = nullptr;
        }
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

gboolean runBlock(gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        // Nothing may unwind through the main loop.
    }
    return G_SOURCE_REMOVE;
}

void deleteBlock(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Queues `block` on `context`, behind everything queued there before.
void queueOn(GMainContext* context, std::function<void()> block) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runBlock, new std::function<void()>(std::move(block)), deleteBlock);
    g_source_attach(source, context);
    g_source_unref(source);
}

// What every task shares: the SoupSession, the context that drives it and the completion thread.
class SessionCore {
public:
    SessionCore()
        : home_(std::this_thread::get_id()), context_(g_main_context_ref_thread_default()),
          session_(GObjectPtr<SoupSession>::adopt(soup_session_new())) {}
    ~SessionCore() { g_main_context_unref(context_); }
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    SoupSession* session() const { return session_.get(); }
    GMainContext* context() const { return context_; }
    bool onHome() const { return std::this_thread::get_id() == home_; }

    // Runs `block` now on the session's thread; from any other thread, queues it there.
    void run(std::function<void()> block) {
        if (onHome()) {
            block();
        } else {
            queueOn(context_, std::move(block));
        }
    }
    void later(std::function<void()> block) { queueOn(context_, std::move(block)); }

    void complete(std::function<void()> block) { completions_.post(std::move(block)); }

    // An object holding GObjects is deleted on the session's thread, wherever its last
    // reference goes.
    template <typename T> std::shared_ptr<T> bound(T* object) const { return bind(context_, home_, object); }

    template <typename T>
    static std::shared_ptr<T> bind(GMainContext* context, std::thread::id home, T* object) {
        g_main_context_ref(context);
        return std::shared_ptr<T>(object, [context, home](T* doomed) {
            if (std::this_thread::get_id() == home) {
                delete doomed;
            } else {
                queueOn(context, [doomed] { delete doomed; });
            }
            g_main_context_unref(context);
        });
    }

private:
    std::thread::id home_;
    GMainContext* context_;
    GObjectPtr<SoupSession> session_;
    SerialQueue completions_;
};

using CorePtr = std::shared_ptr<SessionCore>;

// A shared_ptr carried through a GLib callback's user data.
template <typename T> gpointer box(std::shared_ptr<T> object) { return new std::shared_ptr<T>(std::move(object)); }
template <typename T> std::shared_ptr<T> unbox(gpointer data) {
    std::unique_ptr<std::shared_ptr<T>> holder(static_cast<std::shared_ptr<T>*>(data));
    return std::move(*holder);
}

// ------------------------------------------------------------------------------------------
// Data and download tasks

enum class Sink { Memory, File };

class HttpTask : public std::enable_shared_from_this<HttpTask> {
public:
    HttpTask(CorePtr core, std::string url, DataCompletion completion)
        : core_(std::move(core)), url_(std::move(url)), sink_(Sink::Memory), dataDone_(std::move(completion)) {}
    HttpTask(CorePtr core, std::string url, std::filesystem::path folder, DownloadCompletion completion)
        : core_(std::move(core)), url_(std::move(url)), sink_(Sink::File), folder_(std::move(folder)),
          downloadDone_(std::move(completion)) {}
    ~HttpTask() {
        disarmStallTimer();
        discardFile();
    }
    HttpTask(const HttpTask&) = delete;
    HttpTask& operator=(const HttpTask&) = delete;

    const CorePtr& core() const { return core_; }

    void start() {
        if (started_ || finished_) {
            return;
        }
        started_ = true;
        message_ = GObjectPtr<SoupMessage>::adopt(soup_message_new(SOUP_METHOD_GET, url_.c_str()));
        if (!message_) {
            finish(Error{"The address " + url_ + " is not valid."});
            return;
        }
        if (sink_ == Sink::File) {
            if (auto error = openFile()) {
                finish(*error);
                return;
            }
        }
        cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
        armStallTimer();
        soup_session_send_async(core_->session(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(), onSent,
                                box(shared_from_this()));
    }

    void cancel() {
        if (finished_) {
            return;
        }
        finish(cancelledError());
        if (cancellable_) {
            g_cancellable_cancel(cancellable_.get());
        }
    }

private:
    std::optional<Error> openFile() {
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        std::string pattern = (folder_ / "download-XXXXXX.tmp").string();
        fd_ = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd_ < 0) {
            return Error{"The download couldn't be saved in " + folder_.string() + ": " + errorText(errno) + "."};
        }
        filePath_ = pattern;
        return std::nullopt;
    }

    std::optional<Error> writeChunk(const char* data, gsize size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                return Error{"The download couldn't be saved: " + errorText(errno) + "."};
            }
            data += written;
            size -= static_cast<gsize>(written);
        }
        return std::nullopt;
    }

    void discardFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!filePath_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(filePath_, ignored);
            filePath_.clear();
        }
    }

    static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
        auto self = unbox<HttpTask>(data);
        GErrorPtr error;
        auto* stream = soup_session_send_finish(SOUP_SESSION(source), result, error.out());
        auto body = GObjectPtr<GInputStream>::adopt(stream);
        try {
            if (self->finished_) {
                return;
            }
            if (!body) {
                self->fail(error.get());
                return;
            }
            self->body_ = std::move(body);
            self->readNext();
        } catch (...) {
            self->finishQuietly();
        }
    }

    void readNext() {
        armStallTimer();
        g_input_stream_read_bytes_async(body_.get(), readSize, G_PRIORITY_DEFAULT, cancellable_.get(), onRead,
                                        box(shared_from_this()));
    }

    static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
        auto self = unbox<HttpTask>(data);
        GErrorPtr error;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
        try {
            self->received(bytes, error.get());
        } catch (...) {
            self->finishQuietly();
        }
        if (bytes != nullptr) {
            g_bytes_unref(bytes);
        }
    }

    void received(GBytes* bytes, GError* error) {
        if (finished_) {
            return;
        }
        if (bytes == nullptr) {
            fail(error);
            return;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size == 0) {
            succeed();
            return;
        }
        if (sink_ == Sink::Memory) {
            body_bytes_.append(data, size);
        } else if (auto failure = writeChunk(data, size)) {
            finish(*failure);
            return;
        }
        readNext();
    }

    std::optional<Response> response() const {
        const auto status = message_ ? soup_message_get_status(message_.get()) : SOUP_STATUS_NONE;
        if (status == SOUP_STATUS_NONE) {
            return std::nullopt;
        }
        return Response{static_cast<int>(status)};
    }

    void fail(GError* error) {
        if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            finish(timedOut_ ? timedOutError() : cancelledError());
            return;
        }
        finish(Error{error != nullptr && error->message != nullptr ? error->message : "The request failed."});
    }

    void succeed() {
        if (sink_ == Sink::File) {
            const int fd = std::exchange(fd_, -1);
            if (::close(fd) != 0) {
                fd_ = -1;
                finish(Error{"The download couldn't be saved: " + errorText(errno) + "."});
                return;
            }
        }
        finished_ = true;
        disarmStallTimer();
        body_.reset();
        const auto response = this->response();
        if (sink_ == Sink::Memory) {
            core_->complete([done = std::move(dataDone_), body = std::move(body_bytes_), response]() mutable {
                if (done) {
                    done(std::move(body), response, std::nullopt);
                }
            });
            return;
        }
        // From here the file belongs to the completion; whatever it leaves behind is removed.
        core_->complete([done = std::move(downloadDone_), path = std::exchange(filePath_, {}), response] {
            try {
                if (done) {
                    done(path, response, std::nullopt);
                }
            } catch (...) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
                throw;
            }
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        });
    }

    void finish(Error error) {
        finished_ = true;
        disarmStallTimer();
        body_.reset();
        discardFile();
        const auto response = this->response();
        if (sink_ == Sink::Memory) {
            core_->complete([done = std::move(dataDone_), response, error = std::move(error)] {
                if (done) {
                    done(std::nullopt, response, error);
                }
            });
        } else {
            core_->complete([done = std::move(downloadDone_), response, error = std::move(error)] {
                if (done) {
                    done(std::nullopt, response, error);
                }
            });
        }
    }

    // Last resort when memory runs out inside a GLib callback: end without a completion rather
    // than unwind through C code.
    void finishQuietly() noexcept {
        finished_ = true;
        disarmStallTimer();
        body_.reset();
        discardFile();
    }

    void armStallTimer() {
        disarmStallTimer();
        stallTimer_ = g_timeout_source_new_seconds(stallSeconds);
        g_source_set_callback(stallTimer_, onStall, this, nullptr);
        g_source_attach(stallTimer_, core_->context());
    }

    void disarmStallTimer() {
        if (stallTimer_ != nullptr) {
            g_source_destroy(stallTimer_);
            g_source_unref(std::exchange(stallTimer_, nullptr));
        }
    }

    // The timer lives only while a request or a read is outstanding, and that holds the task.
    static gboolean onStall(gpointer data) {
        auto* self = static_cast<HttpTask*>(data);
        self->timedOut_ = true;
        g_source_unref(std::exchange(self->stallTimer_, nullptr));
        if (self->cancellable_) {
            g_cancellable_cancel(self->cancellable_.get());
        }
        return G_SOURCE_REMOVE;
    }

    CorePtr core_;
    std::string url_;
    Sink sink_;
    std::filesystem::path folder_;
    DataCompletion dataDone_;
    DownloadCompletion downloadDone_;

    bool started_ = false;
    bool finished_ = false;
    bool timedOut_ = false;
    GObjectPtr<SoupMessage> message_;
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GInputStream> body_;
    GSource* stallTimer_ = nullptr;
    Bytes body_bytes_;
    int fd_ = -1;
    std::filesystem::path filePath_;
};

class SoupTask final : public platform::Task {
public:
    explicit SoupTask(std::shared_ptr<HttpTask> state) : state_(std::move(state)) {}
    void resume() override {
        state_->core()->run([state = state_] { state->start(); });
    }
    void cancel() override {
        state_->core()->run([state = state_] { state->cancel(); });
    }

private:
    std::shared_ptr<HttpTask> state_;
};

// ------------------------------------------------------------------------------------------
// WebSocket tasks

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class SocketState : public std::enable_shared_from_this<SocketState> {
public:
    SocketState(CorePtr core, Request request) : core_(std::move(core)), request_(std::move(request)) {}
    ~SocketState() { disarmConnectTimer(); }
    SocketState(const SocketState&) = delete;
    SocketState& operator=(const SocketState&) = delete;

    const CorePtr& core() const { return core_; }

    void resume() {
        if (phase_ != Phase::Idle) {
            return;
        }
        message_ = GObjectPtr<SoupMessage>::adopt(soup_message_new(SOUP_METHOD_GET, request_.url.text().c_str()));
        if (!message_) {
            // Not the address itself: its query carries the peer's token, and errors get logged.
            end(Error{"The WebSocket address is not valid."});
            return;
        }
        std::string origin;
        SoupMessageHeaders* headers = soup_message_get_request_headers(message_.get());
        for (const auto& [name, value] : request_.headers) {
            if (equalsIgnoringCase(name, "Origin")) {
                origin = value;
            } else {
                soup_message_headers_replace(headers, name.c_str(), value.c_str());
            }
        }
        phase_ = Phase::Connecting;
        self_ = shared_from_this();
        cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
        armConnectTimer();
        soup_session_websocket_connect_async(core_->session(), message_.get(), origin.empty() ? nullptr : origin.c_str(),
                                             nullptr, G_PRIORITY_DEFAULT, cancellable_.get(), onConnected,
                                             box(shared_from_this()));
    }

    void cancel(gushort code) {
        if (phase_ == Phase::Ended) {
            return;
        }
        const Phase was = phase_;
        inbox_.clear();
        end(cancelledError());
        if (was == Phase::Connecting) {
            closeCode_ = code;
            g_cancellable_cancel(cancellable_.get());
        } else if (was == Phase::Open) {
            soup_websocket_connection_close(connection_.get(), code, nullptr);
        }
    }

    void send(std::string text, SendCompletion completion) {
        if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
            reply(std::move(completion), Error{"The message is not valid UTF-8 text."});
            return;
        }
        if (phase_ == Phase::Idle || phase_ == Phase::Connecting) {
            outbox_.emplace_back(std::move(text), std::move(completion));
            return;
        }
        if (phase_ == Phase::Open &&
            soup_websocket_connection_get_state(connection_.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            soup_websocket_connection_send_message(connection_.get(), SOUP_WEBSOCKET_DATA_TEXT, bytes);
            g_bytes_unref(bytes);
            reply(std::move(completion), std::nullopt);
            return;
        }
        reply(std::move(completion), ending_.value_or(Error{"The connection is closed."}));
    }

    void receive(ReceiveCompletion completion) {
        receivers_.push_back(std::move(completion));
        deliver();
    }

private:
    enum class Phase { Idle, Connecting, Open, Ended };

    void reply(SendCompletion completion, std::optional<Error> error) {
        core_->complete([done = std::move(completion), error = std::move(error)] {
            if (done) {
                done(error);
            }
        });
    }

    // Matches waiting receives with queued messages, then with the end of the connection.
    void deliver() {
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

    void end(Error error) {
        if (phase_ == Phase::Ended) {
            return;
        }
        phase_ = Phase::Ended;
        disarmConnectTimer();
        ending_ = std::move(error);
        for (auto& [text, completion] : outbox_) {
            reply(std::move(completion), ending_);
        }
        outbox_.clear();
        deliver();
    }

    // Lets go of the self-reference after the current callback has returned.
    void release() {
        if (self_) {
            core_->later([doomed = std::move(self_)] {});
        }
    }

    Error connectError(GError* error) const {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return timedOut_ ? timedOutError() : cancelledError();
        }
        if (error != nullptr && error->domain == SOUP_WEBSOCKET_ERROR) {
            const auto status = soup_message_get_status(message_.get());
            if (status != SOUP_STATUS_NONE && status != SOUP_STATUS_SWITCHING_PROTOCOLS) {
                const char* reason = soup_message_get_reason_phrase(message_.get());
                std::string text = "The server refused the WebSocket connection (HTTP " + std::to_string(status);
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
        auto self = unbox<SocketState>(data);
        GErrorPtr error;
        auto connection = GObjectPtr<SoupWebsocketConnection>::adopt(
            soup_session_websocket_connect_finish(SOUP_SESSION(source), result, error.out()));
        try {
            self->connected(std::move(connection), error.get());
        } catch (...) {
            // Out of memory inside a GLib callback: drop the connection rather than unwind.
            self->release();
        }
    }

    void connected(GObjectPtr<SoupWebsocketConnection> connection, GError* error) {
        disarmConnectTimer();
        if (!connection) {
            end(connectError(error));
            release();
            return;
        }
        connection_ = std::move(connection);
        soup_websocket_connection_set_max_incoming_payload_size(connection_.get(), maxIncomingPayload);
        messageSignal_ = connectSignal(connection_.get(), "message", onMessage, this);
        errorSignal_ = connectSignal(connection_.get(), "error", onError, this);
        closedSignal_ = connectSignal(connection_.get(), "closed", onClosed, this);
        if (phase_ == Phase::Ended) {
            // Cancelled while the handshake was finishing.
            soup_websocket_connection_close(connection_.get(), closeCode_, nullptr);
            return;
        }
        phase_ = Phase::Open;
        auto waiting = std::move(outbox_);
        outbox_.clear();
        for (auto& [text, completion] : waiting) {
            send(std::move(text), std::move(completion));
        }
    }

    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<SocketState*>(data);
        try {
            if (self->phase_ == Phase::Ended) {
                return;
            }
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
            WebSocketMessage received;
            received.kind = type == SOUP_WEBSOCKET_DATA_TEXT ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Data;
            received.payload.assign(bytes != nullptr ? bytes : "", size);
            self->inbox_.push_back(std::move(received));
            self->deliver();
        } catch (...) {
            // Out of memory: the message is lost.
        }
    }

    static void onError(SoupWebsocketConnection*, GError* error, gpointer data) {
        auto* self = static_cast<SocketState*>(data);
        try {
            if (error != nullptr && error->message != nullptr && !self->lastError_) {
                self->lastError_ = error->message;
            }
        } catch (...) {
        }
    }

    static void onClosed(SoupWebsocketConnection* connection, gpointer data) {
        auto* self = static_cast<SocketState*>(data);
        try {
            self->end(self->closeError(connection));
        } catch (...) {
        }
        self->release();
    }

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
        if (request_.timeout.count() <= 0) {
            return;
        }
        connectTimer_ = g_timeout_source_new_seconds(static_cast<guint>(request_.timeout.count()));
        g_source_set_callback(connectTimer_, onConnectTimeout, this, nullptr);
        g_source_attach(connectTimer_, core_->context());
    }

    void disarmConnectTimer() {
        if (connectTimer_ != nullptr) {
            g_source_destroy(connectTimer_);
            g_source_unref(std::exchange(connectTimer_, nullptr));
        }
    }

    // Armed only while connecting, when the pending handshake holds the state.
    static gboolean onConnectTimeout(gpointer data) {
        auto* self = static_cast<SocketState*>(data);
        self->timedOut_ = true;
        g_source_unref(std::exchange(self->connectTimer_, nullptr));
        g_cancellable_cancel(self->cancellable_.get());
        return G_SOURCE_REMOVE;
    }

    CorePtr core_;
    Request request_;
    Phase phase_ = Phase::Idle;
    std::shared_ptr<SocketState> self_;
    GObjectPtr<SoupMessage> message_;
    GObjectPtr<GCancellable> cancellable_;
    GSource* connectTimer_ = nullptr;
    bool timedOut_ = false;
    gushort closeCode_ = goingAway;
    // Declared before the signal connections, so those are disconnected first.
    GObjectPtr<SoupWebsocketConnection> connection_;
    SignalConnection messageSignal_;
    SignalConnection errorSignal_;
    SignalConnection closedSignal_;
    std::optional<std::string> lastError_;
    std::optional<Error> ending_;
    std::deque<WebSocketMessage> inbox_;
    std::deque<ReceiveCompletion> receivers_;
    std::deque<std::pair<std::string, SendCompletion>> outbox_;
};

class SoupWebSocketTask final : public platform::WebSocketTask {
public:
    explicit SoupWebSocketTask(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}
    ~SoupWebSocketTask() override {
        try {
            state_->core()->run([state = state_] { state->cancel(goingAway); });
        } catch (...) {
        }
    }
    SoupWebSocketTask(const SoupWebSocketTask&) = delete;
    SoupWebSocketTask& operator=(const SoupWebSocketTask&) = delete;

    void resume() override {
        state_->core()->run([state = state_] { state->resume(); });
    }
    void cancel(std::uint16_t closeCode) override {
        state_->core()->run([state = state_, closeCode] { state->cancel(closeCode); });
    }
    void send(const std::string& text, SendCompletion completion) override {
        state_->core()->run([state = state_, text, completion = std::move(completion)]() mutable {
            state->send(std::move(text), std::move(completion));
        });
    }
    void receive(ReceiveCompletion completion) override {
        state_->core()->run(
            [state = state_, completion = std::move(completion)]() mutable { state->receive(std::move(completion)); });
    }

private:
    std::shared_ptr<SocketState> state_;
};

// ------------------------------------------------------------------------------------------

class SoupUrlSession final : public platform::UrlSession {
public:
    SoupUrlSession() {
        auto* core = new SessionCore();
        core_ = SessionCore::bind(core->context(), std::this_thread::get_id(), core);
    }

    std::shared_ptr<platform::Task> dataTask(const Url& url, DataCompletion completion) override {
        auto state = core_->bound(new HttpTask(core_, url.text(), std::move(completion)));
        return std::make_shared<SoupTask>(std::move(state));
    }

    std::shared_ptr<platform::Task> downloadTask(const Url& url, const std::filesystem::path& temporaryFolder,
                                                 DownloadCompletion completion) override {
        auto state =
            core_->bound(new HttpTask(core_, url.text(), temporaryFolder, std::move(completion)));
        return std::make_shared<SoupTask>(std::move(state));
    }

    std::shared_ptr<platform::WebSocketTask> webSocketTask(const Request& request) override {
        auto state = core_->bound(new SocketState(core_, request));
        return std::make_shared<SoupWebSocketTask>(std::move(state));
    }

private:
    CorePtr core_;
};

} // namespace

std::unique_ptr<platform::UrlSession> makeSoupUrlSession() { return std::make_unique<SoupUrlSession>(); }

} // namespace vantel::gtk
