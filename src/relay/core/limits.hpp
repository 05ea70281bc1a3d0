#pragma once

// The relay's numbers, in one place for every side of it: the page's extension, the relay
// thread and the application. Header only, with nothing but the standard library, so that the
// web-process extension can use it without linking anything of ours.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantel::relay {

// Close codes of RFC 6455 the relay sends or reports.
enum class CloseCode : std::uint16_t {
    Normal = 1000,
    GoingAway = 1001,
    InvalidText = 1007,
    PolicyViolation = 1008,
    TooBig = 1009,
};

constexpr std::uint16_t code(CloseCode close) {
    return static_cast<std::uint16_t>(close);
}

// How much each queue of one connection may hold before the connection ends. Tests make them
// small; the application uses the defaults.
struct Limits {
    // The largest message either way; larger ones end the connection with 1009.
    std::uint64_t maxMessage = 64 * 1024 * 1024;
    // The helper's messages the page has not read yet.
    std::uint64_t maxUnread = 256 * 1024 * 1024;
    // The page's messages handed to the helper's WebSocket and not yet taken by the helper.
    std::uint64_t maxUnsent = 64 * 1024 * 1024;
    // The page's messages sent before the open was judged.
    std::uint64_t maxHeld = 64 * 1024 * 1024;
    // The page's messages waiting in its web process for the relay thread to read them.
    std::uint64_t maxQueued = 256 * 1024 * 1024;
    bool operator==(const Limits&) const = default;
};

// "64 MiB", or the exact number of bytes when it is no whole number of MiB.
inline std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    if (bytes >= mebibyte && bytes % mebibyte == 0) {
        return std::to_string(bytes / mebibyte) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

// The helper's greeting begins so, with or without the space its JSON writer may put in.
inline constexpr std::array<std::string_view, 2> helloPrefixes{R"({"t": "hello")", R"({"t":"hello")"};

inline bool isHello(std::string_view text) {
    for (const std::string_view prefix : helloPrefixes) {
        if (text.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The form of the page's connection ids.
inline constexpr std::string_view connectionIdPattern = "^[a-z0-9]{1,40}-[0-9]{1,9}$";

} // namespace vantel::relay
