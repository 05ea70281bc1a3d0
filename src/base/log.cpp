/*
 * Turns a message into one line on a descriptor and grades messages by their wording. log() writes
 * to standard error, then gives the bare message to a process-wide sink held in an atomic pointer;
 * logCaught() words the exception in flight and goes through log(), so it reaches the sink too.
 * severityOf() stands apart: it reads a fixed table and touches neither descriptor nor sink.
 */
#include "base/log.hpp"

#include "base/files.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <unistd.h>

namespace vantel {

namespace {

std::atomic<LogSink> installedSink{nullptr};

struct SeverityRule {
    std::string_view beginning;
    Severity severity;
};

// The first rule whose beginning the line starts with decides.
constexpr SeverityRule severityRules[] = {
    // The helper's own words, whatever they say.
    {"helper: ", Severity::Info},
    {"the helper didn't start: ", Severity::Error},
    {"the helper keeps failing", Severity::Error},
    {"the helper ended (", Severity::Warning},
    {"could not record repositories", Severity::Error},
    {"an update didn't finish: ", Severity::Error},
    {"an update stage failed: ", Severity::Error},
    {"can't move the damaged settings file ", Severity::Error},
    {"can't read the settings file ", Severity::Warning},
    {"moved the damaged settings file aside ", Severity::Warning},
    {"console page not loaded: ", Severity::Warning},
    {"error page not served: ", Severity::Error},
    {"could not open ", Severity::Warning},
    {"download failed: ", Severity::Warning},
    {"download refused: ", Severity::Warning},
    {"website data not removed: ", Severity::Warning},
    {"window state not saved: ", Severity::Warning},
    {"window: closing failed: ", Severity::Error},
    {"menu: action failed: ", Severity::Error},
    {"application: quitting on a signal failed: ", Severity::Error},
    {"web engine: web process not set up: ", Severity::Error},
    {"web view: malformed page message", Severity::Warning},
    {"web view: unknown message ", Severity::Warning},
    {"relay: no socket pair", Severity::Error},
    {"relay: a page's socket ", Severity::Warning},
    {"relay: the page's socket could not be handed over", Severity::Warning},
};

// A block that threw, whatever queue ran it ("main queue: a block failed: ...").
constexpr std::string_view failedBlock = ": a block failed";

} // namespace

// The table is tried before the search for a failed block, so "helper: x: a block failed: y" stays
// Info, while "main queue: a block failed: y" matches no beginning and becomes Error.
Severity severityOf(std::string_view message) {
    for (const SeverityRule& rule : severityRules) {
        if (message.starts_with(rule.beginning)) {
            return rule.severity;
        }
    }
    if (message.find(failedBlock) != std::string_view::npos) {
        return Severity::Error;
    }
    return Severity::Info;
}

void logTo(int fd, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    // The line feed is already in the buffer, so text and ending go out together.
    writeAll(fd, line);
}

void log(std::string_view message) {
    logTo(STDERR_FILENO, message);
    // The pointer is loaded once into a local, so a sink removed between the test and the call
    // can't lead to a null call. Acquire pairs with the release in setLogSink(): what the
    // installing thread wrote beforehand is visible to the sink.
    if (const LogSink sink = installedSink.load(std::memory_order_acquire); sink != nullptr) {
        sink(message);
    }
}

void setLogSink(LogSink sink) {
    installedSink.store(sink, std::memory_order_release);
}

void logCaught(std::string_view context) {
    try {
        std::string detail = "an unknown failure";
        try {
            // Outside a catch block there is no current exception, and rethrowing a null one is
            // undefined; the default wording then stands.
            if (const auto caught = std::current_exception()) {
                std::rethrow_exception(caught);
            }
        } catch (const std::exception& error) {
            detail = error.what();
        } catch (...) {
        }
        log(std::string(context) + ": " + detail);
    } catch (...) {
        // No memory even for the line: nothing more can be said.
    }
}

} // namespace vantel
