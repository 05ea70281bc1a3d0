#pragma once

// The client side of the WebSocket protocol (RFC 6455) as bytes: the opening handshake, frame
// headers, masking, UTF-8 checks and a reader of the server's frames. No sockets here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <glib.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantel::gtk::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

namespace closeCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t noStatus = 1005;
inline constexpr std::uint16_t invalidPayload = 1007;
inline constexpr std::uint16_t tooBig = 1009;
} // namespace closeCode

using MaskKey = std::array<std::uint8_t, 4>;

// Whether `text` is valid UTF-8; U+0000 is valid. Runs of ASCII are checked eight bytes at a time.
bool isValidUtf8(std::string_view text);

// XORs `size` bytes at `data` with the repeated `key`, a word at a time.
void mask(char* data, std::size_t size, MaskKey key);

// A client frame's header: final, with `opcode`, `size` bytes of payload and the mask key.
struct FrameHead {
    std::array<char, 14> bytes{};
    std::uint8_t size = 0;
    std::string_view view() const { return {bytes.data(), size}; }
};
FrameHead clientHead(Opcode opcode, std::uint64_t size, MaskKey key);

// A close frame's payload: the code and as much of `reason` as fits (123 bytes, whole
// characters); none for 1005, which is never sent.
std::string closePayload(std::uint16_t code, std::string_view reason);

// Whether a peer may send `code` in a close frame.
bool isValidCloseCode(std::uint16_t code);

// The opening handshake's request for `target` (path and query) on `host` (with the port when
// it is not the default one), with `headers` ("Origin", "Sec-WebSocket-Protocol" with the
// subprotocols offered, any other header as given) and `key` (base64 of 16 random bytes).
// A header whose name or value holds a line break or NUL is left out.
std::string handshakeRequest(std::string_view target, std::string_view host,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view key);

// The Sec-WebSocket-Accept answer to `key`.
std::string acceptFor(std::string_view key);

// The subprotocols of a Sec-WebSocket-Protocol value, "a, b".
std::vector<std::string> protocolList(std::string_view value);

// The largest answer to the handshake read, up to and including its blank line.
inline constexpr std::size_t maxHandshakeHead = 16 * 1024;

// What the server's answer to the handshake says: the subprotocol it chose, or why it is refused.
struct HandshakeAnswer {
    bool accepted = false;
    std::string protocol;
    std::string error;
};
// `head`: the answer up to and including its blank line.
HandshakeAnswer checkHandshake(std::string_view head, std::string_view accept,
                               const std::vector<std::string>& offered);

// Where the reader hands what it read. Each call returns false to stop reading.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // A whole message (fragments joined, text checked); the bytes are lent for the call.
    virtual bool message(bool text, GBytes* bytes) = 0;
    virtual bool ping(std::string_view payload) = 0;
    // The server's close frame: its code (none when it had no payload) and reason.
    virtual bool closed(std::optional<std::uint16_t> code, std::string_view reason) = 0;
};

struct ProtocolError {
    std::uint16_t code = 0;
    std::string text;
};

// Reads a server's frames. Bytes go into space(), then filled() parses them. A large payload is
// read straight into its message's buffer, which becomes the message's GBytes: no copy, no
// zero-fill.
class FrameReader {
public:
    explicit FrameReader(std::uint64_t maxMessage);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    enum class Result { Go, Stopped, Failed };
    // Where the next read goes; never empty while the reader can go on.
    std::span<char> space();
    // `count` bytes were read into space().
    Result filled(std::size_t count, FrameSink& sink);
    // Copies `bytes` in through space() and parses them.
    Result feed(std::string_view bytes, FrameSink& sink);
    // Why the reader failed (Failed, and every call after it).
    const ProtocolError& error() const { return error_; }

private:
    Result parse(FrameSink& sink);
    Result endFrame(FrameSink& sink);
    Result fail(std::uint16_t code, std::string text);
    void reserve(std::uint64_t size);

    std::uint64_t maxMessage_;
    std::unique_ptr<char[]> staging_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool direct_ = false;
    bool failed_ = false;
    ProtocolError error_;
    // The frame being read.
    bool inFrame_ = false;
    Opcode opcode_ = Opcode::Continuation;
    bool final_ = false;
    std::uint64_t remaining_ = 0;
    std::string control_;
    // The message being gathered, in memory of g_malloc's that its GBytes takes.
    bool inMessage_ = false;
    bool text_ = false;
    char* message_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
};

} // namespace vantel::gtk::ws
