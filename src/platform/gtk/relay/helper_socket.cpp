#include "platform/gtk/relay/helper_socket.hpp"

#include "platform/gtk/relay/ws_frames.hpp"

#include <arpa/inet.h>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vantel::gtk {

namespace {

using platform::Error;
using platform::WebSocketMessage;

// How long a closing connection waits for the server's close frame and end of stream.
constexpr gint64 closeLinger = 5 * G_USEC_PER_SEC;
// Reads per wake-up, so one busy connection cannot hold the thread.
constexpr int readsPerWakeUp = 16;
// Pieces (frame headers and payloads) handed to one sendmsg at most.
constexpr std::size_t piecesPerWrite = 128;

const char* const lostText = "The connection to the server was lost.";

// Mask keys from the system's random source, drawn in blocks.
ws::MaskKey nextMaskKey() {
    // Each thread has its own block, so no lock is needed. `used` starts at the block's end, which
    // makes the first call fill it; one fill of 4096 bytes then serves 1024 keys of 4 bytes before
    // the next.
    thread_local std::array<std::uint8_t, 4096> pool;
    thread_local std::size_t used = pool.size();
    if (used + 4 > pool.size()) {
        const ssize_t got = ::getrandom(pool.data(), pool.size(), 0);
        for (std::size_t i = got > 0 ? static_cast<std::size_t>(got) : 0; i < pool.size(); ++i) {
            pool[i] = static_cast<std::uint8_t>(g_random_int());
        }
        used = 0;
    }
    ws::MaskKey key;
    std::memcpy(key.data(), pool.data() + used, key.size());
    used += key.size();
    return key;
}

// The Sec-WebSocket-Key value: four mask keys make 16 random bytes, which base64 turns into 24
// characters. The caller keeps the answer expected for this key, so each connection needs a fresh
// one.
std::string newHandshakeKey() {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const ws::MaskKey part = nextMaskKey();
        std::memcpy(bytes.data() + i, part.data(), part.size());
    }
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    std::string key(encoded);
    g_free(encoded);
    return key;
}

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    // As the URL writes it, for the error texts and the Host header.
    std::string host;
    std::string hostHeader;
    std::string target;
};

// Where a ws:// address with an IP literal host points; none for any other address.
std::optional<Address> literalAddress(const Url& url) {
    // An empty result is not an error to the caller: it means that this connection must be made by
    // the other client.
    if (url.scheme() != "ws" || !url.host() || url.host()->empty()) {
        return std::nullopt;
    }
    Address address;
    address.host = *url.host();
    std::string literal = address.host;
    // inet_pton takes an IPv6 address without brackets, while the Host header needs them. The
    // brackets are stripped here for parsing and put back below if the URL's host came without
    // them.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    const int port = url.port().value_or(80);
    if (port <= 0 || port > 65535) {
        return std::nullopt;
    }
    // Both pointers view the same storage; the one whose parse succeeds fills in the family and
    // port, and sets the size that connect() needs.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        address.size = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        address.size = sizeof(sockaddr_in6);
        if (address.host.front() != '[') {
            address.host = "[" + address.host + "]";
        }
    } else {
        return std::nullopt;
    }
    address.hostHeader = address.host;
    if (url.port() && port != 80) {
        address.hostHeader += ":" + std::to_string(port);
    }
    address.target = url.path().empty() ? "/" : url.path();
    if (url.query()) {
        address.target += "?" + *url.query();
    }
    return address;
}

// One connection, as the poller's watcher and the frame reader's sink at once. It must be owned by
// a shared_ptr before start(), because registering with the poller and reporting the end both call
// shared_from_this().
class HelperSocket final : public SocketPoller::Watcher,
                           public ws::FrameSink,
                           public std::enable_shared_from_this<HelperSocket> {
public:
    // reader_ takes its limit from events_, not from the moved-from parameter, so events_ must
    // stay declared before reader_. The reader was given the limit here, so clearing events_ later
    // does not matter to it.
    HelperSocket(std::shared_ptr<SocketPoller> poller, CorePtr core, DirectSocketEvents events)
        : poller_(std::move(poller)), core_(std::move(core)), events_(std::move(events)),
          reader_(events_.maxIncoming) {}
    ~HelperSocket() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HelperSocket(const HelperSocket&) = delete;
    HelperSocket& operator=(const HelperSocket&) = delete;

    void start(const platform::Request& request, const Address& address) {
        // Set before anything can fail, since connectError() puts it into its text.
        host_ = address.host;
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& [name, value] : request.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0) {
                // The offer is parsed and joined again so that the list sent is the very one the
                // server's choice is checked against later. A header that yields no protocols is
                // left out.
                offered_ = ws::protocolList(value);
                if (offered_.empty()) {
                    continue;
                }
                std::string joined;
                for (const std::string& protocol : offered_) {
                    joined += (joined.empty() ? "" : ", ") + protocol;
                }
                headers.emplace_back("Sec-WebSocket-Protocol", joined);
            } else {
                headers.emplace_back(name, value);
            }
        }
        const std::string key = newHandshakeKey();
        accept_ = ws::acceptFor(key);
        request_ = ws::handshakeRequest(address.target, address.hostHeader, headers, key);

        fd_ = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            // Failing inside start() is fine for the owner: the error is posted to the loop, so it
            // arrives after the socket object has been returned.
            fail(connectError(errno));
            return;
        }
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.size);
        if (connected != 0 && errno != EINPROGRESS) {
            fail(connectError(errno));
            return;
        }
        // Even a connect that succeeds at once goes on to wait for EPOLLOUT; ready() then writes
        // the request, so both cases take the same path from the poller.
        phase_ = connected == 0 ? Phase::Handshaking : Phase::Connecting;
        interest_ = EPOLLOUT;
        id_ = poller_->add(fd_, interest_, shared_from_this());
        if (id_ == 0) {
            fail(connectError(errno));
            return;
        }
        // One deadline covers both the connect and the handshake. A timeout of zero or less sets
        // none, and the attempt then lasts as long as the system lets it.
        if (request.timeout.count() > 0) {
            poller_->deadline(id_, g_get_monotonic_time() + request.timeout.count() * G_USEC_PER_SEC);
        }
    }

    void send(WebSocketMessage message) {
        // Nothing may follow a close frame, so messages sent after it are dropped silently.
        if (phase_ == Phase::Done || closeSent_) {
            return;
        }
        const bool text = message.kind == WebSocketMessage::Kind::Text;
        if (text && !ws::isValidUtf8(message.payload)) {
            // The reason is stored before either branch, because finish() is what reports it:
            // after the close handshake on an open connection, or right away when there is none
            // yet and nothing to say goodbye to.
            owed_ = Owed{Error{"The message is not valid UTF-8 text."}, std::nullopt};
            if (phase_ == Phase::Open) {
                startClosing(ws::closeCode::invalidPayload, {});
            } else {
                finish();
            }
            return;
        }
        // Before the handshake has finished the frame only waits in the queue; handshaken()
        // flushes it. Queueing it in wire form already keeps the order and makes unsent() count
        // it.
        queue(text ? ws::Opcode::Text : ws::Opcode::Binary, std::move(message.payload));
        if (phase_ == Phase::Open) {
            poller_->soon(id_);
        }
    }

    // The owner's close: it hears nothing more.
    void close(std::uint16_t code, const std::string& reason) {
        // Dropping the callbacks also silences an end that is already posted to the loop, as that
        // closure looks for `ended` only when it runs. If the connection is already closing, its
        // handshake simply goes on unheard.
        events_ = {};
        owed_.reset();
        if (phase_ == Phase::Connecting || phase_ == Phase::Handshaking) {
            finish();
        } else if (phase_ == Phase::Open) {
            startClosing(code, reason);
        }
    }

    // Our queue and the TCP socket's bytes not yet acknowledged by the peer. The socket's count
    // is read once per wake-up of the poller: only its flushes add to it, so between two
    // wake-ups the figure read can only have shrunk.
    std::uint64_t unsent() const {
        if (fd_ < 0 || phase_ == Phase::Connecting) {
            return queued_;
        }
        // The plus one keeps the initial 0 of outqAt_ from matching a poller that has not woken
        // yet, so the first call reads the socket.
        if (outqAt_ != poller_->wakeUps() + 1) {
            int inQueue = 0;
            outq_ = ::ioctl(fd_, SIOCOUTQ, &inQueue) == 0 && inQueue > 0 ? static_cast<std::uint64_t>(inQueue)
                                                                         : 0;
            outqAt_ = poller_->wakeUps() + 1;
        }
        return queued_ + outq_;
    }

    void ready(std::uint32_t events) override {
        // Hang-up and error count as both readable and writable, so that the next system call on
        // the socket fetches the actual cause instead of the event being ignored.
        const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
        const bool writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
        switch (phase_) {
        case Phase::Connecting:
            if (writable) {
                connectDone();
            }
            return;
        case Phase::Handshaking:
            if (writable && written_ < request_.size()) {
                writeRequest();
            }
            // The phase is tested again because writeRequest() may have failed and closed the
            // descriptor. The answer may be read before the request is fully written, as a server
            // can refuse early.
            if (readable && phase_ == Phase::Handshaking) {
                readHead();
            }
            return;
        case Phase::Open:
        case Phase::Closing:
            if ((events & EPOLLOUT) != 0) {
                flush();
            }
            if (readable && phase_ != Phase::Done) {
                readFrames();
            }
            return;
        case Phase::Done:
            return;
        }
    }

    // In the closing phase the server has had its time, so the connection is dropped and whatever
    // end was stored is told. An open connection ignores a late expiry.
    void expired() override {
        if (phase_ == Phase::Connecting || phase_ == Phase::Handshaking) {
            fail(timedOutError().localizedDescription);
        } else if (phase_ == Phase::Closing) {
            finish();
        }
    }

    void soon() override {
        if (phase_ == Phase::Open || phase_ == Phase::Closing) {
            flush();
        }
    }

    // Messages that arrive after this side began closing are not delivered. The phase is read
    // after the callback, since the owner may have closed from within it; only a finished
    // connection returns false.
    bool message(bool text, GBytes* bytes) override {
        if (phase_ == Phase::Open && events_.message) {
            events_.message(text, bytes);
        }
        return phase_ != Phase::Done;
    }

    // The payload is copied because queue() masks it in place. No pong is queued once a close
    // frame is, as that frame has to be the last one.
    bool ping(std::string_view payload) override {
        if (!closeSent_ && phase_ != Phase::Done) {
            queue(ws::Opcode::Pong, std::string(payload));
            poller_->soon(id_);
        }
        return phase_ != Phase::Done;
    }

    bool closed(std::optional<std::uint16_t> code, std::string_view reason) override {
        if (phase_ != Phase::Open) {
            // The answer to this side's close: the server ends the stream next.
            return phase_ != Phase::Done;
        }
        // A close frame without a code is reported as noStatus. Code 1000 with the reason "bye"
        // gives the text "The server closed the connection (code 1000): bye."
        const WebSocketClose close{code.value_or(ws::closeCode::noStatus), std::string(reason)};
        std::string text = "The server closed the connection (code " + std::to_string(close.code) + ")";
        if (!close.reason.empty()) {
            text += ": " + close.reason;
        }
        // Told once the server ends the stream (or the wait does), as the close handshake ends.
        owed_ = Owed{Error{text + "."}, close};
        // The close is answered with its own code.
        startClosing(close.code, {});
        return true;
    }

private:
    // A connection moves forward through these and may jump to Done from any of them; Done is
    // final. Closing is entered only by startClosing(), which sets closeSent_ with it.
    enum class Phase { Connecting, Handshaking, Open, Closing, Done };

    std::string connectError(int error) const {
        return "Could not connect to " + host_ + ": " + g_strerror(error);
    }

    // Tells the owner of the end, once, from the loop: never inside the owner's call. A close()
    // before then tells nothing.
    void endLater(Error error, std::optional<WebSocketClose> close) {
        // The first end wins: endTold_ is set when the report is posted, not when it is delivered,
        // so a later cause cannot replace it.
        if (!events_.ended || endTold_) {
            return;
        }
        endTold_ = true;
        // The closure holds a reference, so the object lives until the loop has run it. The
        // callbacks are taken out before `ended` is called, which leaves the owner free to delete
        // its socket there.
        core_->later([self = shared_from_this(), error = std::move(error), close = std::move(close)] {
            if (auto ended = std::exchange(self->events_.ended, {})) {
                self->events_ = {};
                ended(error, close);
            }
        });
    }

    void fail(std::string text) {
        endLater(Error{std::move(text)}, std::nullopt);
        finish();
    }

    // The one way into Done, and harmless to repeat: the stored end, the poller id and the
    // descriptor are each used once. The descriptor leaves the poller before it is closed, because
    // its number may be reused by another socket right after.
    void finish() {
        if (owed_) {
            endLater(std::move(owed_->error), std::move(owed_->close));
            owed_.reset();
        }
        phase_ = Phase::Done;
        outbox_.clear();
        queued_ = 0;
        if (id_ != 0) {
            poller_->remove(std::exchange(id_, 0));
        }
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

    void want(std::uint32_t interest) {
        // Unchanged interest is skipped, which saves a call to the poller on each flush that
        // empties the queue.
        if (interest != interest_ && id_ != 0) {
            interest_ = interest;
            poller_->modify(id_, interest_);
        }
    }

    void queue(ws::Opcode opcode, std::string payload) {
        // The payload is masked in its own buffer, so it must not be queued twice. queued_ counts
        // wire bytes: a 5-byte text has a 6-byte head (2 plus the 4-byte key) and adds 11.
        const ws::MaskKey key = nextMaskKey();
        ws::mask(payload.data(), payload.size(), key);
        const ws::FrameHead head = ws::clientHead(opcode, payload.size(), key);
        queued_ += head.size + payload.size();
        outbox_.push_back({head, std::move(payload)});
    }

    // Sends the close frame behind what is queued and waits a while for the server's answer.
    void startClosing(std::uint16_t code, const std::string& reason) {
        // The close frame goes in before the flag is set and behind all earlier messages; from
        // then on send() and ping() add nothing. The new deadline bounds the wait for a server
        // that never ends the stream.
        queue(ws::Opcode::Close, ws::closePayload(code, reason));
        closeSent_ = true;
        phase_ = Phase::Closing;
        poller_->deadline(id_, g_get_monotonic_time() + closeLinger);
        poller_->soon(id_);
    }

    void connectDone() {
        // Writability only says that the connect attempt is over. SO_ERROR holds its outcome, such
        // as ECONNREFUSED, and 0 means connected.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            fail(connectError(error));
            return;
        }
        phase_ = Phase::Handshaking;
        writeRequest();
    }

    void writeRequest() {
        while (written_ < request_.size()) {
            const ssize_t count = ::send(fd_, request_.data() + written_, request_.size() - written_,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // The socket's buffer is full: written_ keeps the position, and the next writable
                // event resumes there. Once the whole request is out, only reading is of interest.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    want(EPOLLIN | EPOLLOUT);
                    return;
                }
                fail(connectError(errno));
                return;
            }
            written_ += static_cast<std::size_t>(count);
        }
        want(EPOLLIN);
    }

    void readHead() {
        char buffer[4096];
        while (true) {
            const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    fail(lostText);
                }
                return;
            }
            if (count == 0) {
                fail("The server closed the connection during the WebSocket handshake.");
                return;
            }
            // The blank line may be split between two reads, so the search steps back 3 bytes.
            // With 100 bytes ending in "\r\n\r" it starts at 97 and finds the end when the "\n"
            // arrives.
            const std::size_t from = head_.size() > 3 ? head_.size() - 3 : 0;
            head_.append(buffer, static_cast<std::size_t>(count));
            const std::size_t end = head_.find("\r\n\r\n", from);
            if (end == std::string::npos) {
                if (head_.size() > ws::maxHandshakeHead) {
                    fail("The server's answer to the WebSocket handshake is too large.");
                    return;
                }
                continue;
            }
            // Only the head counts against the limit here; frames that came in the same read lie
            // behind it and may be longer.
            if (end + 4 > ws::maxHandshakeHead) {
                fail("The server's answer to the WebSocket handshake is too large.");
                return;
            }
            handshaken(end + 4);
            return;
        }
    }

    void handshaken(std::size_t headSize) {
        const ws::HandshakeAnswer answer =
            ws::checkHandshake(std::string_view(head_).substr(0, headSize), accept_, offered_);
        if (!answer.accepted) {
            fail(answer.error);
            return;
        }
        // Bytes behind the head are the server's first frames. They have already left the socket,
        // so no event would announce them again; they are copied out before head_ is released and
        // fed to the reader below.
        const std::string rest = head_.substr(headSize);
        head_.clear();
        head_.shrink_to_fit();
        request_.clear();
        request_.shrink_to_fit();
        phase_ = Phase::Open;
        poller_->deadline(id_, 0);
        if (events_.opened) {
            // Before the first message, which may have come with the answer.
            events_.opened(answer.protocol);
        }
        // The owner may have closed from inside `opened`; the close frame is then queued and the
        // rest is dropped.
        if (phase_ != Phase::Open) {
            return;
        }
        // Sends out what was queued during the handshake. This can find the connection broken,
        // hence the second look at the phase before feeding the reader.
        flush();
        if (!rest.empty() && phase_ != Phase::Done) {
            parsed(reader_.feed(rest, *this));
        }
    }

    void parsed(ws::FrameReader::Result result) {
        if (result != ws::FrameReader::Result::Failed || readerFailed_) {
            return;
        }
        // Set whatever the phase, so that readFrames() stops handing bytes to a reader that has
        // failed. Only an open connection answers with a close frame; one that is closing has
        // already sent its own.
        readerFailed_ = true;
        const ws::ProtocolError& error = reader_.error();
        if (phase_ == Phase::Open) {
            owed_ = Owed{Error{error.text}, std::nullopt};
            startClosing(error.code, {});
        }
    }

    void readFrames() {
        for (int i = 0; i < readsPerWakeUp && phase_ != Phase::Done; ++i) {
            // Data is received straight into the reader's own buffer, and filled() then tells it
            // how many bytes to parse, which calls message(), ping() and closed() from here.
            const std::span<char> space = reader_.space();
            const ssize_t count = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    streamEnded();
                }
                return;
            }
            if (count == 0) {
                streamEnded();
                return;
            }
            const bool drained = static_cast<std::size_t>(count) < space.size();
            if (!readerFailed_) {
                parsed(reader_.filled(static_cast<std::size_t>(count), *this));
            }
            // Closing after the server broke the protocol, what it still sends is dropped. A
            // short read took all there was: the epoll set tells when more comes, so no read
            // is spent on finding the socket empty.
            if (drained) {
                return;
            }
        }
    }

    // The stream has ended (or failed).
    void streamEnded() {
        // While closing, the end of the stream is the expected outcome: finish() then tells the
        // stored end, or nothing if the owner closed the connection itself.
        if (phase_ == Phase::Open) {
            endLater(Error{lostText}, std::nullopt);
        }
        finish();
    }

    void flush() {
        while (!outbox_.empty()) {
            std::array<iovec, piecesPerWrite> pieces;
            std::size_t count = 0;
            // Applies to the front frame only. With a 6-byte head, a 10-byte payload and 8 bytes
            // already sent, the head is passed over, skip falls to 2, and the single piece is the
            // payload's last 8 bytes.
            std::size_t skip = frontDone_;
            // A frame may need two pieces, so there must be room for both before it is begun; 128
            // pieces hold 64 whole frames.
            for (auto frame = outbox_.begin(); frame != outbox_.end() && count + 2 <= pieces.size();
                 ++frame) {
                const std::string_view head = frame->head.view();
                if (skip < head.size()) {
                    pieces[count++] = {const_cast<char*>(head.data() + skip), head.size() - skip};
                    skip = 0;
                } else {
                    skip -= head.size();
                }
                if (skip < frame->payload.size()) {
                    pieces[count++] = {frame->payload.data() + skip, frame->payload.size() - skip};
                }
                skip = 0;
            }
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    want(EPOLLIN | EPOLLOUT);
                    return;
                }
                streamEnded();
                return;
            }
            auto done = static_cast<std::size_t>(sent);
            queued_ -= done;
            // Counted from the start of the front frame again. In the example above, 10 bytes sent
            // give 18: the 16-byte frame is removed and 2 bytes of the next one are done.
            done += frontDone_;
            while (!outbox_.empty()) {
                const std::size_t size = outbox_.front().head.size + outbox_.front().payload.size();
                if (done < size) {
                    break;
                }
                done -= size;
                outbox_.pop_front();
            }
            frontDone_ = done;
        }
        frontDone_ = 0;
        want(EPOLLIN);
    }

    struct OutFrame {
        ws::FrameHead head;
        std::string payload;
    };

    std::shared_ptr<SocketPoller> poller_;
    CorePtr core_;
    DirectSocketEvents events_;
    ws::FrameReader reader_;
    Phase phase_ = Phase::Connecting;
    int fd_ = -1;
    std::uint64_t id_ = 0;
    std::uint32_t interest_ = 0;
    std::string host_;
    std::vector<std::string> offered_;
    std::string accept_;
    std::string request_;
    std::size_t written_ = 0;
    std::string head_;
    // Frames by reference, each masked once into its own payload; the front one partly written.
    std::deque<OutFrame> outbox_;
    // Bytes of the front frame, head included, that the socket has taken. It stays below that
    // frame's full size, so each pass of flush() has something to send. queued_ is the size of all
    // frames in outbox_ less this.
    std::size_t frontDone_ = 0;
    std::uint64_t queued_ = 0;
    // The socket's unacknowledged bytes, and the poller's wake-up (plus one) when they were read.
    mutable std::uint64_t outq_ = 0;
    mutable std::uint64_t outqAt_ = 0;
    bool closeSent_ = false;
    // The end the owner hears once the close handshake is over.
    struct Owed {
        Error error;
        std::optional<WebSocketClose> close;
    };
    std::optional<Owed> owed_;
    bool endTold_ = false;
    bool readerFailed_ = false;
};

// The owner's handle. Deleting it does not cut the connection off: an open one still sends its
// queue and a close frame, and none of the owner's callbacks run afterwards.
class OwnHelperSocket final : public DirectWebSocket {
public:
    explicit OwnHelperSocket(std::shared_ptr<HelperSocket> socket) : socket_(std::move(socket)) {}
    ~OwnHelperSocket() override { socket_->close(ws::closeCode::goingAway, {}); }
    OwnHelperSocket(const OwnHelperSocket&) = delete;
    OwnHelperSocket& operator=(const OwnHelperSocket&) = delete;

    void send(WebSocketMessage message) override { socket_->send(std::move(message)); }
    void close(std::uint16_t code, const std::string& reason) override { socket_->close(code, reason); }
    std::uint64_t unsent() const override { return socket_->unsent(); }

private:
    std::shared_ptr<HelperSocket> socket_;
};

} // namespace

std::unique_ptr<DirectWebSocket> openHelperSocket(const std::shared_ptr<SocketPoller>& poller,
                                                  const CorePtr& core, const platform::Request& request,
                                                  DirectSocketEvents events) {
    assert(core->home().isCurrent() && "called off the relay thread");
    const std::optional<Address> address = poller ? literalAddress(request.url) : std::nullopt;
    if (!address) {
        // Names to resolve, TLS, or no epoll set: libsoup's client.
        return openDirectWebSocket(core, request, std::move(events));
    }
    auto socket = std::make_shared<HelperSocket>(poller, core, std::move(events));
    socket->start(request, *address);
    return std::make_unique<OwnHelperSocket>(std::move(socket));
}

} // namespace vantel::gtk
