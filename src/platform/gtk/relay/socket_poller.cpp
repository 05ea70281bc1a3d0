#include "platform/gtk/relay/socket_poller.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <sys/epoll.h>
#include <unistd.h>

namespace vantel::gtk {

namespace {

// Events taken from the epoll set per wake-up; the rest stay ready for the next one.
constexpr int eventsPerWakeUp = 256;

struct PollerSource {
    GSource base;
    SocketPoller* poller;
};

} // namespace

std::shared_ptr<SocketPoller> SocketPoller::make(GMainContext* context) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        log(std::string("relay: no epoll set (") + g_strerror(errno) + "), the helper's sockets use libsoup");
        return nullptr;
    }
    return std::shared_ptr<SocketPoller>(new SocketPoller(epoll, context));
}

SocketPoller::SocketPoller(int epoll, GMainContext* context) : epoll_(epoll) {
    // GLib dispatches the source when the epoll set is readable, or when prepare or check find
    // soon work or a deadline due. Soon work asked for by another source on this thread is seen
    // by the next prepare: no wake-up of the context, no ready time to change.
    static GSourceFuncs funcs = {
        &SocketPoller::prepare, &SocketPoller::check, &SocketPoller::dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(PollerSource));
    reinterpret_cast<PollerSource*>(source_)->poller = this;
    g_source_set_name(source_, "helper sockets");
    // This thread never runs its context inside a dispatch, so the source need not be blocked
    // while it is dispatched; blocking would take its descriptor out of the poll set and put it
    // back, and GLib signals the context's wake-up for each, twice per dispatch.
    g_source_set_can_recurse(source_, TRUE);
    tag_ = g_source_add_unix_fd(source_, epoll_, G_IO_IN);
    g_source_attach(source_, context);
}

SocketPoller::~SocketPoller() {
    shutDown();
}

void SocketPoller::shutDown() {
    if (source_ != nullptr) {
        g_source_destroy(source_);
        g_source_unref(std::exchange(source_, nullptr));
    }
    // Watchers may unregister themselves as they go.
    auto registered = std::exchange(registered_, {});
    deadlines_.clear();
    soon_.clear();
    registered.clear();
    removed_.clear();
    if (epoll_ >= 0) {
        ::close(std::exchange(epoll_, -1));
    }
}

std::uint64_t SocketPoller::add(int fd, std::uint32_t events, std::shared_ptr<Watcher> watcher) {
    if (source_ == nullptr) {
        return 0;
    }
    const std::uint64_t id = nextId_++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        return 0;
    }
    registered_[id] = Registration{fd, std::move(watcher)};
    return id;
}

void SocketPoller::modify(std::uint64_t id, std::uint32_t events) {
    const auto found = registered_.find(id);
    if (found == registered_.end()) {
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, found->second.fd, &event);
}

void SocketPoller::remove(std::uint64_t id) {
    const auto found = registered_.find(id);
    if (found == registered_.end()) {
        return;
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
    if (found->second.deadline != 0) {
        deadlines_.erase({found->second.deadline, id});
    }
    removed_.push_back(std::move(found->second.watcher));
    registered_.erase(found);
}

void SocketPoller::deadline(std::uint64_t id, gint64 at) {
    const auto found = registered_.find(id);
    if (found == registered_.end()) {
        return;
    }
    if (found->second.deadline != 0) {
        deadlines_.erase({found->second.deadline, id});
    }
    found->second.deadline = at;
    if (at != 0) {
        deadlines_.insert({at, id});
    }
}

void SocketPoller::soon(std::uint64_t id) {
    const auto found = registered_.find(id);
    if (found == registered_.end() || found->second.soon) {
        return;
    }
    found->second.soon = true;
    soon_.push_back(id);
}

gboolean SocketPoller::prepare(GSource* source, gint* timeout) {
    auto* self = reinterpret_cast<PollerSource*>(source)->poller;
    *timeout = -1;
    if (!self->soon_.empty() || !self->removed_.empty()) {
        *timeout = 0;
        return TRUE;
    }
    if (!self->deadlines_.empty()) {
        const gint64 left = self->deadlines_.begin()->first - g_source_get_time(source);
        if (left <= 0) {
            *timeout = 0;
            return TRUE;
        }
        *timeout = static_cast<gint>(std::min<gint64>((left + 999) / 1000, G_MAXINT));
    }
    return FALSE;
}

gboolean SocketPoller::check(GSource* source) {
    auto* self = reinterpret_cast<PollerSource*>(source)->poller;
    return !self->soon_.empty() || !self->removed_.empty() ||
           (!self->deadlines_.empty() && self->deadlines_.begin()->first <= g_source_get_time(source));
}

gboolean SocketPoller::dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<PollerSource*>(source)->poller;
    try {
        self->wake();
    } catch (...) {
        logCaught("relay: the helper sockets' wake-up failed");
    }
    return G_SOURCE_CONTINUE;
}

void SocketPoller::wake() {
    ++wakeUps_;
    // Soon work first: the writes gathered since the last wake-up go out before more is read.
    runSoon();
    epoll_event events[eventsPerWakeUp];
    const bool ready = (g_source_query_unix_fd(source_, tag_) & G_IO_IN) != 0;
    const int count = ready ? ::epoll_wait(epoll_, events, eventsPerWakeUp, 0) : 0;
    for (int i = 0; i < count; ++i) {
        // Copied out: epoll_event is packed, its fields are not aligned.
        const std::uint64_t id = events[i].data.u64;
        const std::uint32_t what = events[i].events;
        const auto found = registered_.find(id);
        if (found == registered_.end()) {
            // Removed earlier in this wake-up.
            continue;
        }
        const std::shared_ptr<Watcher> watcher = found->second.watcher;
        watcher->ready(what);
    }
    runDeadlines();
    runSoon();
    removed_.clear();
}

void SocketPoller::runSoon() {
    // What soon work asks for in turn waits for the next wake-up.
    for (const std::uint64_t id : std::exchange(soon_, {})) {
        const auto found = registered_.find(id);
        if (found == registered_.end()) {
            continue;
        }
        found->second.soon = false;
        const std::shared_ptr<Watcher> watcher = found->second.watcher;
        watcher->soon();
    }
}

void SocketPoller::runDeadlines() {
    const gint64 now = g_get_monotonic_time();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const std::uint64_t id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        const auto found = registered_.find(id);
        if (found == registered_.end()) {
            continue;
        }
        found->second.deadline = 0;
        const std::shared_ptr<Watcher> watcher = found->second.watcher;
        watcher->expired();
    }
}

} // namespace vantel::gtk
