#include "app/app.hpp"
#include "helper/helper_words.hpp"
#include "helper/output_reader.hpp"

#include <algorithm>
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

// The helper's standard error reaches the log at most this many lines within errorWindow; the
// rest is counted and summed up when the window ends.
constexpr int maxErrorLines = 20;
constexpr std::chrono::milliseconds errorWindow{10'000};

} // namespace

void App::startHelper() {
    // Once the application is ending nothing may outlive it.
    if (helperWatch.quitting) {
        return;
    }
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

    // Runs on a reader thread of its own; the main queue bounds what reaches the log.
    request.onError = [weak = weak_from_this(), &queue = system_.mainQueue(),
                       reader = std::make_shared<ErrorLineReader>()](const Bytes& chunk) {
        ErrorLineReader::Lines said = reader->read(chunk);
        if (said.lines.empty() && said.dropped == 0) {
            return;
        }
        queue.async([weak, said = std::move(said)] {
            if (const auto app = weak.lock()) {
                app->helperWrote(said.lines, said.dropped);
            }
        });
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

void App::helperWrote(const std::vector<std::string>& said, std::size_t dropped) {
    HelperWatch& watch = helperWatch;
    if (!watch.errorWindowOpen) {
        watch.errorWindowOpen = true;
        watch.errorLinesShown = 0;
        system_.mainQueue().asyncAfter(errorWindow, [weak = weak_from_this()] {
            const auto app = weak.lock();
            if (!app) {
                return;
            }
            HelperWatch& ended = app->helperWatch;
            if (ended.errorLinesHeld > 0) {
                app->log_("the helper wrote " + std::to_string(ended.errorLinesHeld) +
                          " more lines in 10 seconds; they are not shown");
            }
            ended.errorLinesHeld = 0;
            ended.errorWindowOpen = false;
        });
    }
    for (const std::string& line : said) {
        if (watch.errorLinesShown < maxErrorLines) {
            ++watch.errorLinesShown;
            log_("helper: " + line);
        } else {
            ++watch.errorLinesHeld;
        }
    }
    watch.errorLinesHeld += dropped;
}

void App::helperEnded(std::uint64_t launch, const platform::ExitStatus& status) {
    const bool asked = launch != helperWatch.launches || helperWatch.stopAsked || helperWatch.quitting;
    const std::string words = endWords(status);
    log_((asked ? "the helper stopped (" : "the helper ended (") + words + ")");
    // An earlier helper, replaced already, one that was asked to stop, or one whose restart is
    // on its way.
    if (asked || helperWatch.restartPendingFor == launch) {
        return;
    }
    if (helperWatch.recentRestarts >= maxRestarts) {
        log_("the helper keeps failing; not starting it again");
        helperGaveUp(words);
        return;
    }
    const auto delay = firstRestartDelay * (1 << helperWatch.recentRestarts);
    ++helperWatch.recentRestarts;
    helperWatch.restartPendingFor = launch;
    auto& queue = system_.mainQueue();
    queue.asyncAfter(restartWindow, [weak = weak_from_this()] {
        if (const auto app = weak.lock()) {
            app->helperWatch.recentRestarts = std::max(0, app->helperWatch.recentRestarts - 1);
        }
    });
    queue.asyncAfter(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                     [weak = weak_from_this(), launch] {
                         const auto app = weak.lock();
                         if (!app) {
                             return;
                         }
                         if (app->helperWatch.restartPendingFor == launch) {
                             app->helperWatch.restartPendingFor = 0;
                         }
                         // A helper started meanwhile (repositories recorded) needs no restart;
                         // its own end brings its own.
                         if (launch != app->helperWatch.launches) {
                             return;
                         }
                         app->startHelper();
                     });
}

void App::helperGaveUp(const std::string& reason) {
    helperGivenUp = reason;
    showHelperBar();
}

void App::showHelperBar() {
    if (!window || !helperGivenUp) {
        return;
    }
    platform::Bar bar;
    bar.text = "The local helper keeps stopping: " + *helperGivenUp +
               ". The console cannot reach this computer until it runs.";
    bar.buttons = {"Try again"};
    windowBar = WindowBar::HelperStopped;
    window->showBar(std::move(bar), [weak = weak_from_this()](std::size_t) {
        const auto app = weak.lock();
        if (!app) {
            return;
        }
        app->windowBar = WindowBar::None;
        app->helperGivenUp.reset();
        if (app->helperWatch.quitting) {
            return;
        }
        // Afresh: the restarts counted so far no longer hold it back.
        app->helperWatch.recentRestarts = 0;
        app->log_("trying the helper again");
        app->stopHelper();
        app->startHelper();
    });
}

} // namespace vantel
