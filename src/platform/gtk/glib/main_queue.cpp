/*
 * Runs blocks on GLib's default main context. Immediate blocks gather in a shared queue that a
 * single source empties in batches, while a delayed block gets a timer source of its own and never
 * enters that queue.
 */
#include "platform/gtk/glib/main_queue.hpp"

#include "base/log.hpp"

#include <deque>
#include <exception>
#include <glib.h>
#include <mutex>
#include <string>

namespace vantel::gtk {

// The mutex guards both other members. While `scheduled` is true a drain source is attached or
// about to be, so further posts need not add one.
struct GlibMainQueue::State {
    std::mutex mutex;
    std::deque<std::function<void()>> blocks;
    bool scheduled = false;
};

namespace {

using StatePtr = std::shared_ptr<GlibMainQueue::State>;

gboolean drain(gpointer data) {
    const StatePtr& state = *static_cast<StatePtr*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(state->mutex);
        // Taken out in one step so that blocks run without the lock: a block may call async
        // itself, which would otherwise deadlock.
        batch.swap(state->blocks);
    }
    for (const auto& block : batch) {
        runGuarded(block, "main queue");
    }
    std::lock_guard lock(state->mutex);
    // Blocks posted during the batch added no source, so this one must stay for them. Testing and
    // clearing under one lock keeps a post from slipping in between and being stranded.
    if (state->blocks.empty()) {
        state->scheduled = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void attach(GSource* source, GSourceFunc function, gpointer data, GDestroyNotify destroy) {
    // Idle sources start at a lower priority, which busy default-priority sources could hold back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, function, data, destroy);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

} // namespace

void runGuarded(const std::function<void()>& block, const char* what) {
    try {
        if (block) {
            block();
        }
    } catch (const std::exception& error) {
        log(std::string(what) + ": a block failed: " + error.what());
    } catch (...) {
        log(std::string(what) + ": a block failed");
    }
}

GlibMainQueue::GlibMainQueue() : state_(std::make_shared<State>()) {}

void GlibMainQueue::async(std::function<void()> block) {
    std::lock_guard lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
    if (!state_->scheduled) {
        state_->scheduled = true;
        // The source owns a shared pointer of its own, so blocks already posted still run after
        // the queue object is gone.
        attach(g_idle_source_new(), drain, new StatePtr(state_),
               [](gpointer data) { delete static_cast<StatePtr*>(data); });
    }
}

void GlibMainQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) {
    // A negative delay counts as 0; cast directly, -1 would become 4294967295 ms, about 49 days.
    const auto milliseconds = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
    using Block = std::function<void()>;
    attach(
        g_timeout_source_new(milliseconds),
        [](gpointer data) -> gboolean {
            runGuarded(*static_cast<Block*>(data), "main queue");
            return G_SOURCE_REMOVE;
        },
        new Block(std::move(block)), [](gpointer data) { delete static_cast<Block*>(data); });
}

} // namespace vantel::gtk
