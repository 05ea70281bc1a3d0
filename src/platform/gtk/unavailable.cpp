/*
 * Provides a process launcher and a URL session whose launches and transfers end in a fixed error,
 * while simple queries about the running process still get real answers. Data and download tasks
 * report their error when resumed; WebSocket tasks report it from send() and receive().
 */
#include "platform/gtk/unavailable.hpp"

#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vantel::gtk {

namespace {

const platform::Error processError{"launching processes is not available in this build"};
const platform::Error networkError{"the network is not available in this build"};

class UnavailableProcessLauncher final : public platform::ProcessLauncher {
public:
    std::variant<std::shared_ptr<platform::Process>, platform::Error> launch(platform::LaunchRequest) override {
        return processError;
    }
    platform::Environment environment() const override {
        platform::Environment result;
        // `environ` itself can be null, for example after clearenv(); the result is then empty.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string text = *entry;
            // Split at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
            // An entry without one is skipped.
            if (const auto equals = text.find('='); equals != std::string::npos) {
                result.emplace(text.substr(0, equals), text.substr(equals + 1));
            }
        }
        return result;
    }
    int processIdentifier() const override { return static_cast<int>(getpid()); }
    std::filesystem::path loginShell() const override { return "/bin/sh"; }
};

// Reports a failure at most once, and not before resume(), as a caller of a real task would
// expect.
class FailingTask final : public platform::Task {
public:
    explicit FailingTask(std::function<void()> fail) : fail_(std::move(fail)) {}
    void resume() override {
        if (fail_) {
            // The member is emptied before the call, so a completion that resumes or cancels this
            // task again neither runs twice nor destroys the function being executed.
            std::exchange(fail_, nullptr)();
        }
    }
    // Cancelling before resume() drops the completion uncalled.
    void cancel() override { fail_ = nullptr; }

private:
    std::function<void()> fail_;
};

class FailingWebSocketTask final : public platform::WebSocketTask {
public:
    void resume() override {}
    void cancel(std::uint16_t) override {}
    // The completion runs inside the call, before send() returns, so a caller must not hold a lock
    // that its completion also takes. The same goes for receive().
    void send(const std::string&, platform::SendCompletion completion) override { completion(networkError); }
    void receive(platform::ReceiveCompletion completion) override { completion(networkError); }
};

class UnavailableUrlSession final : public platform::UrlSession {
public:
    std::shared_ptr<platform::Task> dataTask(const Url&, platform::DataCompletion completion) override {
        return std::make_shared<FailingTask>(
            [completion = std::move(completion)] { completion(std::nullopt, std::nullopt, networkError); });
    }
    std::shared_ptr<platform::Task> downloadTask(const Url&, const std::filesystem::path&,
                                                 platform::DownloadCompletion completion) override {
        return std::make_shared<FailingTask>(
            [completion = std::move(completion)] { completion(std::nullopt, std::nullopt, networkError); });
    }
    std::shared_ptr<platform::WebSocketTask> webSocketTask(const platform::Request&) override {
        return std::make_shared<FailingWebSocketTask>();
    }
};

} // namespace

std::unique_ptr<platform::ProcessLauncher> makeUnavailableProcessLauncher() {
    return std::make_unique<UnavailableProcessLauncher>();
}

std::unique_ptr<platform::UrlSession> makeUnavailableUrlSession() {
    return std::make_unique<UnavailableUrlSession>();
}

} // namespace vantel::gtk
