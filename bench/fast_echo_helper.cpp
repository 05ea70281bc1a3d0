// A fast stand-in for the helper in the relay benchmark: the same port line, handshake (token
// and origin), hello and echo as the shipped Python helper, in C++, one thread per connection,
// so that the helper's own cost does not hide the relay's. The benchmark starts it through the
// bundle's helper script:  fast_echo_helper ORIGIN...  (the origins allowed to connect).

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Upper bound for one frame and also for a message assembled from fragments: 64 << 20 is 67108864
// bytes. serve() drops the connection when either would exceed it.
constexpr std::uint64_t maxMessage = 64u << 20;
constexpr const char* guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Both globals are filled by main() before the first connection thread starts and are only read
// afterwards, so the threads share them without a lock.
std::string token;
std::vector<std::string> origins;

// A stream socket may deliver fewer bytes than asked, so this loops until the count is met. False
// means the peer closed or the read failed, even if part of the data had arrived. A size of zero
// succeeds without touching the socket, which is how empty payloads pass.
bool readExact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Consumes the caller's iovec array: finished parts are skipped and a half-sent one is moved
// forward. With parts of 4 and 1000 bytes and 504 sent, the first is dropped and the second
// resumes at offset 500 with 500 left. An empty part counts as finished at once, so a frame
// without payload ends the loop.
bool writeAll(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t sent = ::writev(fd, parts, count);
        if (sent < 0) {
            return false;
        }
        while (count > 0 && static_cast<std::size_t>(sent) >= parts->iov_len) {
            sent -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

// Sends the data as one final, unmasked frame, gathering header and payload in one write without
// copying the payload. The length field grows with the size: 300 bytes become 126, 1, 44, since 1
// * 256 + 44 = 300.
bool sendFrame(int fd, int opcode, const char* data, std::size_t size) {
    unsigned char head[10];
    std::size_t length = 2;
    head[0] = static_cast<unsigned char>(0x80 | opcode);
    if (size < 126) {
        head[1] = static_cast<unsigned char>(size);
    } else if (size < 65536) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(size >> 8);
        head[3] = static_cast<unsigned char>(size);
        length = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i) {
            head[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
        }
        length = 10;
    }
    iovec parts[2] = {{head, length}, {const_cast<char*>(data), size}};
    return writeAll(fd, parts, 2);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The name must be given in lower case because it is searched in a lowered copy. Lowering keeps
// every offset, so the value is cut from the original text with its case intact, which the key in
// handshake() depends on. A missing header gives an empty string.
std::string header(const std::string& head, const std::string& name) {
    const std::string lowered = lower(head);
    const auto at = lowered.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return {};
    }
    // The 3 skips the line break before the name and the colon after it.
    auto start = at + name.size() + 3;
    const auto end = head.find("\r\n", start);
    while (start < end && head[start] == ' ') {
        ++start;
    }
    return head.substr(start, end - start);
}

bool handshake(int fd) {
    std::string head;
    char c;
    // Reading byte by byte stops exactly after the blank line, so frame bytes that follow stay in
    // the socket for serve(). The size limit keeps an endless request from growing the string.
    while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) {
            return false;
        }
        head += c;
    }
    const std::string target = head.substr(0, head.find("\r\n"));
    // The closing space makes the token match in full; a longer one that merely starts with it is
    // refused.
    const bool tokenOk = target.starts_with("GET /?token=" + token + " ");
    const std::string origin = lower(header(head, "origin"));
    // Compared in lower case on both sides, as main() lowers its arguments. Started without
    // origins, the program refuses every connection.
    const bool originOk = std::find(origins.begin(), origins.end(), origin) != origins.end();
    if (!tokenOk || !originOk) {
        const std::string refusal =
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        return false;
    }
    const std::string key = header(head, "sec-websocket-key") + guid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_Digest(key.data(), key.size(), digest, &digestSize, EVP_sha1(), nullptr);
    // The 20-byte SHA-1 digest encodes to 28 characters plus a terminating zero, which the string
    // conversion below relies on.
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, static_cast<int>(digestSize));
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
    iovec part{const_cast<char*>(answer.data()), answer.size()};
    return writeAll(fd, &part, 1);
}

void unmask(char* data, std::size_t size, const unsigned char key[4]) {
    std::uint32_t word;
    std::memcpy(&word, key, 4);
    // The key twice over, so eight bytes are unmasked per step. Copying with memcpy keeps the key
    // bytes in memory order on any endianness and allows unaligned data.
    const std::uint64_t wide = (static_cast<std::uint64_t>(word) << 32) | word;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= wide;
        std::memcpy(data + i, &chunk, 8);
    }
    // The tail starts at a multiple of 8, hence also of 4, so i % 4 still picks the right key
    // byte.
    for (; i < size; ++i) {
        data[i] = static_cast<char>(data[i] ^ key[i % 4]);
    }
}

// Runs on its own thread and owns the descriptor: every way out of the loop, and a failed
// handshake, ends at the close below.
void serve(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (handshake(fd)) {
        const std::string hello = R"({"t":"hello","app":"","version":1})";
        sendFrame(fd, 0x1, hello.data(), hello.size());
        std::vector<char> message;
        int messageOpcode = 0;
        for (;;) {
            unsigned char head[2];
            if (!readExact(fd, reinterpret_cast<char*>(head), 2)) {
                break;
            }
            const int opcode = head[0] & 0x0f;
            const bool last = (head[0] & 0x80) != 0;
            std::uint64_t size = head[1] & 0x7f;
            if (size >= 126) {
                unsigned char extended[8];
                // Lengths 126 and 127 are markers for a big-endian length in the next 2 or 8
                // bytes.
                const int count = size == 126 ? 2 : 8;
                if (!readExact(fd, reinterpret_cast<char*>(extended), count)) {
                    break;
                }
                size = 0;
                for (int i = 0; i < count; ++i) {
                    size = (size << 8) | extended[i];
                }
            }
            // An unmasked frame keeps the zero key, and unmask() then leaves its data unchanged.
            unsigned char key[4] = {0, 0, 0, 0};
            if ((head[1] & 0x80) != 0 && !readExact(fd, reinterpret_cast<char*>(key), 4)) {
                break;
            }
            // Checked before the buffer grows. Testing size alone first also keeps the sum from
            // wrapping around on a huge 64-bit length.
            if (size > maxMessage || message.size() + size > maxMessage) {
                break;
            }
            // Control frames may arrive between the fragments of a message, so they get a buffer
            // of their own; data frames are appended to what has been gathered.
            const std::size_t at = opcode >= 0x8 ? 0 : message.size();
            std::vector<char> control;
            std::vector<char>& into = opcode >= 0x8 ? control : message;
            into.resize(at + size);
            if (!readExact(fd, into.data() + at, size)) {
                break;
            }
            unmask(into.data() + at, size, key);
            if (opcode == 0x8) {
                // Returns at most the two-byte status code of the close frame, without the reason
                // text.
                sendFrame(fd, 0x8, control.data(), std::min<std::size_t>(control.size(), 2));
                break;
            }
            if (opcode == 0x9) {
                sendFrame(fd, 0xA, control.data(), control.size());
                continue;
            }
            if (opcode != 0x0) {
                messageOpcode = opcode;
            }
            // Fragments are echoed together once the final one is in: opcode 0x1 followed by a
            // final 0x0 goes back as a single 0x1 frame.
            if (last && opcode < 0x8) {
                if (!sendFrame(fd, messageOpcode, message.data(), message.size())) {
                    break;
                }
                // Clearing keeps the capacity, so later messages of similar size need no new
                // allocation.
                message.clear();
            }
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        origins.push_back(lower(argv[i]));
    }
    std::random_device random;
    const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < 32; ++i) {
        token += alphabet[random() % 62];
    }
    // The port stays zero in the address, so the kernel picks a free one and getsockname() reports
    // which.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fast_echo_helper: no listening socket");
        return 1;
    }
    // Written only once the socket listens, so whoever reads the line can connect immediately.
    const std::string line = "#port=" + std::to_string(ntohs(address.sin_port)) + "&token=" + token + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return 1;
    }
    std::fprintf(stderr, "fast echo helper: listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Nothing joins the threads; each one closes its own connection.
            std::thread(serve, fd).detach();
        }
    }
}
