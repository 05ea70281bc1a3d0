#pragma once

#include "platform/dispatch.hpp"

#include <memory>

namespace vantel::gtk {

// The main queue on GLib's default main context. Blocks run in the order they were queued, one
// per dispatch of a single idle source; delayed blocks get a timeout source each.
class GlibMainQueue final : public platform::MainQueue {
public:
    GlibMainQueue();
    void async(std::function<void()> block) override;
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs `block`, logging instead of letting an exception escape into GLib.
void runGuarded(const std::function<void()>& block, const char* what);

} // namespace vantel::gtk
