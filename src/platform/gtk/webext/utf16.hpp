#pragma once

// A script string's UTF-16 units as UTF-8, every lone surrogate as U+FFFD: the bytes the engine's
// own WebSocket sends for a string. Header only, with nothing but the standard library: the
// web-process extension links nothing of ours. ASCII, the usual text, goes four units at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vantel::gtk::utf16 {

namespace detail {

inline bool isHigh(std::uint32_t unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

inline bool isLow(std::uint32_t unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

// Whether the four units at `at` are all ASCII.
inline bool fourAscii(const std::uint16_t* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return (word & 0xFF80FF80FF80FF80ULL) == 0;
}

} // namespace detail

// The size of `text` in UTF-8.
inline std::size_t utf8Size(std::span<const std::uint16_t> text) {
    std::size_t size = 0;
    const std::uint16_t* at = text.data();
    const std::uint16_t* const end = at + text.size();
    while (at < end) {
        while (end - at >= 4 && detail::fourAscii(at)) {
            size += 4;
            at += 4;
        }
        if (at == end) {
            break;
        }
        const std::uint32_t unit = *at++;
        if (unit < 0x80) {
            size += 1;
        } else if (unit < 0x800) {
            size += 2;
        } else if (detail::isHigh(unit) && at < end && detail::isLow(*at)) {
            size += 4;
            ++at;
        } else {
            size += 3;
        }
    }
    return size;
}

// Writes the UTF-8 of `text` at `out`, which has room for utf8Size(text) bytes; gives the end of
// what it wrote.
inline char* encodeUtf8(std::span<const std::uint16_t> text, char* out) {
    const std::uint16_t* at = text.data();
    const std::uint16_t* const end = at + text.size();
    while (at < end) {
        while (end - at >= 4 && detail::fourAscii(at)) {
            out[0] = static_cast<char>(at[0]);
            out[1] = static_cast<char>(at[1]);
            out[2] = static_cast<char>(at[2]);
            out[3] = static_cast<char>(at[3]);
            out += 4;
            at += 4;
        }
        if (at == end) {
            break;
        }
        std::uint32_t code = *at++;
        if (code < 0x80) {
            *out++ = static_cast<char>(code);
            continue;
        }
        if (code < 0x800) {
            *out++ = static_cast<char>(0xC0 | (code >> 6));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
            continue;
        }
        if (detail::isHigh(code) && at < end && detail::isLow(*at)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*at++ - 0xDC00U);
            *out++ = static_cast<char>(0xF0 | (code >> 18));
            *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
            continue;
        }
        if (detail::isHigh(code) || detail::isLow(code)) {
            code = 0xFFFD;
        }
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

} // namespace vantel::gtk::utf16
