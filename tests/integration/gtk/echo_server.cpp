#include "echo_server.hpp"

#include <cstdint>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vantel::testing {

namespace {

// The Sec-WebSocket-Accept answer to a key.
std::string acceptKey(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(joined.data()),
                      static_cast<gssize>(joined.size()));
    guint8 digest[20];
    gsize length = sizeof digest;
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    gchar* encoded = g_base64_encode(digest, length);
    std::string answer(encoded);
    g_free(encoded);
    return answer;
}

} // namespace

StalledServer::StalledServer(Mode mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Inherited by the accepted connection: little room on the helper's side.
    const int small = 16 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, mode] {
        connection_ = ::accept(listener_, nullptr, nullptr);
        if (connection_ < 0) {
            return;
        }
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t count = ::recv(connection_, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(count));
        }
        const std::string field = "Sec-WebSocket-Key: ";
        const auto at = request.find(field);
        const std::string key =
            at == std::string::npos
                ? std::string()
                : request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                   acceptKey(key) + "\r\n\r\n";
        (void)::send(connection_, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (mode == Mode::ClosesFirst) {
            // An unmasked close frame with code 4000; the client's answer is a masked close frame.
            const char close[] = {'\x88', 2, '\x0f', '\xa0'};
            (void)::send(connection_, close, sizeof close, MSG_NOSIGNAL);
            unsigned char head[2];
            if (::recv(connection_, head, sizeof head, MSG_WAITALL) == 2 && (head[0] & 0x0f) == 0x8) {
                answered_ = true;
            }
        }
        // And never reads again.
    });
}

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
    if (connection_ >= 0) {
        ::close(connection_);
    }
    ::close(listener_);
}

namespace {

// The request's head, and the key it carries; empty when the peer went first.
std::string readRequestKey(int connection) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return {};
        }
        request.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    return at == std::string::npos
               ? std::string()
               : request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
}

bool readExactly(int connection, unsigned char* into, std::size_t size) {
    return size == 0 || ::recv(connection, into, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

} // namespace

ScriptedServer::ScriptedServer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        const std::string key = readRequestKey(connection);
        const std::string answer = !script.answer.empty()
                                       ? script.answer
                                       : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                             acceptKey(key) + "\r\n\r\n";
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
                std::vector<unsigned char> payload(4 + length);
                if (!readExactly(connection, payload.data(), payload.size())) {
                    break;
                }
                std::string data;
                for (std::size_t i = 0; i < length; ++i) {
                    data += static_cast<char>(payload[4 + i] ^ payload[i % 4]);
                }
                if ((head[0] & 0x0f) == 0x8) {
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
        done_ = true;
        ::close(connection);
    });
}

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
