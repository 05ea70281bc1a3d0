#pragma once

#include "platform/gtk/net/session_core.hpp"
#include "platform/net.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantel::gtk {

// A client WebSocket over `core`'s SoupSession (see soup_session.hpp for what it promises). Its
// libsoup callbacks run on the core's home thread, so a core made on a thread with a GMainContext
// of its own keeps the connection off the main loop.
std::shared_ptr<platform::WebSocketTask> makeWebSocketTask(const CorePtr& core,
                                                           const platform::Request& request);

// The largest message a WebSocket takes from its peer, and the relay from a page.
inline constexpr std::uint64_t maxWebSocketMessage = 64 * 1024 * 1024;

// What a WebSocket driven on its core's home thread tells its owner there.
struct DirectSocketEvents {
    // Once the handshake has succeeded, with the subprotocol the server chose (empty for none).
    std::function<void(const std::string& protocol)> opened;
    // Each message, as libsoup gave it: text or binary data.
    std::function<void(bool text, GBytes* message)> message;
    // Once, when the connection has ended for any reason but close(), or failed to open; always
    // from the loop, never from inside a call of the owner's.
    // With the server's close frame when it closed the connection with one.
    std::function<void(const platform::Error& error, const std::optional<WebSocketClose>& close)> ended;
    // The largest message taken from the peer; a larger one ends the connection (1009).
    std::uint64_t maxIncoming = maxWebSocketMessage;
};

// A WebSocket used only on its core's home thread: no completion thread, no copies of messages.
// Sends made before the handshake has finished wait for it. Closed when deleted.
class DirectWebSocket {
public:
    virtual ~DirectWebSocket() = default;
    // A text, which must be valid UTF-8 (a send of any other ends the connection), or bytes.
    virtual void send(platform::WebSocketMessage message) = 0;
    // Closes with `code` and `reason`; `ended` is not called.
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
    // Bytes sent and not yet taken by the peer.
    virtual std::uint64_t unsent() const = 0;
};

// Home thread of `core`: connects at once.
std::unique_ptr<DirectWebSocket> openDirectWebSocket(const CorePtr& core, const platform::Request& request,
                                                     DirectSocketEvents events);

} // namespace vantel::gtk
