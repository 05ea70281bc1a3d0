/*
 * Keeps work on libsoup's own thread: blocks are queued as GLib sources on the home context, and a
 * core ties one SoupSession to that thread and to a completion queue. Build the core on the home
 * thread, since building it records the calling thread and its context. Tasks enlist before they
 * start; shutDown() then refuses new ones, abandons the living ones, aborts the session and stops
 * the completion queue last, so that completions of abandoned tasks still run.
 */
#include "platform/gtk/net/session_core.hpp"

#include "platform/gtk/glib/main_queue.hpp"

#include <utility>

namespace vantel::gtk {

namespace {

gboolean runBlock(gpointer data) {
    // Nothing may unwind through the main loop.
    runGuarded(*static_cast<std::function<void()>*>(data), "URL session");
    return G_SOURCE_REMOVE;
}

void deleteBlock(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void queueOn(GMainContext* context, std::function<void()> block) {
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where a busy loop could hold the block back behind
    // network events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runBlock, new std::function<void()>(std::move(block)), deleteBlock);
    g_source_attach(source, context);
    g_source_unref(source);
}

HomeThread::HomeThread() : id_(std::this_thread::get_id()), context_(g_main_context_ref_thread_default()) {}

HomeThread::HomeThread(const HomeThread& other)
    : id_(other.id_), context_(g_main_context_ref(other.context_)) {}

HomeThread::~HomeThread() {
    g_main_context_unref(context_);
}

void HomeThread::run(std::function<void()> block) const {
    if (isCurrent()) {
        block();
    } else {
        queueOn(context_, std::move(block));
    }
}

void Timeout::arm(GMainContext* context, std::chrono::seconds after) {
    disarm();
    source_ = g_timeout_source_new_seconds(static_cast<guint>(after.count()));
    g_source_set_callback(source_, fire, this, nullptr);
    g_source_attach(source_, context);
}

void Timeout::disarm() {
    if (source_ != nullptr) {
        g_source_destroy(source_);
        g_source_unref(std::exchange(source_, nullptr));
    }
}

gboolean Timeout::fire(gpointer data) {
    auto* self = static_cast<Timeout*>(data);
    self->expired_ = true;
    // Cleared before the callback runs, so that `onExpiry_` may arm the timer again without
    // disarm() touching the old source.
    g_source_unref(std::exchange(self->source_, nullptr));
    runGuarded(self->onExpiry_, "URL session timer");
    return G_SOURCE_REMOVE;
}

platform::Error cancelledError() {
    return platform::Error{"The request was cancelled.", platform::Error::Kind::Cancelled};
}
platform::Error timedOutError() {
    return platform::Error{"The request timed out.", platform::Error::Kind::TimedOut};
}

SessionCore::SessionCore(const char* completionThread)
    : session_(GObjectPtr<SoupSession>::adopt(soup_session_new())), completions_(completionThread) {}

bool SessionCore::enlist(const std::shared_ptr<SessionWork>& work) {
    if (shutDown_) {
        return false;
    }
    std::erase_if(work_, [](const auto& each) { return each.expired(); });
    work_.push_back(work);
    return true;
}

void SessionCore::shutDown() {
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    // The list is taken out first, so nothing done inside abandon() can change it while it is
    // walked.
    for (const auto& each : std::exchange(work_, {})) {
        if (const auto work = each.lock()) {
            work->abandon();
        }
    }
    soup_session_abort(session_.get());
    completions_.stop();
}

CorePtr makeSessionCore(const char* completionThread) {
    auto* core = new SessionCore(completionThread);
    return ownedOnHome(core->home(), core);
}

} // namespace vantel::gtk
