#include "app/app.hpp"
#include "app/config.hpp"
#include "base/log.hpp"
#include "platform/platform.hpp"

#include <memory>

int main(int argc, char** argv) {
    vantel::platform::Started started = vantel::platform::makePlatform(argc, argv);
    // Declared first, so it outlives the application object.
    const std::unique_ptr<vantel::platform::Platform> system = std::move(started.platform);
    if (!system) {
        return started.exitStatus;
    }
    vantel::Config config =
        vantel::makeConfig(system->bundle(), system->folders(), vantel::log, system->flavour());
    auto& application = system->application();
    application.setMainMenu(vantel::makeMenuBar(config.appName));
    // The application holds its delegate weakly; this reference keeps it alive until run() returns.
    const std::shared_ptr<vantel::App> app = vantel::App::create(*system, std::move(config), vantel::log);
    application.setDelegate(app);
    application.run();
    return 0;
}
