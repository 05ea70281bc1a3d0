#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace vantel {

// The one thread whose state an object (or a part of it) is: debug builds check every entry
// against it, the way engines check their sequences; release builds check nothing. Bound to
// the thread that makes it, or to the first that calls bind().
class ThreadAffinity {
public:
    enum class Binding { Here, FirstUse };
    explicit ThreadAffinity(Binding binding = Binding::Here) {
        if (binding == Binding::Here) {
            bind();
        }
    }

    // From now on, the calling thread is the home thread.
    void bind() { home_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

    bool isHome() const {
        const std::thread::id home = home_.load(std::memory_order_relaxed);
        return home == std::thread::id() || home == std::this_thread::get_id();
    }

    // Asserts, in debug builds, that the caller runs on the home thread.
    void check() const { assert(isHome() && "called off the object's home thread"); }

private:
    std::atomic<std::thread::id> home_{};
};

} // namespace vantel
