/*
 * Creates the network tasks of the platform's URL session by passing each request to the matching
 * task factory. The class adds no transfer logic of its own: data, download and WebSocket tasks
 * are built on one shared core, and completions are moved on to the factories.
 */
#include "platform/gtk/soup_session.hpp"

#include "platform/gtk/http_task.hpp"
#include "platform/gtk/session_core.hpp"
#include "platform/gtk/websocket_task.hpp"

namespace vantel::gtk {

namespace {

class SoupUrlSession final : public platform::UrlSession {
public:
    SoupUrlSession() : core_(makeSessionCore()) {}

    std::shared_ptr<platform::Task> dataTask(const Url& url, platform::DataCompletion completion) override {
        return makeDataTask(core_, url, std::move(completion));
    }

    std::shared_ptr<platform::Task> downloadTask(const Url& url, const std::filesystem::path& temporaryFolder,
                                                 platform::DownloadCompletion completion) override {
        return makeDownloadTask(core_, url, temporaryFolder, std::move(completion));
    }

    std::shared_ptr<platform::WebSocketTask> webSocketTask(const platform::Request& request) override {
        return makeWebSocketTask(core_, request);
    }

private:
    // Made once in the constructor and handed to each task factory, so the tasks of one session
    // work on the same core.
    CorePtr core_;
};

} // namespace

std::unique_ptr<platform::UrlSession> makeSoupUrlSession() {
    return std::make_unique<SoupUrlSession>();
}

} // namespace vantel::gtk
