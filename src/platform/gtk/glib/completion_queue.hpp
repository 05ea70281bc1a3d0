#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vantel::gtk {

// Runs blocks one at a time, in the order they were posted, on a thread of its own, named `name`
// and started by the first post. A block that throws is logged. The thread drains what was posted
// before the queue stopped.
class CompletionQueue {
public:
    explicit CompletionQueue(std::string name);
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    // Any thread. After stop() the block is dropped.
    void post(std::function<void()> block);
    // Runs what is queued, then ends the thread and waits for it (unless called on it). Idempotent.
    void stop();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> blocks;
        bool stopping = false;
        // The thread has returned, or the queue stopped before it was needed: later posts are
        // dropped.
        bool ended = false;
        bool started = false;
    };

    static void run(State& state);

    std::string name_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace vantel::gtk
