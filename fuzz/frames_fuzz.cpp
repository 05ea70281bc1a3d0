// The relay's frames: a Reader fed any bytes in any pieces never reads past what it was given,
// refuses or gives frames but never crashes, and cuts the same stream the same way however it
// is split and whether or not frames are placed in outside memory; a sender record that
// decodes encodes back to the same bytes.

#include "fuzz_check.hpp"
#include "platform/gtk/webext/frames.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vantel::gtk::frames::Frame;
using vantel::gtk::frames::Reader;

struct Cut {
    bool valid = true;
    std::vector<std::string> frames;
};

// Feeds `stream` to a fresh reader, `piece` bytes (at least one) per read; with `placeFrom`,
// frames with that much data or more are placed in memory of their own.
Cut cut(std::string_view stream, std::size_t piece, std::size_t placeFrom = 0) {
    // A small buffer, so that compaction and frames read into themselves happen at fuzz sizes.
    Reader reader(4096, 200);
    Cut result;
    std::unique_ptr<char[]> place;
    std::size_t placeSize = 0;
    if (placeFrom > 0) {
        reader.place([&](const Frame&, std::size_t size) -> std::span<char> {
            if (size < placeFrom) {
                return {};
            }
            place.reset(new char[size]);
            placeSize = size;
            return {place.get(), size};
        });
    }
    while (!stream.empty() && result.valid) {
        const std::span<char> space = reader.space();
        vantel::fuzz::check(!space.empty(), "the reader always has room");
        const std::size_t count = std::min({space.size(), piece, stream.size()});
        std::memcpy(space.data(), stream.data(), count);
        stream.remove_prefix(count);
        result.valid = reader.filled(count, [&](Frame&& frame) {
            result.frames.push_back(std::string(1, static_cast<char>(frame.kind)) +
                                    std::to_string(frame.document) + "/" + frame.id + "/" +
                                    (frame.oversized ? "!"
                                     : frame.placed  ? std::string(place.get(), placeSize)
                                                     : frame.data));
        });
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::fuzz::check;
    if (size == 0) {
        return 0;
    }
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Cut whole = cut(stream, stream.size() + 1);
    const Cut pieces = cut(stream, static_cast<std::size_t>(data[0] % 17) + 1, (data[0] >> 4) * 8 + 1);
    if (whole.valid && pieces.valid) {
        check(whole.frames == pieces.frames, "the frames do not depend on how the stream is split");
    } else {
        // A split stream may stop before the fault: what it gave is a start of the whole cut.
        const Cut& shorter = whole.frames.size() <= pieces.frames.size() ? whole : pieces;
        const Cut& longer = &shorter == &whole ? pieces : whole;
        check(std::equal(shorter.frames.begin(), shorter.frames.end(), longer.frames.begin()),
              "frames before a fault are the same however the stream is split");
    }

    if (const auto sender = vantel::gtk::frames::decodeSender(stream)) {
        check(vantel::gtk::frames::encode(*sender) == stream, "a sender record encodes back to itself");
    }
    return 0;
}
