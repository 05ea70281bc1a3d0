#include "app/app.hpp"
#include "base/text.hpp"
#include "relay/page_scripts.hpp"

#include <array>
#include <utility>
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

constexpr std::uint16_t normalClosure = 1000;

} // namespace

void App::Connection::cancel(std::uint16_t code) const {
    if (direct) {
        direct->close(code);
    } else if (task) {
        task->cancel(code);
    }
}

platform::RelayHooks App::directHooks(const ConnectionKey& key, std::shared_ptr<DirectHandle> handle) {
    // Notices of a connection closed or replaced meanwhile are dropped: the handle they came
    // with is no longer the one the key names.
    const auto current = [handle, key](App& app) {
        const auto entry = app.connections.find(key);
        const auto direct = handle->lock();
        return direct && entry != app.connections.end() && entry->second.direct == direct
                   ? entry
                   : app.connections.end();
    };
    platform::RelayHooks hooks;
    hooks.noteworthy = [](std::string_view text) { return isHello(text); };
    hooks.noted = [weak = weak_from_this(), current, key] {
        if (const auto app = weak.lock(); app && current(*app) != app->connections.end()) {
            app->log_("relay: the helper answered (connection " + key.id + ")");
        }
    };
    hooks.ended = [weak = weak_from_this(), current, key](std::optional<platform::Error> error) {
        const auto app = weak.lock();
        if (!app) {
            return;
        }
        const auto entry = current(*app);
        if (entry == app->connections.end()) {
            return;
        }
        if (error) {
            app->log_("relay: connection " + key.id + " ended (" + error->localizedDescription + ")");
        }
        app->connections.erase(entry);
    };
    return hooks;
}

void App::delivery(const std::string& id, const std::string& kind, std::optional<std::string> data,
                   const RelayDocument& to) {
    const bool first = pendingDeliveries.empty();
    auto pending =
        pendingDeliveries.try_emplace({to.frame.pageId, to.frame.documentId}, PendingCalls{to, {}}).first;
    pending->second.calls.push_back({id, kind, std::move(data).value_or(std::string())});
    if (first) {
        // Whatever else this turn delivers goes with it. Held until then, like closed().
        system_.mainQueue().async([app = shared_from_this()] { app->sendDeliveries(); });
    }
}

void App::sendDeliveries() {
    auto batches = std::exchange(pendingDeliveries, {});
    for (auto& [document, pending] : batches) {
        if (const auto view = pending.to.view.lock()) {
            view->callFunction(std::string(relayFunction), std::move(pending.calls), pending.to.frame);
        }
    }
}

void App::receive(const ConnectionKey& key, std::shared_ptr<platform::WebSocketTask> task) {
    // The task is held weakly: it keeps its pending completion, which must not keep it alive.
    const std::weak_ptr<platform::WebSocketTask> armedOn = task;
    task->receive([weak = weak_from_this(), &queue = system_.mainQueue(), key,
                   armedOn](std::variant<platform::WebSocketMessage, platform::Error> result) mutable {
        queue.async([weak, key, armedOn, result = std::move(result)]() mutable {
            const auto app = weak.lock();
            if (!app) {
                return;
            }
            // A connection closed or replaced meanwhile ends its loop quietly.
            const auto entry = app->connections.find(key);
            const auto connection = armedOn.lock();
            if (!connection || entry == app->connections.end() || entry->second.task != connection) {
                return;
            }
            if (const auto* error = std::get_if<platform::Error>(&result)) {
                app->log_("relay: connection " + key.id + " ended (" + error->localizedDescription + ")");
                app->closed(key);
                return;
            }
            auto& message = std::get<platform::WebSocketMessage>(result);
            std::string text;
            if (message.kind == platform::WebSocketMessage::Kind::Text) {
                if (isHello(message.payload)) {
                    app->log_("relay: the helper answered (connection " + key.id + ")");
                }
                text = std::move(message.payload);
            } else {
                text = text::decodeUtf8Lossy(message.payload);
            }
            app->delivery(key.id, "message", std::move(text), entry->second.document);
            app->receive(key, connection);
        });
    });
}

void App::closed(const ConnectionKey& key) {
    // Holds the application object until the page has been told.
    system_.mainQueue().async([app = shared_from_this(), key] {
        const auto connection = app->connections.find(key);
        if (connection == app->connections.end()) {
            return;
        }
        app->delivery(key.id, "close", std::nullopt, connection->second.document);
        app->connections.erase(connection);
    });
}

void App::forgetConnections(const std::function<bool(const Connection&)>& ended) {
    for (auto connection = connections.begin(); connection != connections.end();) {
        if (ended(connection->second)) {
            connection->second.cancel(normalClosure);
            connection = connections.erase(connection);
        } else {
            ++connection;
        }
    }
}

void App::documentsEnded(platform::WebView& view, const std::vector<platform::FrameInfo>& documents) {
    navigationEnded(view, documents);
    // No script of theirs can use these connections again, and nobody is left to tell.
    forgetConnections([&](const Connection& connection) {
        for (const platform::FrameInfo& document : documents) {
            if (connection.document.frame.sameDocument(document)) {
                return true;
            }
        }
        return false;
    });
    for (const platform::FrameInfo& document : documents) {
        pendingDeliveries.erase({document.pageId, document.documentId});
    }
}

void App::webContentEnded(platform::WebView& view) {
    forgetConnections([&](const Connection& connection) {
        const auto owner = connection.document.view.lock();
        return !owner || owner.get() == &view;
    });
}

} // namespace vantel
