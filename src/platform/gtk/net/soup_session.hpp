#pragma once

#include "platform/net.hpp"

#include <memory>

namespace vantel::gtk {

// The URL session over one SoupSession.
//
// Threads: make the session on the thread that runs its thread-default GLib main context (the
// main thread, in the application; a thread of its own with a context pushed as thread-default
// works the same); libsoup is only ever driven from there. Task operations may be called from
// any thread: on that thread they take effect at once, from others they are queued on the
// context in call order.
//
// Completions (data, download, WebSocket receive and send) all run on one completion thread of
// the session, never on the main thread, one at a time and in the order their results arrived.
// A completion may block (the update code hashes a package in one) without stalling the network,
// and may call back into the session. Callers move results to the main queue themselves.
//
// Timeouts: a data or download task fails with "The request timed out." when no data arrives for
// 60 seconds; a WebSocket task fails so when the handshake has not finished within the request's
// timeout. An open WebSocket may stay idle for any length of time.
//
// Downloads go to a new file with a unique name in the given folder (created when missing),
// mode 0600; a partly written file is removed on failure, and the file is removed after the
// completion returns unless the completion moved it away.
//
// WebSockets: messages that arrive before a receive is armed wait in order; every end of the
// connection (close frame, dropped TCP, refused connection or handshake, cancel) fails the
// pending or next receive. Sends before the connection opens wait and go out in order once it
// opens, or fail when it never does; a send completes once its message is queued on the open
// connection. Dropping the last reference to an open WebSocket task
// closes it with code 1001 (going away).
std::unique_ptr<platform::UrlSession> makeSoupUrlSession();

} // namespace vantel::gtk
