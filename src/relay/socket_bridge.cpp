#include "app/app.hpp"
#include "base/text.hpp"
#include "relay/page_scripts.hpp"

#include <array>
#include <variant>

namespace vantel {

namespace {

// How the helper's greeting begins, with and without the space its JSON writer may put in.
constexpr std::array<std::string_view, 2> helloPrefixes{R"({"t": "hello")", R"({"t":"hello")"};

bool isHello(std::string_view text) {
    for (const std::string_view prefix : helloPrefixes) {
        if (text.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The frame that opened a connection; none when the id is no longer recorded.
std::optional<platform::FrameInfo> recordedFrame(const std::map<std::string, platform::FrameInfo>& frames,
                                                 const std::string& id) {
    const auto frame = frames.find(id);
    return frame == frames.end() ? std::nullopt : std::optional(frame->second);
}

} // namespace

std::string App::relayScript(const Url& door) {
    return vantel::relayScript(door);
}

void App::delivery(const std::string& id, const std::string& kind, const std::optional<std::string>& data,
                   const std::optional<platform::FrameInfo>& frame) {
    if (!web) {
        return;
    }
    const std::string script = deliveryScript(id, kind, data);
    if (frame) {
        web->evaluateJavaScript(script, *frame);
    } else {
        web->evaluateJavaScript(script, std::function<void()>{});
    }
}

void App::receive(const std::string& id, std::shared_ptr<platform::WebSocketTask> task) {
    // The task is held weakly: it keeps its pending completion, which must not keep it alive.
    const std::weak_ptr<platform::WebSocketTask> armedOn = task;
    task->receive([weak = weak_from_this(), &queue = system_.mainQueue(), id,
                   armedOn](std::variant<platform::WebSocketMessage, platform::Error> result) {
        queue.async([weak, id, armedOn, result = std::move(result)] {
            const auto app = weak.lock();
            if (!app) {
                return;
            }
            // A connection closed or replaced meanwhile ends its loop quietly.
            const auto entry = app->sockets.find(id);
            const auto connection = armedOn.lock();
            if (!connection || entry == app->sockets.end() || entry->second != connection) {
                return;
            }
            if (const auto* error = std::get_if<platform::Error>(&result)) {
                app->log_("relay: connection " + id + " ended (" + error->localizedDescription + ")");
                app->closed(id);
                return;
            }
            const auto& message = std::get<platform::WebSocketMessage>(result);
            std::string text;
            if (message.kind == platform::WebSocketMessage::Kind::Text) {
                if (isHello(message.payload)) {
                    app->log_("relay: the helper answered (connection " + id + ")");
                }
                text = message.payload;
            } else {
                text = text::decodeUtf8Lossy(message.payload);
            }
            app->delivery(id, "message", text, recordedFrame(app->frames, id));
            app->receive(id, connection);
        });
    });
}

void App::closed(const std::string& id) {
    // Holds the application object until the page has been told.
    system_.mainQueue().async([app = shared_from_this(), id] {
        app->delivery(id, "close", std::nullopt, recordedFrame(app->frames, id));
        app->sockets.erase(id);
        app->frames.erase(id);
    });
}

} // namespace vantel
