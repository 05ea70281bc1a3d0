#include "app/app.hpp"

#include "update/update_flow.hpp"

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
    // Whatever stage an update is in, it ends here: nothing more is logged, kept or opened.
    if (update) {
        update->stop();
    }
}

} // namespace vantel
