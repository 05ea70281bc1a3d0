#pragma once

#include "platform/gtk/net/session_core.hpp"
#include "platform/gtk/net/websocket_task.hpp"
#include "platform/gtk/relay/socket_poller.hpp"

#include <memory>

namespace vantel::gtk {

// A WebSocket to the helper, on the relay thread. A ws:// address with an IP literal for its host
// (the helper's is always 127.0.0.1) gets this side's own client: a non-blocking TCP socket in
// `poller`'s epoll set, so a thousand connections cost the thread's loop one source. Any other
// address, or no poller, keeps libsoup's client over `core`. Either keeps every promise of
// DirectWebSocket.
std::unique_ptr<DirectWebSocket> openHelperSocket(const std::shared_ptr<SocketPoller>& poller,
                                                  const CorePtr& core, const platform::Request& request,
                                                  DirectSocketEvents events);

} // namespace vantel::gtk
