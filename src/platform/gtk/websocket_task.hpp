#pragma once

#include "platform/gtk/session_core.hpp"
#include "platform/net.hpp"

#include <memory>

namespace vantel::gtk {

// A client WebSocket over `core`'s SoupSession (see soup_session.hpp for what it promises). Its
// libsoup callbacks run on the core's home thread, so a core made on a thread with a GMainContext
// of its own keeps the connection off the main loop.
std::shared_ptr<platform::WebSocketTask> makeWebSocketTask(const CorePtr& core,
                                                           const platform::Request& request);

} // namespace vantel::gtk
