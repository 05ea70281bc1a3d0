#pragma once

#include "platform/gtk/net/session_core.hpp"
#include "platform/gtk/webext/frames.hpp"
#include "platform/web.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantel::gtk {

// An Open that came on a page's relay socket, for the main thread to judge.
struct RelayOpen {
    std::uint64_t serial = 0;
    std::uint64_t document = 0;
    std::string id;
    frames::Sender sender;
};

class RelayPipe;

// The thread that carries relayed connections between pages and the helper, with a GLib main
// context and a libsoup session of its own: messages either way never wait for the main loop.
class RelayThread {
public:
    // Main thread.
    RelayThread();
    // Ends every pipe and connection, then the thread.
    ~RelayThread();
    RelayThread(const RelayThread&) = delete;
    RelayThread& operator=(const RelayThread&) = delete;

    // Main thread: a socket pair for one page. `opened` runs on the main thread for each Open that
    // comes on it. Gives the pipe and the page's end of the pair (the caller's to hand over and
    // close); none when no pair can be made.
    std::optional<std::pair<std::shared_ptr<RelayPipe>, int>> makePipe(std::function<void(RelayOpen)> opened);

private:
    friend class RelayPipe;
    void run();

    GMainContext* main_;
    GMainContext* context_;
    GMainLoop* loop_;
    CorePtr core_;
    std::thread thread_;
    // Main thread: the pipes made, shut when the thread ends.
    std::vector<std::weak_ptr<RelayPipe>> pipes_;
};

// One page's end of the relay. Its methods may be called on the main thread; the work is done
// on the relay thread, in the order asked.
class RelayPipe : public std::enable_shared_from_this<RelayPipe> {
public:
    // The page's Open `serial` is accepted: tell the page "open", connect to `request`, and carry
    // the connection from now on. `hooks` hear of it on the main thread.
    void accept(std::uint64_t serial, platform::Request request, platform::RelayHooks hooks);
    // The Open `serial` is refused: what the page sent on it is dropped.
    void refuse(std::uint64_t serial);
    // Closes the connection `serial` with `code` and `reason`; nobody is told.
    void close(std::uint64_t serial, std::uint16_t code, std::string reason);
    // Ends every connection (each accepted one's owner hears of it) and the socket.
    void shut();

    ~RelayPipe();
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;

private:
    friend class RelayThread;
    struct Connection;
    RelayPipe(GMainContext* main, CorePtr core, int fd, std::function<void(RelayOpen)> opened);

    void start();
    static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
    static gboolean onWritable(gint fd, GIOCondition condition, gpointer self);
    bool readSome();
    void received(frames::Frame&& frame);
    // A message of the helper for the page (Message or BinaryMessage); takes the reference to `bytes`.
    void answered(std::uint64_t serial, frames::Kind kind, GBytes* bytes);
    void socketEnded(std::uint64_t serial, const platform::Error& error,
                     const std::optional<WebSocketClose>& close);
    // Ends `serial` from this side: close code to the helper, "close" to the page, `error` to its owner.
    void end(std::uint64_t serial, std::uint16_t code, const platform::Error& error);
    void forget(std::uint64_t serial);
    void flush();
    // Flushes once the current wake-up's work is done.
    void flushSoon();
    void toMain(std::function<void()> block) const;
    void shutHere();

    GMainContext* main_;
    CorePtr core_;
    int fd_;
    std::function<void(RelayOpen)> opened_;
    GSource* readable_ = nullptr;
    GSource* writable_ = nullptr;
    GSource* soon_ = nullptr;
    frames::Reader reader_;
    frames::Outbox outbox_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    // The connection a document's id names now.
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> named_;
    std::uint64_t nextSerial_ = 1;
    bool shut_ = false;
    // Holds the pipe while its socket is watched.
    std::shared_ptr<RelayPipe> self_;
};

} // namespace vantel::gtk
