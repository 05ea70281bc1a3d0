#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vantel::gtk {

// Runs blocks one at a time, in the order they were posted, on a thread of its own. The thread
// drains what was posted before the queue went away.
class CompletionQueue {
public:
    CompletionQueue();
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    // Any thread.
    void post(std::function<void()> block);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> blocks;
        bool stopping = false;
    };

    static void run(State& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace vantel::gtk
