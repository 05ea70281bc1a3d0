#pragma once

#include <chrono>
#include <functional>

namespace vantel::platform {

// The main queue: blocks run one at a time on the main thread, first in first out.
// Both operations may be called from any thread.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void async(std::function<void()> block) = 0;
    virtual void asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) = 0;
};

// Long work kept off the main thread (hashing a package): blocks run one at a time, in order, on
// a thread of the platform, which waits for the running block when the platform goes. Any thread.
class WorkQueue {
public:
    virtual ~WorkQueue() = default;
    virtual void async(std::function<void()> block) = 0;
};

} // namespace vantel::platform
