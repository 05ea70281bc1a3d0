#include "platform/gtk/relay/relay_thread.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/gtk/relay/helper_socket.hpp"
#include "platform/posix/thread_name.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vantel::gtk {

namespace {

constexpr int socketBuffer = 4 * 1024 * 1024;
// Answers gathered for one write at most.
constexpr std::uint64_t flushAtOnce = 256 * 1024;
// Reads per wake-up, so one busy page cannot hold the thread.
constexpr int readsPerWakeUp = 16;

} // namespace

struct RelayPipe::Entry {
    explicit Entry(const relay::Limits& limits) : state(limits) {}
    relay::Connection state;
    // The page's number for it, its document and id.
    std::uint64_t number = 0;
    std::uint64_t document = 0;
    std::string id;
    // The page's sends made before the verdict.
    std::vector<platform::WebSocketMessage> held;
    // The subprotocol the helper chose, and its close frame once it sent one.
    std::string protocol;
    std::optional<WebSocketClose> peerClose;
    // The page's messages handed to the socket since the page was last told.
    std::uint64_t sent = 0;
    platform::RelayHooks hooks;
    std::unique_ptr<DirectWebSocket> socket;
};

RelayThread::RelayThread(relay::Limits limits)
    : limits_(limits), main_(g_main_context_default()), context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<CorePtr> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
        nameThisThread("relay");
        g_main_context_push_thread_default(context_);
        poller_ = SocketPoller::make(context_);
        made.set_value(makeSessionCore("relay-session"));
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
    // Connections still closing go now.
    if (poller_) {
        poller_->shutDown();
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    poller_.reset();
    core_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

RelayThread::~RelayThread() {
    mainThread_.check();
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
    mainThread_.check();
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
    std::shared_ptr<RelayPipe> pipe =
        core_->bound(new RelayPipe(main_, core_, poller_, pair[0], limits_, std::move(opened)));
    core_->later([pipe] { pipe->start(); });
    std::erase_if(pipes_, [](const std::weak_ptr<RelayPipe>& weak) { return weak.expired(); });
    pipes_.push_back(pipe);
    return std::make_pair(std::move(pipe), pair[1]);
}

std::size_t RelayThread::pipeCount() {
    mainThread_.check();
    std::erase_if(pipes_, [](const std::weak_ptr<RelayPipe>& weak) { return weak.expired(); });
    return pipes_.size();
}

RelayPipe::RelayPipe(GMainContext* main, CorePtr core, std::shared_ptr<SocketPoller> poller, int fd,
                     relay::Limits limits, std::function<void(RelayOpen)> opened)
    : main_(main), core_(std::move(core)), poller_(std::move(poller)), fd_(fd), limits_(limits),
      opened_(std::move(opened)), reader_(limits.maxMessage) {}

RelayPipe::~RelayPipe() {
    // The last reference goes on the relay thread (the pipe is bound to it).
    hangUp();
}

void RelayPipe::toMain(std::function<void()> block) const {
    queueOn(main_, std::move(block));
}

void RelayPipe::start() {
    relayThread_.bind();
    if (hungUp_) {
        return;
    }
    self_ = shared_from_this();
    readable_ = g_unix_fd_source_new(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(readable_, reinterpret_cast<GSourceFunc>(toGCallback(&RelayPipe::onReadable)), this,
                          nullptr);
    // Not blocked while dispatched, as the helper sockets' source (see SocketPoller).
    g_source_set_can_recurse(readable_, TRUE);
    g_source_attach(readable_, core_->context());
}

gboolean RelayPipe::onReadable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<RelayPipe*>(data);
    try {
        const bool open = self->readSome();
        // What this wake-up handed to the helper, told once per connection.
        self->tellSent();
        if (open) {
            return G_SOURCE_CONTINUE;
        }
    } catch (const std::exception& error) {
        log(std::string("relay: a page's socket failed: ") + error.what());
    }
    // The page's process has gone or broke the framing: nothing more can come.
    self->hangUp();
    return G_SOURCE_REMOVE;
}

gboolean RelayPipe::onWritable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<RelayPipe*>(data);
    try {
        self->flush();
    } catch (const std::exception& error) {
        log(std::string("relay: a page's socket failed: ") + error.what());
        self->hangUp();
    }
    return G_SOURCE_CONTINUE;
}

bool RelayPipe::readSome() {
    relayThread_.check();
    for (int i = 0; i < readsPerWakeUp && !hungUp_; ++i) {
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
    return !hungUp_;
}

void RelayPipe::tellSent() {
    if (hungUp_) {
        return;
    }
    // Only the connections that sent since the last time: a wake-up costs what it carried, not
    // what the pipe holds.
    bool told = false;
    for (const std::uint64_t serial : std::exchange(sentSince_, {})) {
        Entry* entry = find(serial);
        if (entry != nullptr && entry->sent > 0) {
            outbox_.add(frames::Kind::Sent, entry->document, entry->number, entry->id,
                        std::to_string(std::exchange(entry->sent, 0)));
            told = true;
        }
    }
    if (told) {
        flushSoon();
    }
}

void RelayPipe::countSent(Entry& entry, std::uint64_t serial) {
    if (entry.sent++ == 0) {
        sentSince_.push_back(serial);
    }
}

RelayPipe::Entry* RelayPipe::find(std::uint64_t serial) {
    const auto found = connections_.find(serial);
    return found != connections_.end() ? found->second.get() : nullptr;
}

void RelayPipe::received(frames::Frame&& frame) {
    relayThread_.check();
    switch (frame.kind) {
    case frames::Kind::Open:
        opened(std::move(frame));
        return;
    case frames::Kind::EndDocument: {
        std::vector<std::uint64_t> ended;
        for (const auto& [serial, entry] : connections_) {
            if (entry->document == frame.document) {
                ended.push_back(serial);
            }
        }
        // In the order they were opened.
        std::sort(ended.begin(), ended.end());
        for (const std::uint64_t serial : ended) {
            drive(serial, relay::Event::DocumentEnded);
        }
        return;
    }
    case frames::Kind::Send:
    case frames::Kind::Binary:
    case frames::Kind::Close:
        break;
    default:
        // Only the relay thread sends the other kinds.
        return;
    }
    const auto number = numbered_.find(frame.connection);
    if (number == numbered_.end()) {
        return;
    }
    const std::uint64_t serial = number->second;
    Entry* entry = find(serial);
    // Frames name the connection by number, and a connection by its document: a frame of
    // another document never reaches it.
    if (entry == nullptr || entry->document != frame.document) {
        return;
    }
    if (frame.kind == frames::Kind::Close) {
        // The page's code and reason, as its script checked them; anything else closes normally.
        drive(serial, relay::Event::PageClose, 0, 0, std::nullopt,
              parseWebSocketClose(frame.data)
                  .value_or(WebSocketClose{relay::code(relay::CloseCode::Normal), {}}));
        return;
    }
    if (frame.oversized) {
        drive(serial, relay::Event::PageSendTooLarge);
        return;
    }
    const std::uint64_t size = frame.data.size();
    const std::uint64_t waiting = entry->socket ? entry->socket->unsent() : 0;
    const relay::Step step = drive(serial, relay::Event::PageSend, size, waiting);
    // Looked up again: the step may have ended it.
    entry = find(serial);
    if (entry == nullptr) {
        return;
    }
    platform::WebSocketMessage message{frame.kind == frames::Kind::Send
                                           ? platform::WebSocketMessage::Kind::Text
                                           : platform::WebSocketMessage::Kind::Data,
                                       std::move(frame.data)};
    if (step.data == relay::Step::Data::Hold) {
        entry->held.push_back(std::move(message));
    } else if (step.data == relay::Step::Data::Forward && entry->socket) {
        entry->socket->send(std::move(message));
        // Looked up again: no reference into the table is kept across a call into a socket.
        if (Entry* sentOn = find(serial)) {
            countSent(*sentOn, serial);
        }
    }
}

void RelayPipe::opened(frames::Frame&& frame) {
    auto sender = frames::decodeSender(frame.data);
    if (!sender) {
        return;
    }
    // A second open of the same id in the same document replaces the first; so does one that
    // reuses a number.
    const std::pair<std::uint64_t, std::string> name{frame.document, frame.id};
    for (const std::optional<std::uint64_t> earlier :
         {named_.contains(name) ? std::optional(named_[name]) : std::nullopt,
          numbered_.contains(frame.connection) ? std::optional(numbered_[frame.connection]) : std::nullopt}) {
        if (earlier) {
            drive(*earlier, relay::Event::Replaced);
        }
    }
    const std::uint64_t serial = nextSerial_++;
    auto entry = std::make_unique<Entry>(limits_);
    entry->number = frame.connection;
    entry->document = frame.document;
    entry->id = frame.id;
    connections_[serial] = std::move(entry);
    named_[name] = serial;
    numbered_[frame.connection] = serial;
    toMain([opened = opened_, open = RelayOpen{serial, frame.document, frame.id, std::move(*sender)}] {
        opened(open);
    });
}

relay::Step RelayPipe::drive(std::uint64_t serial, relay::Event event, std::uint64_t size,
                             std::uint64_t waiting, std::optional<platform::Error> helperError,
                             std::optional<WebSocketClose> closeWith) {
    relayThread_.check();
    Entry* entry = find(serial);
    if (entry == nullptr) {
        return {};
    }
    const relay::Step step = entry->state.on(event, size, waiting);
    // Everything the step needs is taken now: carrying it out may call into the socket.
    const std::optional<relay::End> end = entry->state.end();
    const std::uint64_t number = entry->number;
    const std::uint64_t document = entry->document;
    const std::string id = entry->id;
    if (step.tellAccepted && !hungUp_) {
        outbox_.add(frames::Kind::Accepted, document, number, id, entry->protocol);
    }
    if (step.closeSocket && entry->socket) {
        const WebSocketClose close = closeWith.value_or(WebSocketClose{relay::code(*step.closeSocket), {}});
        entry->socket->close(close.code, close.reason);
    }
    if (step.tellClosed && !hungUp_) {
        // The helper's close frame, or the code of this side's own end, reaches the page; any
        // other end (a failure, a refusal) is a failure to it: no code.
        const std::optional<relay::CloseCode> own = end ? relay::rule(*end).helperHears : std::nullopt;
        const std::optional<WebSocketClose>& peer = entry->peerClose;
        std::string heard;
        if (event == relay::Event::HelperEnded && peer) {
            heard = frames::encodeEnded(peer->code, peer->reason);
        } else if (own && *end != relay::End::HelperEnded) {
            heard = frames::encodeEnded(relay::code(*own));
        }
        outbox_.add(frames::Kind::Ended, document, number, id, heard);
    }
    if (step.ownerHears) {
        std::optional<platform::Error> error;
        if (*step.ownerHears == relay::End::HelperEnded && helperError) {
            error = std::move(helperError);
        } else if (const auto text = relay::reason(*step.ownerHears, limits_)) {
            error = platform::Error{*text};
        }
        toMain([ended = entry->hooks.ended, error = std::move(error)] {
            if (ended) {
                ended(error);
            }
        });
    }
    if (step.forget) {
        forget(serial);
    }
    if (step.tellAccepted || step.tellClosed) {
        flush();
    }
    return step;
}

void RelayPipe::accept(std::uint64_t serial, platform::Request request, platform::RelayHooks hooks) {
    core_->run([pipe = shared_from_this(), serial, request = std::move(request), hooks = std::move(hooks)] {
        pipe->granted(serial, request, hooks);
    });
}

void RelayPipe::granted(std::uint64_t serial, const platform::Request& request, platform::RelayHooks hooks) {
    relayThread_.check();
    Entry* entry = find(serial);
    if (entry == nullptr) {
        // Only a pipe that is going forgets a connection whose verdict is owed.
        toMain([ended = hooks.ended, error = relay::reason(relay::End::HungUp, limits_)] {
            if (ended) {
                ended(platform::Error{*error});
            }
        });
        return;
    }
    entry->hooks = std::move(hooks);
    const relay::Step step = drive(serial, relay::Event::Grant);
    entry = find(serial);
    if (!step.openSocket || entry == nullptr) {
        return;
    }
    DirectSocketEvents events;
    // The helper's messages have the same limit as the page's.
    events.maxIncoming = limits_.maxMessage;
    std::weak_ptr<RelayPipe> weak = shared_from_this();
    // "open" once the helper has accepted, with its subprotocol, before anything it says.
    events.opened = [weak, serial](const std::string& protocol) {
        const auto self = weak.lock();
        if (Entry* opened = self ? self->find(serial) : nullptr) {
            opened->protocol = protocol;
            self->drive(serial, relay::Event::HelperOpened);
        }
    };
    events.message = [weak, serial](bool text, GBytes* message) {
        if (const auto self = weak.lock()) {
            self->answered(serial, text ? frames::Kind::Message : frames::Kind::BinaryMessage,
                           g_bytes_ref(message));
        }
    };
    events.ended = [weak, serial](const platform::Error& error, const std::optional<WebSocketClose>& close) {
        const auto self = weak.lock();
        if (Entry* ended = self ? self->find(serial) : nullptr) {
            ended->peerClose = close;
            self->drive(serial, relay::Event::HelperEnded, 0, 0, error);
        }
    };
    entry->socket = openHelperSocket(poller_, core_, request, std::move(events));
    // What was held goes in the order it came. The socket tells of its end only from the loop,
    // but the entry is looked up again for each send all the same: no reference into the table
    // is kept across a call into a socket.
    for (platform::WebSocketMessage& message : std::exchange(entry->held, {})) {
        entry = find(serial);
        if (entry == nullptr || !entry->socket) {
            break;
        }
        entry->socket->send(std::move(message));
        if (Entry* sentOn = find(serial)) {
            countSent(*sentOn, serial);
        }
    }
    tellSent();
}

void RelayPipe::answered(std::uint64_t serial, frames::Kind kind, GBytes* bytes) {
    relayThread_.check();
    Entry* entry = find(serial);
    if (entry == nullptr || hungUp_) {
        g_bytes_unref(bytes);
        return;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const relay::Step step =
        drive(serial, relay::Event::HelperMessage, size, outbox_.queuedFor(entry->number));
    entry = find(serial);
    if (step.data != relay::Step::Data::Forward || entry == nullptr) {
        g_bytes_unref(bytes);
        return;
    }
    if (kind == frames::Kind::Message && entry->hooks.noteworthy &&
        entry->hooks.noteworthy({data != nullptr ? data : "", size})) {
        toMain([noted = entry->hooks.noted] {
            if (noted) {
                noted();
            }
        });
    }
    outbox_.add(kind, entry->document, entry->number, entry->id, bytes);
    g_bytes_unref(bytes);
    flushSoon();
}

void RelayPipe::flushSoon() {
    // The helper's messages of one read come one signal each: they go to the page together,
    // in one write, right after the read, unless enough has gathered to write now.
    if (outbox_.queued() >= flushAtOnce) {
        flush();
        return;
    }
    if (soon_ != nullptr || hungUp_) {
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
            } catch (const std::exception& error) {
                log(std::string("relay: a page's socket failed: ") + error.what());
                self->hangUp();
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(soon_, core_->context());
}

void RelayPipe::forget(std::uint64_t serial) {
    const auto found = connections_.find(serial);
    if (found == connections_.end()) {
        return;
    }
    Entry& entry = *found->second;
    if (const auto name = named_.find({entry.document, entry.id});
        name != named_.end() && name->second == serial) {
        named_.erase(name);
    }
    if (const auto number = numbered_.find(entry.number);
        number != numbered_.end() && number->second == serial) {
        numbered_.erase(number);
    }
    // The socket may be the one whose callback is running: it goes after it.
    if (auto socket = std::move(entry.socket)) {
        core_->later([doomed = std::shared_ptr<DirectWebSocket>(std::move(socket))] {});
    }
    connections_.erase(found);
}

void RelayPipe::refuse(std::uint64_t serial, Refusal refusal) {
    core_->run([pipe = shared_from_this(), serial, refusal] {
        pipe->drive(serial,
                    refusal == Refusal::TellPage ? relay::Event::RefuseTellingPage : relay::Event::Refuse);
    });
}

void RelayPipe::close(std::uint64_t serial, std::uint16_t code, std::string reason) {
    core_->run([pipe = shared_from_this(), serial, code, reason = std::move(reason)] {
        pipe->drive(serial, relay::Event::OwnerClose, 0, 0, std::nullopt, WebSocketClose{code, reason});
    });
}

void RelayPipe::shut() {
    core_->run([pipe = shared_from_this()] { pipe->hangUp(); });
}

void RelayPipe::flush() {
    if (hungUp_) {
        return;
    }
    const auto result = outbox_.write(fd_);
    if (result == frames::Outbox::Result::Failed) {
        // The page's end is gone; reading will find that out and hang up.
        return;
    }
    if (result == frames::Outbox::Result::Blocked && writable_ == nullptr) {
        writable_ = g_unix_fd_source_new(fd_, G_IO_OUT);
        g_source_set_callback(writable_, reinterpret_cast<GSourceFunc>(toGCallback(&RelayPipe::onWritable)),
                              this, nullptr);
        g_source_set_can_recurse(writable_, TRUE);
        g_source_attach(writable_, core_->context());
    } else if (result == frames::Outbox::Result::Done && writable_ != nullptr) {
        g_source_destroy(writable_);
        g_source_unref(writable_);
        writable_ = nullptr;
    }
}

void RelayPipe::hangUp() {
    if (hungUp_) {
        return;
    }
    hungUp_ = true;
    std::vector<std::uint64_t> serials;
    for (const auto& [serial, entry] : connections_) {
        serials.push_back(serial);
    }
    std::sort(serials.begin(), serials.end());
    // Open ones end now, in the order they were opened; judging ones wait for their verdict,
    // which tells their owner.
    for (const std::uint64_t serial : serials) {
        drive(serial, relay::Event::HungUp);
    }
    for (GSource** source : {&readable_, &writable_, &soon_}) {
        if (*source != nullptr) {
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // After the current callback, which may be this pipe's own.
    core_->later([self = std::move(self_)] {});
}

} // namespace vantel::gtk
