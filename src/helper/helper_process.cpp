#include "app/app.hpp"
#include "helper/output_reader.hpp"

#include <string>
#include <variant>

namespace vantel {

namespace {

// The shell replaces itself with python3, so the process held (and later terminated) is the
// helper itself. Script and settings paths travel as $0 and $1, never inside the command text.
constexpr std::string_view helperCommand = R"(exec python3 "$0" --settings "$1")";
constexpr std::string_view helperScript = "vantel_helper.py";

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

    auto launched = processes.launch(std::move(request));
    if (auto* error = std::get_if<platform::Error>(&launched)) {
        log_("the helper didn't start: " + error->localizedDescription);
        return;
    }
    // An earlier process is only dropped here; restarting terminates it first.
    helper = std::get<std::shared_ptr<platform::Process>>(std::move(launched));
    log_("helper started");
}

} // namespace vantel
