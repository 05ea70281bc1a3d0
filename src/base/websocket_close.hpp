#pragma once

// A WebSocket close as the relay's page side writes it: the code in decimal, then, when there is
// one, a space and the reason ("4321 bye"). Pages send it with their close() and hear the
// helper's in the same form; an empty text is a connection that ended without a close frame.

#include "base/text.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

struct WebSocketClose {
    std::uint16_t code = 1000;
    std::string reason;
    bool operator==(const WebSocketClose&) const = default;
};

// The longest reason a close frame carries: its payload is at most 125 bytes, two of them the code.
inline constexpr std::size_t maxCloseReason = 123;

// A close a page may ask for: 1000 or 3000 to 4999, with a reason of valid UTF-8 that fits the
// frame. Nothing for any other text.
inline std::optional<WebSocketClose> parseWebSocketClose(std::string_view text) {
    const std::size_t space = text.find(' ');
    const std::string_view digits = text.substr(0, space);
    unsigned code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (digits.empty() || digits.size() > 4 || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (code != 1000 && (code < 3000 || code > 4999)) {
        return std::nullopt;
    }
    const std::string_view reason =
        space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (reason.size() > maxCloseReason || !text::isValidUtf8(reason)) {
        return std::nullopt;
    }
    return WebSocketClose{static_cast<std::uint16_t>(code), std::string(reason)};
}

// The form the page hears a close of the helper's in.
inline std::string webSocketCloseText(const WebSocketClose& close) {
    return close.reason.empty() ? std::to_string(close.code)
                                : std::to_string(close.code) + " " + close.reason;
}

} // namespace vantel
