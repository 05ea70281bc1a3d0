#include "platform/gtk/glib/completion_queue.hpp"

#include "platform/gtk/glib/main_queue.hpp"
#include "platform/posix/thread_name.hpp"

#include <utility>

namespace vantel::gtk {

CompletionQueue::CompletionQueue(std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>()) {}

CompletionQueue::~CompletionQueue() {
    stop();
}

void CompletionQueue::stop() {
    bool started = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        started = state_->started;
        state_->ended = state_->ended || !started;
    }
    state_->changed.notify_all();
    // thread_ was set under the lock with `started`.
    if (!started || !thread_.joinable()) {
        return;
    }
    // The last owner may be a block running on the thread itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void CompletionQueue::post(std::function<void()> block) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) {
            // Nothing runs blocks any more; this one is destroyed on return, outside the lock.
            return;
        }
        state_->blocks.push_back(std::move(block));
        if (!state_->started) {
            // The thread waits for this lock before it looks at the queue.
            state_->started = true;
            thread_ = std::thread([state = state_, name = name_] {
                nameThisThread(name.c_str());
                run(*state);
            });
        }
    }
    state_->changed.notify_one();
}

void CompletionQueue::run(State& state) {
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock lock(state.mutex);
            state.changed.wait(lock, [&] { return !state.blocks.empty() || state.stopping; });
            if (state.blocks.empty()) {
                state.ended = true;
                return;
            }
            block = std::move(state.blocks.front());
            state.blocks.pop_front();
        }
        // A throwing completion must not take the session's thread down with it.
        runGuarded(block, "URL session");
        // Destroyed here, outside the lock: it may hold the last reference to a task.
        block = nullptr;
    }
}

} // namespace vantel::gtk
