/*
 * Plays a WebSocket helper by hand over blocking sockets, so that a test can hold a connection in
 * a chosen state. Each constructor binds its port before it starts a thread, so url() is right as
 * soon as construction ends; the thread takes one connection, answers its upgrade request and then
 * follows its mode or script. Findings come back through atomics and, for frames, under a mutex,
 * and the waiting accessors poll for them. Each destructor shuts the listener down before it
 * joins, so that an accept still waiting returns.
 */
#include "echo_server.hpp"

#include "platform/gtk/relay/ws_frames.hpp"

#include <cstdint>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vantel::testing {

namespace {

// A listening socket on 127.0.0.1 with a port of the system's choosing, and that port; -1 and 0
// when none could be made. `receiveBuffer` (when not 0) is inherited by accepted connections.
int listenOnLoopback(int& port, int receiveBuffer = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address asks for port 0, so bind picks a free one and getsockname writes it back. From
    // listen on the kernel queues connections, so a client may connect before the thread reaches
    // its accept.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        port = 0;
        // The socket is handed back here too, for the destructor to close; it is the port of 0
        // that tells the constructors to start no thread.
        return listener;
    }
    port = ntohs(address.sin_port);
    return listener;
}

// The request's head, and the key it carries; empty when the peer went first.
std::string readRequestKey(int connection) {
    std::string request;
    char buffer[1024];
    // The head may come in several pieces, so reading goes on to the blank line that ends it.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return {};
        }
        request.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    // With the field at 100 and its line ending at 143, the key starts at 119 and has 143 - 100 -
    // 19 = 24 characters.
    return at == std::string::npos
               ? std::string()
               : request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
}

// A correct answer to a handshake that carried `key`.
std::string switchingProtocols(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           gtk::ws::acceptFor(key) + "\r\n\r\n";
}

// MSG_WAITALL blocks until all `size` bytes are there; an end of the stream or an error gives
// less, and so false. Size 0 succeeds without touching the socket, which the frame loop below uses
// for short frames.
bool readExactly(int connection, unsigned char* into, std::size_t size) {
    return size == 0 || ::recv(connection, into, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

} // namespace

StalledServer::StalledServer(Mode mode) {
    // Little room on the helper's side.
    listener_ = listenOnLoopback(port_, 16 * 1024);
    if (port_ == 0) {
        return;
    }
    thread_ = std::thread([this, mode] {
        connection_ = ::accept(listener_, nullptr, nullptr);
        if (connection_ < 0) {
            return;
        }
        const std::string answer = switchingProtocols(readRequestKey(connection_));
        (void)::send(connection_, answer.data(), answer.size(), MSG_NOSIGNAL);
        // In the frame below, 0x88 is a final frame with opcode 8, 2 is the payload's length, and
        // 0x0f 0xa0 is 15 * 256 + 160 = 4000.
        if (mode == Mode::ClosesFirst) {
            // An unmasked close frame with code 4000; the client's answer is a masked close frame.
            const char close[] = {'\x88', 2, '\x0f', '\xa0'};
            (void)::send(connection_, close, sizeof close, MSG_NOSIGNAL);
            unsigned char head[2];
            if (readExactly(connection_, head, sizeof head) && (head[0] & 0x0f) == 0x8) {
                answered_ = true;
            }
        }
        // And never reads again.
    });
}

// Polls up to 500 times, 10 ms apart, so about five seconds; in Silent mode nothing sets the flag
// and the whole wait is spent.
bool StalledServer::closeAnswered() const {
    for (int i = 0; i < 500 && !answered_; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return answered_;
}

StalledServer::~StalledServer() {
    // Ends the accept, if it is still waiting.
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
        thread_.join();
    }
    // Only after the join: until then the thread may still be setting or using connection_.
    if (connection_ >= 0) {
        ::close(connection_);
    }
    ::close(listener_);
}

ScriptedServer::ScriptedServer(Script script) {
    listener_ = listenOnLoopback(port_);
    if (port_ == 0) {
        return;
    }
    thread_ = std::thread([this, script = std::move(script)] {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        const std::string key = readRequestKey(connection);
        const std::string answer = !script.answer.empty() ? script.answer : switchingProtocols(key);
        // Sent in one piece, so frames in `then` can reach the client together with the end of the
        // handshake.
        const std::string out = answer + script.then;
        (void)::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
        if (script.after == After::ReadsTheClose) {
            // The client's frames: a header, the length, the mask key and the masked payload.
            while (true) {
                unsigned char head[2];
                if (!readExactly(connection, head, 2)) {
                    break;
                }
                std::uint64_t length = head[1] & 0x7f;
                unsigned char extended[8];
                // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes,
                // highest first. For 126 and the bytes 0x01 0x00 the loop below gives 256.
                const std::size_t more = length == 126 ? 2 : length == 127 ? 8 : 0;
                if (!readExactly(connection, extended, more)) {
                    break;
                }
                if (more > 0) {
                    length = 0;
                    for (std::size_t i = 0; i < more; ++i) {
                        length = (length << 8) | extended[i];
                    }
                }
                // The four mask bytes lead the buffer and are there for an empty payload too;
                // payload byte 5 is unmasked with mask byte 1.
                std::vector<unsigned char> payload(4 + length);
                if (!readExactly(connection, payload.data(), payload.size())) {
                    break;
                }
                std::string data;
                for (std::size_t i = 0; i < length; ++i) {
                    data += static_cast<char>(payload[4 + i] ^ payload[i % 4]);
                }
                if ((head[0] & 0x0f) == 0x8) {
                    // The code is the first two bytes, highest first: 0x03 0xe8 is 1000. A close
                    // without a payload gives 0, as does no close.
                    closeCode_ = data.size() >= 2 ? (static_cast<unsigned char>(data[0]) << 8) |
                                                        static_cast<unsigned char>(data[1])
                                                  : 0;
                    break;
                }
                const int opcode = head[0] & 0x0f;
                const std::lock_guard lock(mutex_);
                frames_.push_back(std::string(opcode == 0xA ? "pong "
                                              : opcode == 1 ? "text "
                                                            : "other ") +
                                  data);
            }
        }
        // Set after the last change to closeCode_ and frames_, so whoever sees it true sees their
        // final values.
        done_ = true;
        ::close(connection);
    });
}

// Waits for the end of the thread's work rather than for a code, which is why frames() can call it
// as its own wait.
int ScriptedServer::closeCode() const {
    for (int i = 0; i < 500 && !done_; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return closeCode_;
}

ScriptedServer::~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(listener_);
}

} // namespace vantel::testing
