/*
 * Hands out data, download and WebSocket tasks that share one session core. The core is made with
 * the session, on the calling thread, and is passed to the maker of each task. Destroying the
 * session shuts the core down, which ends the work enlisted there.
 */
#include "platform/gtk/net/soup_session.hpp"

#include "platform/gtk/net/http_task.hpp"
#include "platform/gtk/net/session_core.hpp"
#include "platform/gtk/net/websocket_task.hpp"

namespace vantel::gtk {

namespace {

// Destroy it on the thread that made it, as shutDown() belongs to the home thread.
class SoupUrlSession final : public platform::UrlSession {
public:
    SoupUrlSession() : core_(makeSessionCore("url-session")) {}
    // Pending work is cancelled and the completion thread joined before the session goes, so no
    // completion runs once the platform around it is torn down.
    ~SoupUrlSession() override { core_->shutDown(); }
    SoupUrlSession(const SoupUrlSession&) = delete;
    SoupUrlSession& operator=(const SoupUrlSession&) = delete;

    using platform::UrlSession::dataTask;
    using platform::UrlSession::downloadTask;

    std::shared_ptr<platform::Task> dataTask(const Url& url, const platform::TaskLimits& limits,
                                             platform::DataCompletion completion) override {
        return makeDataTask(core_, url, limits, std::move(completion));
    }

    std::shared_ptr<platform::Task> downloadTask(const Url& url, const std::filesystem::path& temporaryFolder,
                                                 const platform::TaskLimits& limits,
                                                 platform::DownloadCompletion completion) override {
        return makeDownloadTask(core_, url, temporaryFolder, limits, std::move(completion));
    }

    std::shared_ptr<platform::WebSocketTask> webSocketTask(const platform::Request& request) override {
        return makeWebSocketTask(core_, request);
    }

private:
    // Shared, not owned alone: a WebSocket state keeps its own reference, so the core may outlive
    // the session. Resuming such a task then ends it as cancelled.
    CorePtr core_;
};

} // namespace

std::unique_ptr<platform::UrlSession> makeSoupUrlSession() {
    return std::make_unique<SoupUrlSession>();
}

} // namespace vantel::gtk
