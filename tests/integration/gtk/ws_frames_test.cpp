// The relay's WebSocket client codec: frames as a server sends them, read whole and byte by
// byte; the client's frame headers and masking; UTF-8; the handshake's request and answer.
#include "platform/gtk/relay/ws_frames.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantel::gtk::ws {
namespace {

// A server's frame: unmasked unless `key` is given.
std::string frame(unsigned first, const std::string& payload, const std::string& key = {}) {
    // `first` is the whole first byte, so a case can set a reserved bit or leave out the final
    // bit.
    std::string out(1, static_cast<char>(first));
    const std::size_t size = payload.size();
    const char maskBit = key.empty() ? 0 : '\x80';
    // Lengths have three forms: below 126 in the byte itself, below 65536 as 126 and two bytes,
    // otherwise as 127 and eight bytes, the highest byte first. So 65535 gives 126, ff ff, and
    // 65536 gives 127, 00 00 00 00 00 01 00 00. A key is inserted without masking the payload.
    if (size < 126) {
        out += static_cast<char>(maskBit | static_cast<char>(size));
    } else if (size < 65536) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xff);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i) {
            out += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
        }
    }
    return out + key + payload;
}
// Used alone as a first byte it means opcode 0 with the final bit: the last continuation of a
// fragmented message.
constexpr unsigned fin = 0x80;

// What the reader told, one line per event; the error's code last when it failed.
class Recorder : public FrameSink {
public:
    bool message(bool text, GBytes* bytes) override {
        gsize size = 0;
        // g_bytes_get_data() may return null for empty bytes, and a string must not be built from
        // a null pointer.
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const std::string payload(data != nullptr ? data : "", size);
        // Payloads over 16 bytes are told by their size, so the table can hold messages of 65536
        // bytes as short lines.
        told.push_back(std::string(text ? "text " : "binary ") +
                       (size <= 16 ? payload : std::to_string(size) + " bytes"));
        return true;
    }
    bool ping(std::string_view payload) override {
        told.push_back("ping " + std::string(payload));
        return true;
    }
    bool closed(std::optional<std::uint16_t> code, std::string_view reason) override {
        told.push_back("close " + (code ? std::to_string(*code) : std::string("none")) + " " +
                       std::string(reason));
        return true;
    }
    std::vector<std::string> told;
};

// Feeds the stream in pieces of `piece` bytes, which must not be zero or the loop would not
// advance. It stops at the first result other than Go. Events told before a failure stay in the
// list, ahead of the error line.
std::vector<std::string> readAll(const std::string& stream, std::size_t piece, std::uint64_t max) {
    FrameReader reader(max);
    Recorder recorder;
    FrameReader::Result result = FrameReader::Result::Go;
    for (std::size_t at = 0; at < stream.size() && result == FrameReader::Result::Go; at += piece) {
        result = reader.feed(std::string_view(stream).substr(at, piece), recorder);
    }
    if (result == FrameReader::Result::Failed) {
        recorder.told.push_back("error " + std::to_string(reader.error().code));
    }
    return recorder.told;
}

struct ReadCase {
    const char* name;
    std::string stream;
    std::vector<std::string> told;
    std::uint64_t max = 1 << 20;
};

TEST(WsFramesTest, TheReaderGivesTheServersFramesOrTheRightCloseCodeHoweverTheStreamIsSplit) {
    // One character of two bytes, cut between them by the cases on split UTF-8.
    const std::string e = "\xc3\xa9";
    // The sizes 125, 126, 65535 and 65536 lie on both sides of the points where the length form
    // changes. The pong between fragments is read without an event. Close codes are two big-endian
    // bytes: "\x0f\xa0" is 4000, "\x03\xed" is 1005 and "\x03\xe8" is 1000. With a limit of 1000,
    // fragments of 600 + 400 pass and 600 + 401 fail, so the limit counts the whole message.
    const std::vector<ReadCase> cases = {
        {"empty text", frame(fin | 1, ""), {"text "}},
        {"125 bytes", frame(fin | 2, std::string(125, 'a')), {"binary 125 bytes"}},
        {"126 bytes", frame(fin | 2, std::string(126, 'a')), {"binary 126 bytes"}},
        {"65535 bytes", frame(fin | 1, std::string(65535, 'a')), {"text 65535 bytes"}},
        {"65536 bytes", frame(fin | 1, std::string(65536, 'a')), {"text 65536 bytes"}},
        {"U+0000 is text", frame(fin | 1, std::string("a\0b", 3)), {"text " + std::string("a\0b", 3)}},
        {"fragments", frame(1, "he") + frame(0, "ll") + frame(fin, "o"), {"text hello"}},
        {"large fragments",
         frame(2, std::string(70000, 'x')) + frame(fin, std::string(5000, 'y')),
         {"binary 75000 bytes"}},
        {"controls between fragments",
         frame(1, "a") + frame(fin | 9, "p") + frame(fin | 10, "q") + frame(fin, "b"),
         {"ping p", "text ab"}},
        {"UTF-8 split across fragments", frame(1, e.substr(0, 1)) + frame(fin, e.substr(1)), {"text " + e}},
        {"close with code and reason",
         frame(fin | 8, "\x0f\xa0"
                        "bye"),
         {"close 4000 bye"}},
        {"close without payload", frame(fin | 8, ""), {"close none "}},
        {"reserved bit", frame(fin | 0x40 | 1, "x"), {"error 1002"}},
        {"masked by the server", frame(fin | 1, "x", "abcd"), {"error 1002"}},
        {"unknown opcode", frame(fin | 3, "x"), {"error 1002"}},
        {"long control frame", frame(fin | 9, std::string(126, 'p')), {"error 1002"}},
        {"fragmented control frame", frame(9, "p"), {"error 1002"}},
        {"continuation without a message", frame(fin, "x"), {"error 1002"}},
        {"a message inside a message", frame(1, "a") + frame(fin | 1, "b"), {"error 1002"}},
        {"invalid UTF-8", frame(fin | 1, "\xff"), {"error 1007"}},
        {"UTF-8 cut short at the end", frame(1, "a") + frame(fin, e.substr(0, 1)), {"error 1007"}},
        {"close of one byte", frame(fin | 8, "\x03"), {"error 1002"}},
        {"close code 1005", frame(fin | 8, "\x03\xed"), {"error 1002"}},
        {"close reason not UTF-8", frame(fin | 8, "\x03\xe8\xff"), {"error 1007"}},
        {"too big in one frame", frame(fin | 2, std::string(1001, 'x')), {"error 1009"}, 1000},
        {"too big in fragments",
         frame(2, std::string(600, 'x')) + frame(fin, std::string(401, 'x')),
         {"error 1009"},
         1000},
        {"just the limit",
         frame(2, std::string(600, 'x')) + frame(fin, std::string(400, 'x')),
         {"binary 1000 bytes"},
         1000},
        {"messages after messages",
         frame(fin | 1, "one") + frame(fin | 2, std::string(5000, 'z')) + frame(fin | 1, "two"),
         {"text one", "binary 5000 bytes", "text two"}},
    };
    // The events must not depend on how the stream is cut. Single bytes split every header and
    // character; 4099 cuts large payloads at uneven places, the 65546 bytes of the 65536 case into
    // 16 reads.
    for (const ReadCase& c : cases) {
        EXPECT_EQ(readAll(c.stream, c.stream.size(), c.max), c.told) << c.name << ", whole";
        EXPECT_EQ(readAll(c.stream, 1, c.max), c.told) << c.name << ", byte by byte";
        EXPECT_EQ(readAll(c.stream, 4099, c.max), c.told) << c.name << ", in 4099-byte reads";
    }
}

TEST(WsFramesTest, ALargePayloadIsReadStraightIntoItsMessage) {
    FrameReader reader(1 << 20);
    Recorder recorder;
    const std::string stream = frame(fin | 2, std::string(100000, 'q'));
    // The first ten bytes are exactly the header: two, then eight of length. No payload has been
    // read yet, so the reader can offer room for all 100000 bytes.
    ASSERT_EQ(reader.feed(stream.substr(0, 10), recorder), FrameReader::Result::Go);
    const std::span<char> space = reader.space();
    // The rest of the payload, and not a byte of what follows it.
    ASSERT_EQ(space.size(), stream.size() - 10);
    // Fills the span as a recv() into it would; filled() then learns how many bytes arrived and
    // completes the message.
    std::memcpy(space.data(), stream.data() + 10, space.size());
    EXPECT_EQ(reader.filled(space.size(), recorder), FrameReader::Result::Go);
    EXPECT_EQ(recorder.told, std::vector<std::string>{"binary 100000 bytes"});
}

TEST(WsFramesTest, ClientHeadersCarryTheLengthAndKeyAndMaskingIsItsOwnInverse) {
    const MaskKey key{0x12, 0x34, 0x56, 0x78};
    // 0x81 is a final text frame. The second byte is 0x80 for masking plus the length form: 125
    // gives fd, 126 gives fe with 00 7e, 65536 gives ff with eight bytes. The four key bytes come
    // last. Sizes are passed to the strings because zero bytes would otherwise end them.
    const std::vector<std::pair<std::uint64_t, std::string>> heads = {
        {0, std::string("\x81\x80\x12\x34\x56\x78", 6)},
        {125, std::string("\x81\xfd\x12\x34\x56\x78", 6)},
        {126, std::string("\x81\xfe\x00\x7e\x12\x34\x56\x78", 8)},
        {65535, std::string("\x81\xfe\xff\xff\x12\x34\x56\x78", 8)},
        {65536, std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00\x12\x34\x56\x78", 14)},
    };
    for (const auto& [size, expected] : heads) {
        EXPECT_EQ(clientHead(Opcode::Text, size, key).view(), expected) << size;
    }
    // Every length and alignment of the word-at-a-time loop against byte-by-byte XOR.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t size = 0; size < 40; ++size) {
            std::string data(offset + size, '\0');
            for (std::size_t i = 0; i < data.size(); ++i) {
                // Neighbouring bytes differ, so a key applied at the wrong position shows in the
                // result.
                data[i] = static_cast<char>(i * 7 + 3);
            }
            std::string expected = data;
            for (std::size_t i = 0; i < size; ++i) {
                // The key starts anew at the payload's first byte, wherever that lies in memory:
                // at offset 3, byte 3 takes key[0].
                expected[offset + i] = static_cast<char>(expected[offset + i] ^ key[i % 4]);
            }
            std::string masked = data;
            mask(masked.data() + offset, size, key);
            // The whole string is compared, including the bytes before the offset, which masking
            // must leave alone.
            EXPECT_EQ(masked, expected) << offset << "+" << size;
            mask(masked.data() + offset, size, key);
            EXPECT_EQ(masked, data);
        }
    }
}

TEST(WsFramesTest, Utf8IsCheckedAsTheStandardDefinesIt) {
    // The valid end is U+10FFFF, f4 8f bf bf; f4 90 80 80 lies one above it. c0 80 and e0 80 80
    // are longer forms than their characters need, and ed a0 80 is a surrogate. The ASCII runs
    // before a bad byte are for a check that skips whole words: in the last case eight plain bytes
    // are followed by a character cut short.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {std::string("\0", 1), true},
        {"plain ASCII longer than a word", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"ASCII run then \xff", false},
        {"\xc0\x80", false},
        {"\xe0\x80\x80", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x82", false},
        {"\x80", false},
        {"12345678\xc3", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(text);
    }
}

TEST(WsFramesTest, TheHandshakeIsAskedAndItsAnswerCheckedStrictly) {
    // The example of RFC 6455.
    EXPECT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The value of X-Bad holds a line break, which would start a header of its own. The expected
    // request lacks that header entirely, while the other two follow the fixed ones in the given
    // order.
    const std::string request = handshakeRequest(
        "/?token=t", "127.0.0.1:5000",
        {{"Origin", "https://door"}, {"Sec-WebSocket-Protocol", "a, b"}, {"X-Bad", "v\r\nInjected: 1"}},
        "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(request,
              "GET /?token=t HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nOrigin: https://door\r\nSec-WebSocket-Protocol: a, b\r\n\r\n");

    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    // Ends without the blank line, so a case can add headers before closing the head with its own
    // "\r\n".
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n";
    // `result` covers both outcomes: "ok " and the chosen subprotocol, or the error text. "ok "
    // with nothing after it means accepted without a subprotocol.
    struct AnswerCase {
        const char* name;
        std::string head;
        std::string result;
    };
    // Header names and the upgrade tokens match in any case, and Connection may be a list. A
    // second Sec-WebSocket-Accept is refused even though both values are right, and a line that
    // starts with a space counts as not HTTP.
    const std::vector<AnswerCase> cases = {
        {"accepted", good + "\r\n", "ok "},
        {"a subprotocol offered", good + "Sec-WebSocket-Protocol: b\r\n\r\n", "ok b"},
        {"names in any case",
         "HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
         "sec-websocket-accept: " +
             accept + "\r\n\r\n",
         "ok "},
        {"refused", "HTTP/1.1 403 Forbidden\r\n\r\n",
         "The server refused the WebSocket connection (HTTP 403 Forbidden)."},
        {"not HTTP", "SSH-2.0\r\n\r\n", "The server's answer to the WebSocket handshake is not HTTP."},
        {"no upgrade",
         "HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
         "The server did not upgrade the connection to a WebSocket."},
        {"wrong accept",
         "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
         "The server's Sec-WebSocket-Accept does not answer the handshake."},
        {"two accepts", good + "Sec-WebSocket-Accept: " + accept + "\r\n\r\n",
         "The server's Sec-WebSocket-Accept does not answer the handshake."},
        {"a subprotocol not offered", good + "Sec-WebSocket-Protocol: c\r\n\r\n",
         "The server chose a WebSocket subprotocol that was not offered."},
        {"an extension", good + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "The server chose a WebSocket extension that was not offered."},
        {"a folded line", good + " folded\r\n\r\n",
         "The server's answer to the WebSocket handshake is not HTTP."},
    };
    for (const AnswerCase& c : cases) {
        // Offers a and b, which is why the answer b is taken and c is refused.
        const HandshakeAnswer answer = checkHandshake(c.head, accept, {"a", "b"});
        EXPECT_EQ(answer.accepted ? "ok " + answer.protocol : answer.error, c.result) << c.name;
    }
}

} // namespace
} // namespace vantel::gtk::ws
