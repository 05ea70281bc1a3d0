#pragma once

#include <cstdint>
#include <glib.h>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantel::gtk {

// One epoll set watched by one GSource on a thread's main context: however many sockets are
// registered, GLib polls a single descriptor and walks a single source per wake-up. Level
// triggered. Also keeps each socket's deadline and runs "soon" work (writes gathered during a
// wake-up of another source) at the next wake-up. Used on its context's thread only.
class SocketPoller {
public:
    class Watcher {
    public:
        virtual ~Watcher() = default;
        // The socket is ready (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR).
        virtual void ready(std::uint32_t events) = 0;
        // Its deadline has passed (once per deadline set).
        virtual void expired() = 0;
        // What soon() asked for.
        virtual void soon() = 0;
    };

    // The poller of `context`, where its source is attached; none when epoll is not available.
    static std::shared_ptr<SocketPoller> make(GMainContext* context);
    ~SocketPoller();
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    // Watches `fd` for `events` until remove(); the poller holds the watcher meanwhile. Gives
    // the registration's id, 0 when it could not be made (or the poller has shut down).
    std::uint64_t add(int fd, std::uint32_t events, std::shared_ptr<Watcher> watcher);
    void modify(std::uint64_t id, std::uint32_t events);
    // Stops watching; the watcher is let go after the current wake-up.
    void remove(std::uint64_t id);
    // Calls the watcher's expired() once the monotonic time (g_get_monotonic_time) passes `at`;
    // 0 clears it.
    void deadline(std::uint64_t id, gint64 at);
    // Calls the watcher's soon() at the poller's next wake-up, once however often asked: after the
    // current dispatch of any source of the context has returned.
    void soon(std::uint64_t id);
    // Counts the poller's wake-ups: what its sockets wrote cannot change between two.
    std::uint64_t wakeUps() const { return wakeUps_; }
    // Ends every registration (their watchers are let go) and detaches the source.
    void shutDown();

private:
    struct Registration {
        int fd = -1;
        std::shared_ptr<Watcher> watcher;
        gint64 deadline = 0;
        bool soon = false;
    };
    SocketPoller(int epoll, GMainContext* context);
    static gboolean prepare(GSource* source, gint* timeout);
    static gboolean check(GSource* source);
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
    void wake();
    void runSoon();
    void runDeadlines();

    int epoll_;
    GSource* source_ = nullptr;
    gpointer tag_ = nullptr;
    std::uint64_t nextId_ = 1;
    std::uint64_t wakeUps_ = 0;
    std::unordered_map<std::uint64_t, Registration> registered_;
    std::set<std::pair<gint64, std::uint64_t>> deadlines_;
    std::vector<std::uint64_t> soon_;
    // Watchers removed during a wake-up, let go at its end.
    std::vector<std::shared_ptr<Watcher>> removed_;
};

} // namespace vantel::gtk
