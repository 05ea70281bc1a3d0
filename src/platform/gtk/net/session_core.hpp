#pragma once

#include "platform/gtk/glib/completion_queue.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/net.hpp"

#include <chrono>
#include <functional>
#include <libsoup/soup.h>
#include <memory>
#include <thread>
#include <vector>

namespace vantel::gtk {

// Queues `block` on `context`, behind everything queued there before. Any thread.
void queueOn(GMainContext* context, std::function<void()> block);

// The thread that runs a GLib main context: the only thread that may drive the libsoup objects
// made there, and so the one where they must be released.
class HomeThread {
public:
    // The calling thread and its thread-default context.
    HomeThread();
    HomeThread(const HomeThread& other);
    HomeThread& operator=(const HomeThread&) = delete;
    ~HomeThread();

    GMainContext* context() const { return context_; }
    bool isCurrent() const { return std::this_thread::get_id() == id_; }
    // Runs `block` now when called on the home thread; from any other thread, queues it there.
    void run(std::function<void()> block) const;
    // Queues `block` on the home thread, even when called there.
    void later(std::function<void()> block) const { queueOn(context_, std::move(block)); }

private:
    std::thread::id id_;
    GMainContext* context_;
};

// A shared_ptr deleter that deletes the object on its home thread, wherever the last reference
// goes: an object holding libsoup state may lose its last owner on a completion thread.
template <typename T> class DeleteOnHome {
public:
    explicit DeleteOnHome(HomeThread home) : home_(std::move(home)) {}
    void operator()(T* doomed) const {
        if (home_.isCurrent()) {
            delete doomed;
        } else {
            home_.later([doomed] { delete doomed; });
        }
    }

private:
    HomeThread home_;
};

template <typename T> std::shared_ptr<T> ownedOnHome(const HomeThread& home, T* object) {
    return std::shared_ptr<T>(object, DeleteOnHome<T>(home));
}

// A one-shot timer on the home thread's context that runs `onExpiry` there; arming it again
// restarts it. A member of the object its callback touches, so it is disarmed when that goes.
class Timeout {
public:
    explicit Timeout(std::function<void()> onExpiry) : onExpiry_(std::move(onExpiry)) {}
    ~Timeout() { disarm(); }
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;

    void arm(GMainContext* context, std::chrono::seconds after);
    void disarm();
    // Whether it has fired; stays so once it has.
    bool expired() const { return expired_; }

private:
    static gboolean fire(gpointer data);

    std::function<void()> onExpiry_;
    GSource* source_ = nullptr;
    bool expired_ = false;
};

platform::Error cancelledError();
platform::Error timedOutError();

// A task the session must be able to end when it shuts down.
class SessionWork {
public:
    virtual ~SessionWork() = default;
    // On the home thread: cancel, as the task's owner would.
    virtual void abandon() = 0;
};

// What every task of one session shares: the SoupSession, its home thread and the completion
// thread (named `completionThread`, started by the first completion). Make it on the thread that
// runs its thread-default context: the main thread for the application's session, or a thread of
// its own with a context pushed as thread-default.
class SessionCore {
public:
    explicit SessionCore(const char* completionThread);
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    SoupSession* session() const { return session_.get(); }
    const HomeThread& home() const { return home_; }
    GMainContext* context() const { return home_.context(); }

    void run(std::function<void()> block) const { home_.run(std::move(block)); }
    void later(std::function<void()> block) const { home_.later(std::move(block)); }
    // Runs `block` on the completion thread, after the completions queued before it.
    void complete(std::function<void()> block) { completions_.post(std::move(block)); }

    // Home thread. Keeps `work` in reach of shutDown() while it lives; false once the session has
    // shut down, when the work must not start.
    bool enlist(const std::shared_ptr<SessionWork>& work);
    // Home thread: cancels every task still running, lets their completions and those already
    // queued run, and waits for the completion thread to end. Completions after that are dropped.
    void shutDown();

    // An object holding GObjects of this session, deleted on the home thread.
    template <typename T> std::shared_ptr<T> bound(T* object) const { return ownedOnHome(home_, object); }

private:
    HomeThread home_;
    GObjectPtr<SoupSession> session_;
    CompletionQueue completions_;
    std::vector<std::weak_ptr<SessionWork>> work_;
    bool shutDown_ = false;
};

using CorePtr = std::shared_ptr<SessionCore>;

// A new session core, itself deleted on its home thread.
CorePtr makeSessionCore(const char* completionThread);

// A shared_ptr carried through a GLib callback's user data.
template <typename T> gpointer box(std::shared_ptr<T> object) {
    return new std::shared_ptr<T>(std::move(object));
}
template <typename T> std::shared_ptr<T> unbox(gpointer data) {
    std::unique_ptr<std::shared_ptr<T>> holder(static_cast<std::shared_ptr<T>*>(data));
    return std::move(*holder);
}

} // namespace vantel::gtk
