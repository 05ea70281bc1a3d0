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

} // namespace vantel::platform
