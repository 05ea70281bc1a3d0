/*
 * Builds the client's handshake request and frame heads, judges the server's answer, and turns
 * received bytes into whole messages and control frames. FrameReader is driven in pairs: space()
 * chooses between the staging buffer and the message's own buffer and records the choice, and the
 * filled() that follows relies on it. From there parse() takes heads and payloads out of staging,
 * and endFrame() checks each finished frame and hands it to the sink. A failure is kept: once
 * fail() has run, filled() and feed() parse nothing more.
 */
#include "platform/gtk/relay/ws_frames.hpp"

#include <algorithm>
#include <cstring>

namespace vantel::gtk::ws {

namespace {

// Must stay well above the longest frame head, 10 bytes, as a head is only parsed once all of it
// is in staging.
constexpr std::size_t stagingSize = 64 * 1024;
// Payloads at least this large, with nothing staged, are read straight into their message.
constexpr std::uint64_t directAtLeast = 4096;
// The top bit of each of eight bytes. A word with none of them set is eight ASCII characters.
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the valid sequence at `data`, which starts with a byte >= 0x80; 0 when invalid.
std::size_t sequenceLength(const unsigned char* data, std::size_t left) {
    const unsigned char lead = data[0];
    // 0x80 to 0xBF cannot start a character, 0xC0 and 0xC1 could only start overlong forms, and
    // leads above 0xF4 would pass U+10FFFF.
    if (lead < 0xC2 || lead > 0xF4) {
        return 0;
    }
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A character cut off by the end of the text is invalid, so a caller must pass whole text and
    // not a fragment of it.
    if (left < length) {
        return 0;
    }
    const unsigned char second = data[1];
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Only these four leads narrow the second byte. E0 80 80 would be an overlong U+0000, ED A0 80
    // the surrogate U+D800, F0 80 80 80 overlong again, and F4 90 80 80 would be U+110000.
    if (lead == 0xE0) {
        low = 0xA0;
    } else if (lead == 0xED) {
        high = 0x9F;
    } else if (lead == 0xF0) {
        low = 0x90;
    } else if (lead == 0xF4) {
        high = 0x8F;
    }
    if (second < low || second > high) {
        return 0;
    }
    // The second byte is already checked against its own range, so the loop starts at the third.
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(data[i])) {
            return 0;
        }
    }
    return length;
}

// Sizes are compared first because a string_view has no terminator to stop the comparison. The
// ASCII comparison does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether the comma-separated `value` holds `token`, in any case.
bool hasToken(std::string_view value, std::string_view token) {
    while (true) {
        const std::size_t comma = value.find(',');
        if (equalsIgnoringCase(trimmed(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

// Refuses text that could end a header line early and start another. The explicit length 3 keeps
// the NUL in the searched set; built from the bare literal, the view would stop before it.
bool isSafeHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        while (i + 8 <= size) {
            std::uint64_t word;
            // Copied rather than read through a cast pointer, as data + i need not be aligned for
            // a 64-bit read.
            std::memcpy(&word, data + i, sizeof word);
            if ((word & highBits) != 0) {
                break;
            }
            i += 8;
        }
        // Steps to the non-ASCII byte that stopped the word loop, or through a tail of fewer than
        // eight bytes.
        while (i < size && data[i] < 0x80) {
            ++i;
        }
        if (i == size) {
            return true;
        }
        const std::size_t length = sequenceLength(data + i, size - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// Masking is its own inverse: applying the same key twice gives the data back. The key always
// starts at data[0], so a payload has to be masked in one call, or in pieces whose sizes before
// the last are multiples of four.
void mask(char* data, std::size_t size, MaskKey key) {
    unsigned char repeated[8];
    for (std::size_t i = 0; i < sizeof repeated; ++i) {
        repeated[i] = key[i & 3];
    }
    std::uint64_t word;
    // Key bytes are laid out in memory order and loaded the same way as the data, so the result is
    // the same on either byte order.
    std::memcpy(&word, repeated, sizeof word);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, sizeof chunk);
        chunk ^= word;
        std::memcpy(data + i, &chunk, sizeof chunk);
    }
    // Eight is a multiple of the key's four bytes, so the key is still in step here. With 11
    // bytes, the word loop covers 0 to 7 and the bytes 8, 9 and 10 take key[0], key[1] and key[2].
    for (; i < size; ++i) {
        data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ key[i & 3]);
    }
}

// Picks the shortest of the three length forms and puts the key right after it. A size of 5 gives
// a 6-byte head; 300 is 0x012C, so the length bytes are 126, 0x01, 0x2C and the head has 8 bytes;
// from 65536 on it has 14, which fills the array. The 0x80 in the second byte marks the payload as
// masked, so the caller must mask it with the same key.
FrameHead clientHead(Opcode opcode, std::uint64_t size, MaskKey key) {
    FrameHead head;
    auto* bytes = reinterpret_cast<unsigned char*>(head.bytes.data());
    bytes[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(opcode));
    std::size_t at = 2;
    if (size < 126) {
        bytes[1] = static_cast<unsigned char>(0x80 | size);
    } else if (size < 65536) {
        bytes[1] = 0x80 | 126;
        bytes[2] = static_cast<unsigned char>(size >> 8);
        bytes[3] = static_cast<unsigned char>(size);
        at = 4;
    } else {
        bytes[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i) {
            bytes[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
        }
        at = 10;
    }
    std::memcpy(bytes + at, key.data(), key.size());
    head.size = static_cast<std::uint8_t>(at + key.size());
    return head;
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
    if (code == closeCode::noStatus) {
        return {};
    }
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    // A control frame carries at most 125 bytes and the code takes two of them.
    std::size_t keep = std::min<std::size_t>(reason.size(), 123);
    // If the first byte left out is a continuation byte, the cut is inside a character, so it
    // moves back to that character's start. With 122 ASCII bytes and a two-byte character, keep
    // starts at 123, reason[123] is a continuation byte, and 122 bytes are kept.
    while (keep > 0 && keep < reason.size() && isContinuation(static_cast<unsigned char>(reason[keep]))) {
        --keep;
    }
    payload.append(reason.substr(0, keep));
    return payload;
}

// Leaves out 1004 to 1006 and 1015, which must not appear in a frame, and the unassigned ranges.
// closePayload() does not consult this; endFrame() applies it to what the server sent.
bool isValidCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string handshakeRequest(std::string_view target, std::string_view host,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view key) {
    std::string request = "GET ";
    request.append(target.empty() ? "/" : target);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(host);
    request.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
    request.append(key);
    request.append("\r\nSec-WebSocket-Version: 13\r\n");
    for (const auto& [name, value] : headers) {
        // The header is skipped without an error, and the others still go out. A colon in the name
        // would make the server split the line at a different place.
        if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value) ||
            name.find(':') != std::string::npos) {
            continue;
        }
        request.append(name);
        request.append(": ");
        request.append(value);
        request.append("\r\n");
    }
    request.append("\r\n");
    return request;
}

// Base64 of the SHA-1 of the key followed by the protocol's fixed GUID. The key is hashed as its
// base64 text, not decoded first; the 20-byte digest gives 28 characters.
std::string acceptFor(std::string_view key) {
    const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(joined.data()),
                      static_cast<gssize>(joined.size()));
    guint8 digest[20];
    // In and out: the room in digest going in, the bytes written coming out.
    gsize length = sizeof digest;
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    gchar* encoded = g_base64_encode(digest, length);
    std::string answer(encoded);
    g_free(encoded);
    return answer;
}

std::vector<std::string> protocolList(std::string_view value) {
    std::vector<std::string> list;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view item = trimmed(value.substr(0, comma));
        // Empty items are dropped, so "a, ,b" gives "a" and "b".
        if (!item.empty()) {
            list.emplace_back(item);
        }
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
    return list;
}

// Checks in order the status line, the headers' form, the upgrade, the accept value, extensions
// and the subprotocol; the first that does not hold sets the error. accepted turns true only after
// all of them.
HandshakeAnswer checkHandshake(std::string_view head, std::string_view accept,
                               const std::vector<std::string>& offered) {
    HandshakeAnswer answer;
    // Returns a copy of answer with accepted still false, so each refusal is a single return.
    const auto refuse = [&answer](std::string text) {
        answer.error = std::move(text);
        return answer;
    };
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    // "HTTP/1.1 101 Switching Protocols"
    if (lineEnd == std::string_view::npos || !status.starts_with("HTTP/1.") || status.size() < 12 ||
        status[8] != ' ' || !g_ascii_isdigit(status[9]) || !g_ascii_isdigit(status[10]) ||
        !g_ascii_isdigit(status[11]) || (status.size() > 12 && status[12] != ' ')) {
        return refuse("The server's answer to the WebSocket handshake is not HTTP.");
    }
    const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    if (code != 101) {
        std::string text = "The server refused the WebSocket connection (HTTP " + std::to_string(code);
        // The reason phrase starts after the space at index 12, so "HTTP/1.1 403 Forbidden" ends
        // the text with "(HTTP 403 Forbidden).". Lines are split at CR LF only, so a lone CR, LF
        // or a NUL can still be in the phrase, and then it is left out.
        const std::string_view reason = status.size() > 13 ? trimmed(status.substr(13)) : std::string_view{};
        if (!reason.empty() && isSafeHeaderText(reason)) {
            text += " ";
            text += reason;
        }
        return refuse(text + ").");
    }
    std::string upgrade;
    std::string connection;
    std::vector<std::string_view> accepts;
    std::vector<std::string_view> protocols;
    bool extensions = false;
    std::string_view rest = head.substr(lineEnd + 2);
    while (true) {
        const std::size_t end = rest.find("\r\n");
        // Each line needs its CR LF and the headers need their blank line; a head cut short is
        // refused rather than judged by the headers that did arrive.
        if (end == std::string_view::npos) {
            return refuse("The server's answer to the WebSocket handshake is not HTTP.");
        }
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        // A line starting with a space or tab would be the old folded form of the previous header.
        // It is refused, not joined.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
            return refuse("The server's answer to the WebSocket handshake is not HTTP.");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Upgrade")) {
            // Repeated headers count as one list, so values are joined with commas. The comma at
            // the end only adds an empty item, which matches no token.
            upgrade += std::string(value) + ",";
        } else if (equalsIgnoringCase(name, "Connection")) {
            connection += std::string(value) + ",";
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Accept")) {
            accepts.push_back(value);
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) {
            protocols.push_back(value);
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Extensions")) {
            extensions = extensions || !value.empty();
        }
    }
    if (!hasToken(upgrade, "websocket") || !hasToken(connection, "upgrade")) {
        return refuse("The server did not upgrade the connection to a WebSocket.");
    }
    // Exactly one accept header, compared with case, since base64 distinguishes it.
    if (accepts.size() != 1 || accepts.front() != accept) {
        return refuse("The server's Sec-WebSocket-Accept does not answer the handshake.");
    }
    // An extension could change what the frames mean, and parse() fails on the reserved bits that
    // extensions use. A header with an empty value is let through.
    if (extensions) {
        return refuse("The server chose a WebSocket extension that was not offered.");
    }
    // No subprotocol header is accepted even when some were offered, and protocol is then empty. A
    // chosen one must match an offered one exactly, including case.
    if (protocols.size() > 1 || (protocols.size() == 1 && std::find(offered.begin(), offered.end(),
                                                                    protocols.front()) == offered.end())) {
        return refuse("The server chose a WebSocket subprotocol that was not offered.");
    }
    answer.accepted = true;
    answer.protocol = protocols.empty() ? std::string() : std::string(protocols.front());
    return answer;
}

FrameReader::FrameReader(std::uint64_t maxMessage)
    : maxMessage_(maxMessage), staging_(new char[stagingSize]) {}

FrameReader::~FrameReader() {
    // Frees a message that was still being gathered; one already delivered has left message_ null.
    g_free(message_);
}

// The direct span is exactly the rest of the frame, so a read cannot run into the next frame's
// head, which has to land in staging. The memory is there already: parse() reserved the whole
// payload when it read the head. Each read needs its own call, since filled() clears direct_ and
// the position moves.
std::span<char> FrameReader::space() {
    const bool data = opcode_ == Opcode::Continuation || opcode_ == Opcode::Text || opcode_ == Opcode::Binary;
    // Staged bytes come earlier in the stream than the next read, so the direct path has to wait
    // until staging is empty.
    if (inFrame_ && data && begin_ == end_ && remaining_ >= directAtLeast) {
        direct_ = true;
        return {message_ + size_, static_cast<std::size_t>(remaining_)};
    }
    direct_ = false;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0 && stagingSize - end_ < 16) {
        std::memmove(staging_.get(), staging_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return {staging_.get() + end_, stagingSize - end_};
}

// For bytes that arrived some other way than a read into space(). They may span several frames, so
// space() is asked again for each piece. On Stopped or Failed the rest of the bytes is not taken.
FrameReader::Result FrameReader::feed(std::string_view bytes, FrameSink& sink) {
    while (!bytes.empty()) {
        if (failed_) {
            return Result::Failed;
        }
        const std::span<char> room = space();
        const std::size_t count = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), count);
        bytes.remove_prefix(count);
        const Result result = filled(count, sink);
        if (result != Result::Go) {
            return result;
        }
    }
    return failed_ ? Result::Failed : Result::Go;
}

FrameReader::Result FrameReader::filled(std::size_t count, FrameSink& sink) {
    if (failed_) {
        return Result::Failed;
    }
    // The bytes are already in place in message_; only the counts move. The bounds of staging are
    // untouched, and they were equal when space() chose this path.
    if (direct_) {
        direct_ = false;
        size_ += count;
        remaining_ -= count;
        if (remaining_ > 0) {
            return Result::Go;
        }
        const Result result = endFrame(sink);
        if (result != Result::Go) {
            return result;
        }
        return parse(sink);
    }
    end_ += count;
    return parse(sink);
}

// The code is the one that fits a close frame for this failure. inFrame_, the staged bytes and any
// partial message stay as they are, as nothing is parsed afterwards.
FrameReader::Result FrameReader::fail(std::uint16_t code, std::string text) {
    failed_ = true;
    error_ = {code, std::move(text)};
    return Result::Failed;
}

// Makes room for `size` bytes in all, not `size` more. With 1000 bytes gathered and a 200-byte
// fragment coming, 1200 are needed and the capacity becomes 2000, or maxMessage_ if that is lower
// but still enough. Doubling keeps many small fragments from copying the message each time.
void FrameReader::reserve(std::uint64_t size) {
    if (size <= capacity_) {
        return;
    }
    // A message of one frame gets exactly its size; fragments grow it by doubling.
    std::uint64_t capacity =
        inMessage_ && size_ > 0 ? std::max(size, std::min(capacity_ * 2, maxMessage_)) : size;
    // g_realloc ends the program when memory runs out, so there is no null to check, and it
    // accepts the null message_ of a new message.
    message_ = static_cast<char*>(g_realloc(message_, static_cast<gsize>(capacity)));
    capacity_ = capacity;
}

// Alternates between a head (inFrame_ false) and its payload (inFrame_ true) until staging runs
// dry or a result other than Go comes up. Nothing is consumed from an incomplete head: it is read
// again from its first byte once more has arrived.
FrameReader::Result FrameReader::parse(FrameSink& sink) {
    while (true) {
        if (!inFrame_) {
            const std::size_t available = end_ - begin_;
            if (available < 2) {
                return Result::Go;
            }
            const auto* bytes = reinterpret_cast<const unsigned char*>(staging_.get() + begin_);
            const bool final = (bytes[0] & 0x80) != 0;
            const unsigned opcode = bytes[0] & 0x0f;
            const unsigned length7 = bytes[1] & 0x7f;
            // The first two bytes are enough for the checks up to headSize, so a bad frame fails
            // without waiting for its longer length field.
            if ((bytes[0] & 0x70) != 0) {
                return fail(closeCode::protocolError, "The server sent a frame with reserved bits set.");
            }
            if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10) {
                return fail(closeCode::protocolError, "The server sent a frame of an unknown kind.");
            }
            if ((bytes[1] & 0x80) != 0) {
                return fail(closeCode::protocolError, "The server sent a masked frame.");
            }
            const bool control = (opcode & 0x8) != 0;
            // Control frames may come between the fragments of a message, but must themselves be
            // whole and at most 125 bytes.
            if (control && (!final || length7 > 125)) {
                return fail(closeCode::protocolError, "The server sent a fragmented or long control frame.");
            }
            if (opcode == 0 && !inMessage_) {
                return fail(closeCode::protocolError, "The server sent a continuation outside a message.");
            }
            if ((opcode == 1 || opcode == 2) && inMessage_) {
                return fail(closeCode::protocolError, "The server began a message inside another.");
            }
            const std::size_t headSize = length7 == 126 ? 4 : length7 == 127 ? 10 : 2;
            if (available < headSize) {
                return Result::Go;
            }
            std::uint64_t length = length7;
            if (length7 == 126) {
                length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
            } else if (length7 == 127) {
                length = 0;
                for (int i = 0; i < 8; ++i) {
                    length = (length << 8) | bytes[2 + i];
                }
                if ((length >> 63) != 0) {
                    return fail(closeCode::protocolError, "The server sent a frame of an impossible length.");
                }
            }
            if (!control) {
                const std::uint64_t sofar = opcode == 0 ? size_ : 0;
                // Checked before any memory is reserved, so an announced length alone cannot cause
                // a large allocation. The length is compared by itself first, which refuses a huge
                // one before it enters the sum. With a limit of 1000 and 900 gathered, a fragment
                // of 200 fails though it is within the limit alone.
                if (length > maxMessage_ || sofar + length > maxMessage_) {
                    return fail(closeCode::tooBig, "The server's message is larger than " +
                                                       std::to_string(maxMessage_) + " bytes.");
                }
                // A first frame starts the message over; a continuation keeps text_ and size_ from
                // the frames before it.
                if (opcode != 0) {
                    inMessage_ = true;
                    text_ = opcode == 1;
                    size_ = 0;
                }
                reserve(size_ + length);
            }
            begin_ += headSize;
            inFrame_ = true;
            opcode_ = static_cast<Opcode>(opcode);
            final_ = final;
            remaining_ = length;
            control_.clear();
        }
        // May be zero, for an empty payload or when staging ended with the head. An empty payload
        // leaves remaining_ at 0 and goes straight on to endFrame().
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, end_ - begin_));
        if ((static_cast<unsigned>(opcode_) & 0x8) == 0) {
            // message_ is still null for an empty message, and memcpy must not be given a null
            // pointer even for zero bytes.
            if (take > 0) {
                std::memcpy(message_ + size_, staging_.get() + begin_, take);
            }
            size_ += take;
        } else {
            // Kept apart from message_, so that a ping between two fragments leaves the gathered
            // message alone.
            control_.append(staging_.get() + begin_, take);
        }
        begin_ += take;
        remaining_ -= take;
        if (remaining_ > 0) {
            return Result::Go;
        }
        const Result result = endFrame(sink);
        if (result != Result::Go) {
            return result;
        }
    }
}

// inFrame_ is cleared first, so whatever the sink answers, the next bytes are taken as a new head.
// The sink returning false becomes Stopped, which does not mark the reader as failed.
FrameReader::Result FrameReader::endFrame(FrameSink& sink) {
    inFrame_ = false;
    switch (opcode_) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary: {
        if (!final_) {
            return Result::Go;
        }
        inMessage_ = false;
        // Checked over the joined message, because a character may be split between two fragments.
        if (text_ && !isValidUtf8({message_ != nullptr ? message_ : "", static_cast<std::size_t>(size_)})) {
            return fail(closeCode::invalidPayload, "The server sent a text that is not valid UTF-8.");
        }
        // Doubling can leave much unused room that the GBytes would hold for as long as it lives.
        // With 300000 bytes grown to a capacity of 600000 for a 1000-byte fragment, 299000 are
        // spare and given back; 64 KiB or less is not worth a possible copy.
        if (capacity_ > size_ + 65536) {
            message_ = static_cast<char*>(g_realloc(message_, static_cast<gsize>(size_)));
        }
        // The GBytes now owns the memory and will free it. message_ must be null from here on, or
        // the next message would write into delivered bytes and the destructor would free them
        // again.
        GBytes* bytes = g_bytes_new_take(std::exchange(message_, nullptr), static_cast<gsize>(size_));
        size_ = 0;
        capacity_ = 0;
        const bool go = sink.message(text_, bytes);
        // Drops the reader's own reference; a sink that wants the bytes longer has to take one
        // during the call.
        g_bytes_unref(bytes);
        return go ? Result::Go : Result::Stopped;
    }
    case Opcode::Ping:
        return sink.ping(control_) ? Result::Go : Result::Stopped;
    case Opcode::Pong:
        return Result::Go;
    case Opcode::Close: {
        if (control_.empty()) {
            return sink.closed(std::nullopt, {}) ? Result::Go : Result::Stopped;
        }
        if (control_.size() < 2) {
            return fail(closeCode::protocolError, "The server sent a close frame of one byte.");
        }
        // The code is big-endian: 0x03 0xE8 is 1000. The casts keep a char above 0x7F from being
        // widened as a negative number.
        const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                                     static_cast<unsigned char>(control_[1]));
        if (!isValidCloseCode(code)) {
            return fail(closeCode::protocolError, "The server sent an invalid close code.");
        }
        // The view points into control_, which the next frame's head clears, so the sink must copy
        // a reason it keeps.
        const std::string_view reason = std::string_view(control_).substr(2);
        if (!isValidUtf8(reason)) {
            return fail(closeCode::invalidPayload, "The server's close reason is not valid UTF-8.");
        }
        return sink.closed(code, reason) ? Result::Go : Result::Stopped;
    }
    }
    return Result::Go;
}

} // namespace vantel::gtk::ws
