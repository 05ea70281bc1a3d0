#pragma once

#include "base/bytes.hpp"
#include "base/url.hpp"
#include "platform/flavour.hpp"
#include "platform/net.hpp"
#include "rules/updates.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantel {

class App;

// One update, from the list request to the installer. Every stage runs on the main thread except
// the hash, which runs on the platform's work queue. The flow holds the application weakly, and
// nothing off the main thread holds either of them: the application is always released on the
// main thread.
class UpdateFlow : public std::enable_shared_from_this<UpdateFlow> {
public:
    // Main thread. Sets `updating` and requests the list at `list`.
    static std::shared_ptr<UpdateFlow> start(App& app, const Url& list);
    // Main thread: the application quits. Stops the flow where it is: no reply, no log line, the
    // running task cancelled, a package not yet verified removed.
    void stop();
    ~UpdateFlow();

    UpdateFlow(const UpdateFlow&) = delete;
    UpdateFlow& operator=(const UpdateFlow&) = delete;

private:
    enum class Kept { Yes, Unfinished, NotSaved };

    explicit UpdateFlow(App& app);

    // Main thread.
    void requestList(const Url& list);
    // Main thread: choose the offer, or answer "latest".
    void listArrived(const std::optional<Bytes>& body, const std::optional<platform::Error>& error);
    // Main thread.
    void download(const AppRules::Offer& offer);
    // Session's completion thread: the session removes the temporary file once this returns, so
    // the file is moved to its place here, and the outcome goes to the main thread.
    static Kept keep(const std::optional<std::filesystem::path>& location,
                     const std::optional<platform::Response>& response,
                     const std::optional<platform::Error>& error, const std::filesystem::path& folder,
                     const std::filesystem::path& target, const std::atomic<bool>& stopped);
    // Main thread.
    void downloaded(Kept kept);
    // Work queue: the digest of the kept package, or none when it cannot be read or the flow stopped.
    static std::optional<std::string> hash(const std::filesystem::path& target,
                                           const std::atomic<bool>& stopped);
    // Main thread: verify, then hand the package to the installer in the order the system wants.
    void hashed(const std::optional<std::string>& digest);
    // Main thread: the "installing" reply and its log line.
    void announceInstaller();
    // Main thread: the package goes to the system's installer.
    void handOver();
    // Main thread: quit once an installer has it; otherwise the page hears why not.
    void handedOver(bool accepted);
    // Main thread: `updating` cleared, the failure logged, then the page told.
    void fail(const std::string& message);

    // Runs a main-thread stage unless the flow has stopped; a stage that throws fails the update
    // with `failure`.
    void guarded(const std::string& failure, const std::function<void()>& stage);
    // The platform's text, with the application's name put in.
    std::string text(std::string platform::Texts::*which) const;

    App& app() const;

    std::weak_ptr<App> app_;
    const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::Task> task_;
    std::optional<AppRules::Offer> offer_;
    std::filesystem::path target_;
    // The package at `target_` has the published digest.
    bool verified_ = false;
};

} // namespace vantel
