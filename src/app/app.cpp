#include "app/app.hpp"

#include <utility>

namespace vantel {

std::shared_ptr<App> App::create(platform::Platform& system, Config config, Logger log) {
    // The constructor is private so that every App is owned by a shared_ptr: delayed blocks hold
    // it weakly through weak_from_this().
    return std::shared_ptr<App>(new App(system, std::move(config), std::move(log)));
}

App::App(platform::Platform& system, Config config, Logger log)
    : system_(system), config_(std::move(config)), log_(std::move(log)) {}

bool App::applicationShouldTerminateAfterLastWindowClosed() {
    return true;
}

void App::applicationWillTerminate() {
    helperWatch.quitting = true;
    stopHelper();
}

} // namespace vantel
