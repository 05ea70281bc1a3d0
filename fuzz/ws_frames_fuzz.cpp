// The relay's WebSocket client reader: a server's stream read whole and in pieces gives the same
// messages and the same verdict; every text it gives is valid UTF-8 by an independent check,
// nothing is larger than the limit; the handshake check never accepts an answer without the
// right Sec-WebSocket-Accept.

#include "fuzz_check.hpp"
#include "platform/gtk/relay/ws_frames.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vantel::gtk::ws;
using vantel::fuzz::check;

constexpr std::uint64_t limit = 3000;

// Valid UTF-8 by GLib's check, which refuses NUL: NULs are read as another ASCII byte.
bool referenceUtf8(std::string text) {
    // Works on its own copy. The swap cannot change the verdict, since NUL and 'a' are both
    // complete one-byte characters: C3 00 is as broken as C3 61.
    for (char& c : text) {
        if (c == '\0') {
            c = 'a';
        }
    }
    return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

// Flattens each event to one string, led by a letter for its kind, so that two runs compare with
// ==. Returning true from every callback lets the reader carry on.
class Recorder : public FrameSink {
public:
    bool message(bool text, GBytes* bytes) override {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // GLib may give a null pointer for empty bytes, and std::string must not be built from
        // null.
        std::string payload(data != nullptr ? data : "", size);
        check(size <= limit, "no message is larger than the limit");
        check(!text || referenceUtf8(payload), "every text is valid UTF-8");
        told.push_back((text ? "t" : "b") + payload);
        return true;
    }
    bool ping(std::string_view payload) override {
        check(payload.size() <= 125, "control payloads are short");
        told.push_back("p" + std::string(payload));
        return true;
    }
    bool closed(std::optional<std::uint16_t> code, std::string_view reason) override {
        check(!code || isValidCloseCode(*code), "close codes are valid");
        check(referenceUtf8(std::string(reason)), "close reasons are UTF-8");
        // A close without a code is recorded without a number, which keeps it distinct from one
        // that carries a code.
        told.push_back("c" + (code ? std::to_string(*code) : std::string()) + std::string(reason));
        return true;
    }
    std::vector<std::string> told;
};

// Feeds the stream through the reader's own buffer, at most `piece` bytes a turn. `piece` must be
// at least 1, or the loop would make no progress.
std::vector<std::string> read(std::string_view stream, std::size_t piece) {
    FrameReader reader(limit);
    Recorder recorder;
    while (!stream.empty()) {
        const std::span<char> space = reader.space();
        check(!space.empty(), "the reader always has room");
        const std::size_t count = std::min({space.size(), piece, stream.size()});
        std::memcpy(space.data(), stream.data(), count);
        stream.remove_prefix(count);
        const FrameReader::Result result = reader.filled(count, recorder);
        if (result == FrameReader::Result::Failed) {
            const std::uint16_t code = reader.error().code;
            // In the WebSocket protocol these mean a protocol error, data that does not fit its
            // type, and a message too big.
            check(code == 1002 || code == 1007 || code == 1009, "failures have a protocol close code");
            // The failure joins the list, so two runs that fail with different codes, or after
            // different messages, compare as unequal. Nothing is fed after it.
            recorder.told.push_back("!" + std::to_string(code));
            break;
        }
    }
    return recorder.told;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The added 1 keeps the piece size above zero. Only the room the reader offers limits each
    // fill here.
    const auto whole = read(stream, stream.size() + 1);
    // Pieces are 1 to 23 bytes long: a first byte of 25 gives 25 % 23 + 1 = 3.
    const auto pieces = read(stream, static_cast<std::size_t>(data[0] % 23) + 1);
    check(whole == pieces, "the messages and the verdict do not depend on how the stream is split");
    check(isValidUtf8(stream) == referenceUtf8(std::string(stream)),
          "the fast UTF-8 check agrees with GLib's");

    const std::string accept = acceptFor("dGhlIHNhbXBsZSBub25jZQ==");
    // The same bytes now serve as the server's handshake answer, against a fixed key and two
    // offered subprotocols.
    const HandshakeAnswer answer = checkHandshake(stream, accept, {"a", "b"});
    if (answer.accepted) {
        check(std::string_view(stream).find(accept) != std::string_view::npos,
              "an accepted answer has the accept key");
        // An empty protocol means that none was chosen.
        check(answer.protocol.empty() || answer.protocol == "a" || answer.protocol == "b",
              "the chosen subprotocol was offered");
    }
    return 0;
}
