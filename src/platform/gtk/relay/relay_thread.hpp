#pragma once

#include "base/thread_affinity.hpp"
#include "base/websocket_close.hpp"
#include "platform/gtk/net/session_core.hpp"
#include "platform/gtk/relay/socket_poller.hpp"
#include "platform/gtk/webext/frames.hpp"
#include "platform/web.hpp"
#include "relay/core/connection.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantel::gtk {

// An Open that came on a page's relay socket, for the main thread to judge; `serial` names it
// in the verdict.
struct RelayOpen {
    std::uint64_t serial = 0;
    std::uint64_t document = 0;
    std::string id;
    frames::Sender sender;
};

class RelayPipe;

// The thread that carries relayed connections between pages and the helper, with a GLib main
// context and a libsoup session of its own: messages either way never wait for the main loop.
// Made, used and destroyed on the main thread.
class RelayThread {
public:
    explicit RelayThread(relay::Limits limits = {});
    // Ends every pipe and connection, then the thread.
    ~RelayThread();
    RelayThread(const RelayThread&) = delete;
    RelayThread& operator=(const RelayThread&) = delete;

    // A socket pair for one page. `opened` runs on the main thread for each Open that comes on
    // it. Gives the pipe and the page's end of the pair (the caller's to hand over and close);
    // none when no pair can be made.
    std::optional<std::pair<std::shared_ptr<RelayPipe>, int>> makePipe(std::function<void(RelayOpen)> opened);
    // Main thread. The pipes made here that are still in use.
    std::size_t pipeCount();

private:
    friend class RelayPipe;
    void run();

    ThreadAffinity mainThread_;
    relay::Limits limits_;
    GMainContext* main_;
    GMainContext* context_;
    GMainLoop* loop_;
    CorePtr core_;
    // The helper sockets' one event source on the thread's context.
    std::shared_ptr<SocketPoller> poller_;
    std::thread thread_;
    // The pipes made, shut when the thread ends.
    std::vector<std::weak_ptr<RelayPipe>> pipes_;
};

// One page's end of the relay. Its public methods are called on the main thread and queue
// their work on the relay thread, in the order asked; everything else runs on the relay thread,
// which owns all of its state. Each connection's life is a relay::Connection: an event becomes
// a step, and the step is carried out after the state has changed, so that nothing the pipe
// calls (a socket, the page's socket, the owner) can find it half-changed.
class RelayPipe : public std::enable_shared_from_this<RelayPipe> {
public:
    // Main thread. The verdict on the Open `serial`: carry it to `request`, telling `hooks` on
    // the main thread of its end; or refuse it, telling the page "close" or nothing.
    void accept(std::uint64_t serial, platform::Request request, platform::RelayHooks hooks);
    enum class Refusal { Silent, TellPage };
    void refuse(std::uint64_t serial, Refusal refusal);
    // Main thread. The owner closes the connection `serial` with `code`; nobody is told.
    void close(std::uint64_t serial, std::uint16_t code, std::string reason);
    // Main thread. Ends every connection (each accepted one's owner hears of it) and the socket.
    void shut();

    ~RelayPipe();
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;

private:
    friend class RelayThread;
    struct Entry;
    RelayPipe(GMainContext* main, CorePtr core, std::shared_ptr<SocketPoller> poller, int fd,
              relay::Limits limits, std::function<void(RelayOpen)> opened);

    // Relay thread, all of them.
    void start();
    static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
    static gboolean onWritable(gint fd, GIOCondition condition, gpointer self);
    bool readSome();
    void received(frames::Frame&& frame);
    void opened(frames::Frame&& frame);
    void granted(std::uint64_t serial, const platform::Request& request, platform::RelayHooks hooks);
    // A message of the helper for the page (Message or BinaryMessage); takes the reference to `bytes`.
    void answered(std::uint64_t serial, frames::Kind kind, GBytes* bytes);
    // Runs `event` on the connection `serial` and carries out its step; the data a Forward
    // step carries is the caller's. Gives the step (empty for an unknown serial).
    relay::Step drive(std::uint64_t serial, relay::Event event, std::uint64_t size = 0,
                      std::uint64_t waiting = 0, std::optional<platform::Error> helperError = std::nullopt,
                      std::optional<WebSocketClose> closeWith = std::nullopt);
    Entry* find(std::uint64_t serial);
    // Tells the page how many of each connection's messages went to the helper's socket.
    void tellSent();
    // One more of the page's messages of `entry` went to the helper's socket.
    void countSent(Entry& entry, std::uint64_t serial);
    void forget(std::uint64_t serial);
    void flush();
    // Flushes once the current wake-up's work is done.
    void flushSoon();
    void toMain(std::function<void()> block) const;
    void hangUp();

    ThreadAffinity relayThread_{ThreadAffinity::Binding::FirstUse};
    GMainContext* main_;
    CorePtr core_;
    std::shared_ptr<SocketPoller> poller_;
    int fd_;
    const relay::Limits limits_;
    std::function<void(RelayOpen)> opened_;
    GSource* readable_ = nullptr;
    GSource* writable_ = nullptr;
    GSource* soon_ = nullptr;
    frames::Reader reader_;
    frames::Outbox outbox_;
    // By this side's serial; the page names them by its own numbers, and by document and id.
    // Hashed: every frame looks its connection up, and a page may have a thousand.
    std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> connections_;
    std::unordered_map<std::uint64_t, std::uint64_t> numbered_;
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> named_;
    // The connections whose `sent` count is not zero, to tell at the end of the wake-up.
    std::vector<std::uint64_t> sentSince_;
    std::uint64_t nextSerial_ = 1;
    bool hungUp_ = false;
    // Holds the pipe while its socket is watched.
    std::shared_ptr<RelayPipe> self_;
};

} // namespace vantel::gtk
