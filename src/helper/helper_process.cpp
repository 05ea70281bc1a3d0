#include "app/app.hpp"
#include "helper/output_reader.hpp"

#include <chrono>
#include <string>
#include <variant>

namespace vantel {

namespace {

// The shell replaces itself with python3, so the process held (and later terminated) is the
// helper itself. Script and settings paths travel as $0 and $1, never inside the command text.
constexpr std::string_view helperCommand = R"(exec python3 "$0" --settings "$1")";
constexpr std::string_view helperScript = "vantel_helper.py";

// A helper that ends unasked is started again at most this often within restartWindow, after a
// pause of firstRestartDelay that doubles with each restart in the window.
constexpr int maxRestarts = 5;
constexpr std::chrono::milliseconds restartWindow{60'000};
constexpr std::chrono::milliseconds firstRestartDelay{500};

std::string describe(const platform::ExitStatus& status) {
    switch (status.kind) {
    case platform::ExitStatus::Kind::Signalled:
        return "signal " + std::to_string(status.value);
    case platform::ExitStatus::Kind::Exited:
        break;
    }
    return "exit status " + std::to_string(status.value);
}

} // namespace

void App::startHelper() {
    platform::ProcessLauncher& processes = system_.processes();

    platform::LaunchRequest request;
    request.executable = processes.loginShell();
    request.arguments = {"-l", "-c", std::string(helperCommand), (config_.helperDir / helperScript).string(),
                         config_.settingsFile.string()};
    request.environment = processes.environment();
    request.environment["VANTEL_APP_PID"] = std::to_string(processes.processIdentifier());
    request.environment["VANTEL_APP_NAME"] = config_.appName;
    request.environment["PYTHONDONTWRITEBYTECODE"] = "1";

    // Runs on the reader thread: it only parses, and hands each accepted line to the main queue.
    // The platform outlives the application object, so its queue may be held by reference.
    // Each launch reads its own output, so an unfinished line of an earlier helper never joins
    // this one's.
    request.onOutput = [weak = weak_from_this(), &queue = system_.mainQueue(),
                        reader = std::make_shared<PortLineReader>()](const Bytes& chunk) {
        for (PortReport& report : reader->read(chunk)) {
            queue.async([weak, report = std::move(report)] {
                if (const auto app = weak.lock()) {
                    app->handOver(report.port, report.token);
                }
            });
        }
    };

    // Runs on the waiting thread; the main queue decides what the end means.
    const std::uint64_t launch = helperWatch.launches + 1;
    request.onExit = [weak = weak_from_this(), &queue = system_.mainQueue(),
                      launch](const platform::ExitStatus& status) {
        queue.async([weak, launch, status] {
            if (const auto app = weak.lock()) {
                app->helperEnded(launch, status);
            }
        });
    };

    auto launched = processes.launch(std::move(request));
    if (auto* error = std::get_if<platform::Error>(&launched)) {
        log_("the helper didn't start: " + error->localizedDescription);
        return;
    }
    // An earlier process is only dropped here; restarting terminates it first.
    helper = std::get<std::shared_ptr<platform::Process>>(std::move(launched));
    helperWatch.launches = launch;
    helperWatch.stopAsked = false;
    log_("helper started");
}

void App::stopHelper() {
    if (helper) {
        helperWatch.stopAsked = true;
        helper->terminate();
    }
}

void App::helperEnded(std::uint64_t launch, const platform::ExitStatus& status) {
    log_("the helper ended (" + describe(status) + ")");
    // An earlier helper, replaced already, or one that was asked to stop.
    if (launch != helperWatch.launches || helperWatch.stopAsked || helperWatch.quitting ||
        helperWatch.restartPending) {
        return;
    }
    if (helperWatch.recentRestarts >= maxRestarts) {
        log_("the helper keeps failing; not starting it again");
        return;
    }
    const auto delay = firstRestartDelay * (1 << helperWatch.recentRestarts);
    ++helperWatch.recentRestarts;
    helperWatch.restartPending = true;
    auto& queue = system_.mainQueue();
    queue.asyncAfter(restartWindow, [weak = weak_from_this()] {
        if (const auto app = weak.lock()) {
            --app->helperWatch.recentRestarts;
        }
    });
    queue.asyncAfter(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                     [weak = weak_from_this(), launch] {
                         const auto app = weak.lock();
                         if (!app) {
                             return;
                         }
                         app->helperWatch.restartPending = false;
                         // Quitting, or a helper started meanwhile (repositories recorded), needs no restart.
                         if (app->helperWatch.quitting || launch != app->helperWatch.launches) {
                             return;
                         }
                         app->startHelper();
                     });
}

} // namespace vantel
