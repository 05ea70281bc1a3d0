#include "platform/gtk/relay/relay_thread.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/websocket_close.hpp"
#include "platform/gtk/net/websocket_task.hpp"

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vantel::gtk {

namespace {

// Answers the page has not taken yet, or sends waiting for the open's verdict; past this the
// connection that adds more is ended.
constexpr std::uint64_t maxUnread = 4 * maxWebSocketMessage;
constexpr int socketBuffer = 4 * 1024 * 1024;
// Answers gathered for one write at most.
constexpr std::uint64_t flushAtOnce = 256 * 1024;
// Reads per wake-up, so one busy page cannot hold the thread.
constexpr int readsPerWakeUp = 16;

constexpr std::uint16_t normalClosure = 1000;
constexpr std::uint16_t goingAway = 1001;
constexpr std::uint16_t policyViolation = 1008;
constexpr std::uint16_t messageTooBig = 1009;

const platform::Error pageTooLarge{"a message of the page is larger than 64 MiB"};
const platform::Error pageBehind{"the page did not keep up with the helper's messages"};
const platform::Error pageGone{"the page's web process ended"};
const platform::Error sentTooSoon{"the page sent more than 256 MiB before the connection was accepted"};

// Tells a connection's owner, on the main thread, that it has ended.
std::function<void()> endedNotice(const platform::RelayHooks& hooks, std::optional<platform::Error> error) {
    return [ended = hooks.ended, error = std::move(error)] {
        if (ended) {
            ended(error);
        }
    };
}

} // namespace

struct RelayPipe::Connection {
    std::uint64_t document = 0;
    std::string id;
    // Judged by the main thread: until then the page's sends wait here.
    bool accepted = false;
    // It ended before it was judged: closed by the page, or (with the error) by this side.
    bool closedByPage = false;
    std::optional<platform::Error> endedEarly;
    std::vector<platform::WebSocketMessage> early;
    std::uint64_t earlyBytes = 0;
    platform::RelayHooks hooks;
    std::unique_ptr<DirectWebSocket> socket;
};

RelayThread::RelayThread()
    : main_(g_main_context_default()), context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<CorePtr> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
        g_main_context_push_thread_default(context_);
        made.set_value(makeSessionCore());
        run();
    });
    core_ = ready.get();
}

void RelayThread::run() {
    g_main_loop_run(loop_);
    core_->shutDown();
    // What was queued behind the end, and the core itself, go on this thread.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    core_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

RelayThread::~RelayThread() {
    for (const auto& weak : pipes_) {
        if (const auto pipe = weak.lock()) {
            pipe->shut();
        }
    }
    queueOn(context_, [this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::optional<std::pair<std::shared_ptr<RelayPipe>, int>>
RelayThread::makePipe(std::function<void(RelayOpen)> opened) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        log("relay: no socket pair for a page (" + std::string(g_strerror(errno)) + ")");
        return std::nullopt;
    }
    // Room for a few large messages in flight either way, where the system allows it: fewer
    // wake-ups of both sides per message.
    for (const int fd : pair) {
        const int size = socketBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::shared_ptr<RelayPipe> pipe = core_->bound(new RelayPipe(main_, core_, pair[0], std::move(opened)));
    core_->later([pipe] { pipe->start(); });
    std::erase_if(pipes_, [](const std::weak_ptr<RelayPipe>& weak) { return weak.expired(); });
    pipes_.push_back(pipe);
    return std::make_pair(std::move(pipe), pair[1]);
}

RelayPipe::RelayPipe(GMainContext* main, CorePtr core, int fd, std::function<void(RelayOpen)> opened)
    : main_(main), core_(std::move(core)), fd_(fd), opened_(std::move(opened)), reader_(maxWebSocketMessage) {
}

RelayPipe::~RelayPipe() {
    shutHere();
}

void RelayPipe::toMain(std::function<void()> block) const {
    queueOn(main_, std::move(block));
}

void RelayPipe::start() {
    if (shut_) {
        return;
    }
    self_ = shared_from_this();
    readable_ = g_unix_fd_source_new(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(readable_, reinterpret_cast<GSourceFunc>(toGCallback(&RelayPipe::onReadable)), this,
                          nullptr);
    g_source_attach(readable_, core_->context());
}

gboolean RelayPipe::onReadable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<RelayPipe*>(data);
    try {
        if (self->readSome()) {
            return G_SOURCE_CONTINUE;
        }
    } catch (const std::exception& error) {
        log(std::string("relay: a page's socket failed: ") + error.what());
    }
    // The page's process has gone or broke the framing: nothing more can come.
    self->shutHere();
    return G_SOURCE_REMOVE;
}

gboolean RelayPipe::onWritable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<RelayPipe*>(data);
    try {
        self->flush();
    } catch (...) {
        self->shutHere();
    }
    return G_SOURCE_CONTINUE;
}

bool RelayPipe::readSome() {
    for (int i = 0; i < readsPerWakeUp && !shut_; ++i) {
        const std::span<char> space = reader_.space();
        const ssize_t count = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (count == 0) {
            return false;
        }
        if (!reader_.filled(static_cast<std::size_t>(count),
                            [this](frames::Frame&& frame) { received(std::move(frame)); })) {
            log("relay: a page's socket broke the framing");
            return false;
        }
    }
    return !shut_;
}

void RelayPipe::received(frames::Frame&& frame) {
    const std::pair<std::uint64_t, std::string> name{frame.document, frame.id};
    if (frame.kind == frames::Kind::Open) {
        auto sender = frames::decodeSender(frame.data);
        if (!sender) {
            return;
        }
        const std::uint64_t serial = nextSerial_++;
        auto connection = std::make_unique<Connection>();
        connection->document = frame.document;
        connection->id = frame.id;
        connections_[serial] = std::move(connection);
        // A second open of the same id names the new connection from now on; the earlier one
        // is the owner's to close.
        named_[name] = serial;
        toMain([opened = opened_, open = RelayOpen{serial, frame.document, frame.id, std::move(*sender)}] {
            opened(open);
        });
        return;
    }
    const auto found = named_.find(name);
    if (found == named_.end()) {
        return;
    }
    const std::uint64_t serial = found->second;
    Connection& connection = *connections_.at(serial);
    if (frame.kind == frames::Kind::Send || frame.kind == frames::Kind::Binary) {
        platform::WebSocketMessage message{frame.kind == frames::Kind::Send
                                               ? platform::WebSocketMessage::Kind::Text
                                               : platform::WebSocketMessage::Kind::Data,
                                           std::move(frame.data)};
        if (frame.oversized) {
            end(serial, messageTooBig, pageTooLarge);
        } else if (connection.socket) {
            connection.socket->send(std::move(message));
        } else if (connection.earlyBytes + message.payload.size() > maxUnread) {
            end(serial, policyViolation, sentTooSoon);
        } else {
            connection.earlyBytes += message.payload.size();
            connection.early.push_back(std::move(message));
        }
    } else if (frame.kind == frames::Kind::Close) {
        named_.erase(found);
        if (!connection.accepted) {
            // Told once the main thread has judged the open.
            connection.closedByPage = true;
            connection.early.clear();
            return;
        }
        // The page's code and reason, as its script checked them; anything else closes normally.
        const WebSocketClose close =
            parseWebSocketClose(frame.data).value_or(WebSocketClose{normalClosure, {}});
        connection.socket->close(close.code, close.reason);
        toMain(endedNotice(connection.hooks, std::nullopt));
        connections_.erase(serial);
    }
}

void RelayPipe::accept(std::uint64_t serial, platform::Request request, platform::RelayHooks hooks) {
    core_->run([pipe = shared_from_this(), serial, request = std::move(request), hooks = std::move(hooks)] {
        const auto found = pipe->connections_.find(serial);
        if (found == pipe->connections_.end()) {
            pipe->toMain(endedNotice(hooks, pageGone));
            return;
        }
        Connection& connection = *found->second;
        connection.accepted = true;
        connection.hooks = hooks;
        if (connection.closedByPage || connection.endedEarly) {
            if (connection.endedEarly) {
                // It never opened: the page hears of a failure.
                pipe->outbox_.add(frames::Kind::Closed, connection.document, connection.id, nullptr);
                pipe->flush();
            }
            pipe->toMain(endedNotice(hooks, connection.endedEarly));
            pipe->connections_.erase(found);
            return;
        }
        DirectSocketEvents events;
        std::weak_ptr<RelayPipe> weak = pipe;
        // "open" once the helper has accepted, before anything it says.
        events.opened = [weak, serial](const std::string& protocol) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            const auto opened = self->connections_.find(serial);
            if (opened == self->connections_.end()) {
                return;
            }
            GBytes* chosen = bytesHolding(std::string(protocol));
            self->outbox_.add(frames::Kind::Opened, opened->second->document, opened->second->id, chosen);
            g_bytes_unref(chosen);
            self->flush();
        };
        events.message = [weak, serial](bool text, GBytes* message) {
            if (const auto self = weak.lock()) {
                self->answered(serial, text ? frames::Kind::Message : frames::Kind::BinaryMessage,
                               g_bytes_ref(message));
            }
        };
        events.ended = [weak, serial](const platform::Error& error,
                                      const std::optional<WebSocketClose>& close) {
            if (const auto self = weak.lock()) {
                self->socketEnded(serial, error, close);
            }
        };
        connection.socket = openDirectWebSocket(pipe->core_, request, std::move(events));
        for (platform::WebSocketMessage& message : std::exchange(connection.early, {})) {
            if (!connection.socket) {
                break;
            }
            connection.socket->send(std::move(message));
        }
    });
}

void RelayPipe::answered(std::uint64_t serial, frames::Kind kind, GBytes* bytes) {
    const auto found = connections_.find(serial);
    if (found == connections_.end() || shut_) {
        g_bytes_unref(bytes);
        return;
    }
    Connection& connection = *found->second;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (kind == frames::Kind::Message && connection.hooks.noteworthy &&
        connection.hooks.noteworthy({data != nullptr ? data : "", size})) {
        toMain([noted = connection.hooks.noted] {
            if (noted) {
                noted();
            }
        });
    }
    outbox_.add(kind, connection.document, connection.id, bytes);
    g_bytes_unref(bytes);
    if (outbox_.queued() > maxUnread) {
        end(serial, policyViolation, pageBehind);
        return;
    }
    flushSoon();
}

void RelayPipe::flushSoon() {
    // The helper's messages of one read come one signal each: they go to the page together,
    // in one write, right after the read, unless enough has gathered to write now.
    if (outbox_.queued() >= flushAtOnce) {
        flush();
        return;
    }
    if (soon_ != nullptr || shut_) {
        return;
    }
    soon_ = g_idle_source_new();
    g_source_set_priority(soon_, G_PRIORITY_HIGH);
    g_source_set_callback(
        soon_,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<RelayPipe*>(data);
            g_source_unref(std::exchange(self->soon_, nullptr));
            try {
                self->flush();
            } catch (...) {
                self->shutHere();
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(soon_, core_->context());
}

void RelayPipe::socketEnded(std::uint64_t serial, const platform::Error& error,
                            const std::optional<WebSocketClose>& close) {
    const auto found = connections_.find(serial);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = *found->second;
    // The helper's close frame reaches the page; without one the page hears of a failure.
    GBytes* told = close ? bytesHolding(webSocketCloseText(*close)) : nullptr;
    outbox_.add(frames::Kind::Closed, connection.document, connection.id, told);
    if (told != nullptr) {
        g_bytes_unref(told);
    }
    toMain(endedNotice(connection.hooks, error));
    forget(serial);
    flush();
}

void RelayPipe::end(std::uint64_t serial, std::uint16_t code, const platform::Error& error) {
    const auto found = connections_.find(serial);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = *found->second;
    if (!connection.accepted) {
        // Told once the main thread has judged the open; nothing more of the page's is taken.
        connection.endedEarly = error;
        connection.early.clear();
        named_.erase({connection.document, connection.id});
        return;
    }
    if (connection.socket) {
        connection.socket->close(code, {});
    }
    outbox_.add(frames::Kind::Closed, connection.document, connection.id, nullptr);
    toMain(endedNotice(connection.hooks, error));
    forget(serial);
    flush();
}

void RelayPipe::forget(std::uint64_t serial) {
    const auto found = connections_.find(serial);
    if (found == connections_.end()) {
        return;
    }
    const auto name = named_.find({found->second->document, found->second->id});
    if (name != named_.end() && name->second == serial) {
        named_.erase(name);
    }
    // The socket may be the one whose callback is running: it goes after it.
    if (auto socket = std::move(found->second->socket)) {
        core_->later([doomed = std::shared_ptr<DirectWebSocket>(std::move(socket))] {});
    }
    connections_.erase(found);
}

void RelayPipe::refuse(std::uint64_t serial) {
    core_->run([pipe = shared_from_this(), serial] { pipe->forget(serial); });
}

void RelayPipe::close(std::uint64_t serial, std::uint16_t code, std::string reason) {
    core_->run([pipe = shared_from_this(), serial, code, reason = std::move(reason)] {
        const auto found = pipe->connections_.find(serial);
        if (found == pipe->connections_.end()) {
            return;
        }
        if (found->second->socket) {
            found->second->socket->close(code, reason);
        }
        pipe->forget(serial);
    });
}

void RelayPipe::shut() {
    core_->run([pipe = shared_from_this()] { pipe->shutHere(); });
}

void RelayPipe::flush() {
    if (shut_) {
        return;
    }
    const auto result = outbox_.write(fd_);
    if (result == frames::Outbox::Result::Failed) {
        // The page's end is gone; reading will find that out and shut the pipe.
        return;
    }
    if (result == frames::Outbox::Result::Blocked && writable_ == nullptr) {
        writable_ = g_unix_fd_source_new(fd_, G_IO_OUT);
        g_source_set_callback(writable_, reinterpret_cast<GSourceFunc>(toGCallback(&RelayPipe::onWritable)),
                              this, nullptr);
        g_source_attach(writable_, core_->context());
    } else if (result == frames::Outbox::Result::Done && writable_ != nullptr) {
        g_source_destroy(writable_);
        g_source_unref(writable_);
        writable_ = nullptr;
    }
}

void RelayPipe::shutHere() {
    if (shut_) {
        return;
    }
    shut_ = true;
    std::vector<std::shared_ptr<DirectWebSocket>> sockets;
    for (auto& [serial, connection] : connections_) {
        if (connection->socket) {
            connection->socket->close(goingAway, {});
            sockets.emplace_back(std::move(connection->socket));
        }
        if (connection->accepted) {
            toMain(endedNotice(connection->hooks, pageGone));
        }
    }
    connections_.clear();
    named_.clear();
    for (GSource** source : {&readable_, &writable_, &soon_}) {
        if (*source != nullptr) {
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
    }
    ::close(fd_);
    fd_ = -1;
    // After the current callback, which may be one of these sockets' or this pipe's own.
    core_->later([sockets = std::move(sockets), self = std::move(self_)] {});
}

} // namespace vantel::gtk
