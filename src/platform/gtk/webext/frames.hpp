#pragma once

// The relay's frames on the socket pair between a page's extension and the UI process's relay
// thread, defined once for both sides. Every frame is
//
//   u32 length of the rest | u8 kind | u64 document | u64 connection | u8 id length | id | data
//
// (integers little-endian). The extension numbers each connection its page opens; every later
// frame of that connection names it by that number, so nothing meant for one connection ever
// reaches another that took its id. The page's side sends Open (data: the opening document's
// sender record with the subprotocols offered, see Sender below), Send (the message text),
// Binary (the message's bytes), Close (the page's code and reason as it writes them, "4000 done",
// or nothing) and EndDocument (the document, with every connection it opened, is over; no
// connection, no id); the relay thread answers Accepted (the subprotocol the helper chose, once
// it accepted the handshake), Message (the helper's text), BinaryMessage (its bytes) and Ended
// (the helper's close frame, see encodeEnded; nothing when the connection failed).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <glib.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantel::gtk::frames {

enum class Kind : std::uint8_t {
    // From the page's side.
    Open = 'o',
    Send = 's',
    Binary = 'b',
    Close = 'c',
    EndDocument = 'd',
    // From the relay thread.
    Accepted = 'a',
    Message = 'm',
    BinaryMessage = 'y',
    // So many of the page's messages (the data, in decimal) have been handed to the helper's socket.
    Sent = 't',
    Ended = 'e',
};

inline bool isKind(std::uint8_t value) {
    switch (value) {
    case 'o':
    case 's':
    case 'b':
    case 'c':
    case 'd':
    case 'a':
    case 'm':
    case 'y':
    case 't':
    case 'e':
        return true;
    default:
        return false;
    }
}

inline constexpr std::size_t lengthSize = 4;
// Kind, document, connection, id length.
inline constexpr std::size_t fixedSize = 1 + 8 + 8 + 1;
inline constexpr std::size_t maxIdSize = 64;

// The document, frame and origin of an Open, as the extension read them.
struct Sender {
    std::uint64_t frameId = 0;
    bool isMainFrame = false;
    std::uint32_t port = 0;
    std::string protocol;
    std::string host;
    // The subprotocols the page offers, as the Sec-WebSocket-Protocol header lists them.
    std::string protocols;
};

namespace detail {
inline void putInteger(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}
inline std::uint64_t getInteger(const char* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return value;
}
} // namespace detail

// A frame's bytes up to its data; empty when the id or the whole frame is too long to frame.
inline std::string header(Kind kind, std::uint64_t document, std::uint64_t connection, std::string_view id,
                          std::size_t dataSize) {
    const std::uint64_t rest = fixedSize + id.size() + dataSize;
    if (id.size() > maxIdSize || rest > UINT32_MAX) {
        return {};
    }
    std::string out;
    out.reserve(lengthSize + fixedSize + id.size());
    detail::putInteger(out, rest, lengthSize);
    out.push_back(static_cast<char>(kind));
    detail::putInteger(out, document, 8);
    detail::putInteger(out, connection, 8);
    out.push_back(static_cast<char>(id.size()));
    out.append(id);
    return out;
}

inline std::string encode(const Sender& sender) {
    std::string out;
    detail::putInteger(out, sender.frameId, 8);
    out.push_back(sender.isMainFrame ? 1 : 0);
    detail::putInteger(out, sender.port, 4);
    out.push_back(static_cast<char>(std::min<std::size_t>(sender.protocol.size(), 255)));
    out.append(sender.protocol, 0, 255);
    out.push_back(static_cast<char>(std::min<std::size_t>(sender.host.size(), 255)));
    out.append(sender.host, 0, 255);
    const std::size_t offered = std::min<std::size_t>(sender.protocols.size(), UINT16_MAX);
    detail::putInteger(out, offered, 2);
    out.append(sender.protocols, 0, offered);
    return out;
}

inline std::optional<Sender> decodeSender(std::string_view data) {
    Sender sender;
    if (data.size() < 8 + 1 + 4 + 1 || (data[8] != 0 && data[8] != 1)) {
        return std::nullopt;
    }
    sender.frameId = detail::getInteger(data.data(), 8);
    sender.isMainFrame = data[8] == 1;
    sender.port = static_cast<std::uint32_t>(detail::getInteger(data.data() + 9, 4));
    data.remove_prefix(13);
    for (std::string* text : {&sender.protocol, &sender.host}) {
        if (data.empty()) {
            return std::nullopt;
        }
        const auto size = static_cast<unsigned char>(data[0]);
        data.remove_prefix(1);
        if (data.size() < size) {
            return std::nullopt;
        }
        text->assign(data.substr(0, size));
        data.remove_prefix(size);
    }
    if (data.size() < 2 || data.size() - 2 != detail::getInteger(data.data(), 2)) {
        return std::nullopt;
    }
    sender.protocols.assign(data.substr(2));
    return sender;
}

// Ended's data: the close code the page hears, then the reason, if any, as UTF-8.
inline std::string encodeEnded(std::uint16_t code, std::string_view reason = {}) {
    std::string out;
    detail::putInteger(out, code, 2);
    out.append(reason);
    return out;
}

struct Ended {
    std::uint16_t code = 1000;
    std::string reason;
};

inline std::optional<Ended> decodeEnded(std::string_view data) {
    if (data.size() < 2) {
        return std::nullopt;
    }
    return Ended{static_cast<std::uint16_t>(detail::getInteger(data.data(), 2)), std::string(data.substr(2))};
}

struct Frame {
    Kind kind = Kind::Close;
    std::uint64_t document = 0;
    std::uint64_t connection = 0;
    std::string id;
    // Empty when oversized or placed.
    std::string data;
    // The data was larger than the reader takes: only the header was read, the data is skipped.
    bool oversized = false;
    // The data went into the memory the reader's placement gave for it (Reader::place).
    bool placed = false;
};

// Cuts a byte stream into frames. Small frames are parsed from the reader's own buffer, which
// is reused from frame to frame; the data of a large one is read straight into the frame, or
// into memory its placement gives, so it is held once.
class Reader {
public:
    // Where a frame's data may go instead of Frame::data: memory of exactly `size` bytes that
    // the caller keeps until the frame is handed over (it then comes with `placed` set and no
    // data), or an empty span to decline. Asked once for each frame with data, as soon as its
    // header is in; the memory's contents before the data is read do not matter.
    using Placement = std::function<std::span<char>(const Frame& head, std::size_t size)>;

    // `bufferSize` only matters to tests: frames of more than half of it are read into themselves.
    explicit Reader(std::uint64_t maxData, std::size_t bufferSize = defaultBufferSize)
        : maxData_(maxData),
          buffer_(std::max<std::size_t>(bufferSize, 2 * (lengthSize + fixedSize + maxIdSize))) {}

    void place(Placement placement) { placement_ = std::move(placement); }

    // Where the next read should put its bytes.
    std::span<char> space() {
        if (large_) {
            return target_.subspan(filled_);
        }
        if (start_ > 0 && buffer_.size() - end_ < buffer_.size() / 4) {
            // Whatever is left is the start of a frame: move it to the front.
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        return {buffer_.data() + end_, buffer_.size() - end_};
    }

    // `count` bytes were read into space(); every frame they complete goes to `each`, in order.
    // False when the stream is malformed; it must then be closed.
    bool filled(std::size_t count, const std::function<void(Frame&&)>& each) {
        if (large_) {
            filled_ += count;
            if (filled_ == target_.size()) {
                large_ = false;
                target_ = {};
                each(std::exchange(frame_, {}));
            }
            return true;
        }
        end_ += count;
        while (true) {
            if (skip_ > 0) {
                const std::size_t skipped = std::min<std::uint64_t>(skip_, end_ - start_);
                start_ += skipped;
                skip_ -= skipped;
                if (skip_ > 0) {
                    start_ = end_ = 0;
                    return true;
                }
            }
            const std::size_t available = end_ - start_;
            if (available < lengthSize + fixedSize) {
                break;
            }
            const char* at = buffer_.data() + start_;
            const std::uint64_t rest = detail::getInteger(at, lengthSize);
            const auto kind = static_cast<std::uint8_t>(at[lengthSize]);
            const std::uint64_t document = detail::getInteger(at + lengthSize + 1, 8);
            const std::uint64_t connection = detail::getInteger(at + lengthSize + 9, 8);
            const auto idSize = static_cast<std::size_t>(static_cast<unsigned char>(at[lengthSize + 17]));
            if (!isKind(kind) || idSize > maxIdSize || rest < fixedSize + idSize) {
                return false;
            }
            const std::size_t headSize = lengthSize + fixedSize + idSize;
            if (available < headSize) {
                break;
            }
            Frame frame;
            frame.kind = static_cast<Kind>(kind);
            frame.document = document;
            frame.connection = connection;
            frame.id.assign(at + lengthSize + fixedSize, idSize);
            const std::uint64_t dataSize = rest - fixedSize - idSize;
            start_ += headSize;
            if (dataSize > maxData_) {
                frame.oversized = true;
                skip_ = dataSize;
                each(std::move(frame));
                continue;
            }
            const std::size_t here = std::min<std::uint64_t>(dataSize, end_ - start_);
            std::span<char> into;
            if (placement_ && dataSize > 0 && !declined_) {
                into = placement_(frame, static_cast<std::size_t>(dataSize));
                if (into.size() != dataSize) {
                    into = {};
                }
                frame.placed = !into.empty();
            }
            declined_ = false;
            if (frame.placed && here == dataSize) {
                std::memcpy(into.data(), buffer_.data() + start_, here);
                start_ += here;
                each(std::move(frame));
                continue;
            }
            if (frame.placed || (here < dataSize && dataSize > buffer_.size() / 2)) {
                // The rest is read straight into the placed memory, or into the frame itself.
                frame_ = std::move(frame);
                if (!frame_.placed) {
                    frame_.data.resize(dataSize);
                    into = {frame_.data.data(), frame_.data.size()};
                }
                std::memcpy(into.data(), buffer_.data() + start_, here);
                start_ = end_ = 0;
                filled_ = here;
                target_ = into;
                large_ = true;
                return true;
            }
            if (here < dataSize) {
                start_ -= headSize; // Wait for the rest in the buffer.
                declined_ = placement_ != nullptr;
                break;
            }
            frame.data.assign(buffer_.data() + start_, dataSize);
            start_ += dataSize;
            each(std::move(frame));
        }
        if (start_ == end_) {
            start_ = end_ = 0;
        }
        return true;
    }

private:
    static constexpr std::size_t defaultBufferSize = 256 * 1024;
    std::uint64_t maxData_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::uint64_t skip_ = 0;
    bool large_ = false;
    Frame frame_;
    // Where the large frame's data goes, and how much of it is in.
    std::span<char> target_;
    std::size_t filled_ = 0;
    Placement placement_;
    // The frame at the start of the buffer waits for its data there: its placement was declined.
    bool declined_ = false;
};

// Frames waiting for a non-blocking socket; the data of each is held once, by reference. What
// waits is counted per connection, so that each connection's share can be limited.
class Outbox {
public:
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox() {
        for (Piece& piece : pieces_) {
            release(piece);
        }
    }

    // Queues a frame; `data` is kept with one reference of its own (null: no data).
    bool add(Kind kind, std::uint64_t document, std::uint64_t connection, std::string_view id, GBytes* data) {
        const gsize size = data != nullptr ? g_bytes_get_size(data) : 0;
        std::string head = header(kind, document, connection, id, size);
        if (head.empty()) {
            return false;
        }
        queued_ += head.size() + size;
        byConnection_[connection] += head.size() + size;
        pieces_.push_back({std::move(head), nullptr, 0, connection});
        if (size > 0) {
            pieces_.push_back({{}, g_bytes_ref(data), 0, connection});
        }
        return true;
    }
    // A frame whose data is a text of ours.
    bool add(Kind kind, std::uint64_t document, std::uint64_t connection, std::string_view id,
             std::string_view data) {
        if (data.empty()) {
            return add(kind, document, connection, id, static_cast<GBytes*>(nullptr));
        }
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        const bool added = add(kind, document, connection, id, bytes);
        g_bytes_unref(bytes);
        return added;
    }

    bool empty() const { return pieces_.empty(); }
    // Bytes queued and not yet written.
    std::uint64_t queued() const { return queued_; }
    // Bytes of one connection's frames queued and not yet written.
    std::uint64_t queuedFor(std::uint64_t connection) const {
        const auto found = byConnection_.find(connection);
        return found != byConnection_.end() ? found->second : 0;
    }

    enum class Result { Done, Blocked, Failed };
    // Writes as much as the socket takes.
    Result write(int fd) {
        while (!pieces_.empty()) {
            iovec vectors[maxVectors];
            int count = 0;
            for (auto piece = pieces_.begin(); piece != pieces_.end() && count < maxVectors; ++piece) {
                const std::string_view bytes = view(*piece);
                vectors[count].iov_base = const_cast<char*>(bytes.data() + piece->offset);
                vectors[count].iov_len = bytes.size() - piece->offset;
                ++count;
            }
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
            // No SIGPIPE when the other side has gone: that shows as a failed write.
            const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK ? Result::Blocked : Result::Failed;
            }
            consume(static_cast<std::size_t>(written));
        }
        return Result::Done;
    }

private:
    struct Piece {
        std::string head;
        GBytes* data;
        std::size_t offset;
        std::uint64_t connection;
    };
    static constexpr int maxVectors = 64;

    static std::string_view view(const Piece& piece) {
        if (piece.data == nullptr) {
            return piece.head;
        }
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(piece.data, &size));
        return {bytes, size};
    }
    static void release(Piece& piece) {
        if (piece.data != nullptr) {
            g_bytes_unref(piece.data);
            piece.data = nullptr;
        }
    }
    void consume(std::size_t written) {
        queued_ -= written;
        while (written > 0 && !pieces_.empty()) {
            Piece& front = pieces_.front();
            const std::size_t left = view(front).size() - front.offset;
            const auto owner = byConnection_.find(front.connection);
            if (written < left) {
                front.offset += written;
                owner->second -= written;
                return;
            }
            written -= left;
            if ((owner->second -= left) == 0) {
                byConnection_.erase(owner);
            }
            release(front);
            pieces_.pop_front();
        }
    }

    std::deque<Piece> pieces_;
    std::uint64_t queued_ = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> byConnection_;
};

} // namespace vantel::gtk::frames
