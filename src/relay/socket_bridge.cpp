#include "app/app.hpp"
#include "base/text.hpp"
#include "relay/page_scripts.hpp"

#include <utility>
#include <variant>

namespace vantel {

relay::Step App::drive(const ConnectionKey& key, relay::Event event, std::uint64_t size,
                       std::optional<platform::Error> helperError) {
    mainThread_.check();
    const auto found = connections.find(key);
    if (found == connections.end() || !found->second.task) {
        return {};
    }
    const relay::Step step = found->second.state.on(event, size, 0);
    // Taken before anything is carried out: the step may forget the connection.
    const std::shared_ptr<platform::WebSocketTask> task = found->second.task;
    const RelayDocument document = found->second.document;
    if (step.forget) {
        connections.erase(found);
    }
    if (step.openSocket) {
        task->resume();
    }
    if (step.tellAccepted) {
        delivery(key.id, "open", std::nullopt, document);
    }
    if (step.openSocket) {
        receive(key, task);
    }
    if (step.closeSocket) {
        task->cancel(relay::code(*step.closeSocket));
    }
    if (step.tellClosed) {
        delivery(key.id, "close", std::nullopt, document);
    }
    if (step.ownerHears) {
        // The application is the owner: the end is its log line. A failed send has none.
        std::optional<std::string> why = relay::reason(*step.ownerHears, relayLimits);
        if (*step.ownerHears == relay::End::HelperEnded) {
            why = helperError ? std::optional(helperError->localizedDescription) : std::nullopt;
        }
        if (why) {
            log_("relay: connection " + key.id + " ended (" + *why + ")");
        }
    }
    return step;
}

platform::RelayHooks App::directHooks(const ConnectionKey& key, DirectHandle handle) {
    // Notices of a connection closed or replaced meanwhile are dropped: the handle they came
    // with is no longer the one the key names.
    const auto current = [handle, key](App& app) {
        const auto entry = app.connections.find(key);
        const auto direct = handle.lock();
        return direct && entry != app.connections.end() && entry->second.direct == direct
                   ? entry
                   : app.connections.end();
    };
    platform::RelayHooks hooks;
    hooks.noteworthy = [](std::string_view text) { return relay::isHello(text); };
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
            if (auto* error = std::get_if<platform::Error>(&result)) {
                app->drive(key, relay::Event::HelperEnded, 0, std::move(*error));
                return;
            }
            auto& message = std::get<platform::WebSocketMessage>(result);
            std::string text;
            if (message.kind == platform::WebSocketMessage::Kind::Text) {
                if (relay::isHello(message.payload)) {
                    app->log_("relay: the helper answered (connection " + key.id + ")");
                }
                text = std::move(message.payload);
            } else {
                text = text::decodeUtf8Lossy(message.payload);
            }
            if (app->drive(key, relay::Event::HelperMessage, text.size()).data !=
                relay::Step::Data::Forward) {
                return;
            }
            app->delivery(key.id, "message", std::move(text), entry->second.document);
            app->receive(key, connection);
        });
    });
}

void App::closed(const ConnectionKey& key) {
    // Holds the application object until the page has been told. A failed send: no log line.
    system_.mainQueue().async([app = shared_from_this(), key] {
        const auto connection = app->connections.find(key);
        if (connection == app->connections.end()) {
            return;
        }
        if (connection->second.task) {
            app->drive(key, relay::Event::HelperEnded);
        } else {
            app->delivery(key.id, "close", std::nullopt, connection->second.document);
            app->connections.erase(connection);
        }
    });
}

void App::forgetConnections(const std::function<bool(const Connection&)>& ended, relay::Event why) {
    std::vector<ConnectionKey> keys;
    for (const auto& [key, connection] : connections) {
        if (ended(connection)) {
            keys.push_back(key);
        }
    }
    for (const ConnectionKey& key : keys) {
        const auto connection = connections.find(key);
        if (connection->second.task) {
            drive(key, why);
        } else {
            // The engine ends these itself; the application only stops listening.
            connection->second.direct->close(relay::code(relay::CloseCode::Normal));
            connections.erase(connection);
        }
    }
}

void App::documentsEnded(platform::WebView& view, const std::vector<platform::FrameInfo>& documents) {
    mainThread_.check();
    navigationEnded(view, documents);
    // No script of theirs can use these connections again, and nobody is left to tell.
    forgetConnections(
        [&](const Connection& connection) {
            for (const platform::FrameInfo& document : documents) {
                if (connection.document.frame.sameDocument(document)) {
                    return true;
                }
            }
            return false;
        },
        relay::Event::DocumentEnded);
    for (const platform::FrameInfo& document : documents) {
        pendingDeliveries.erase({document.pageId, document.documentId});
    }
}

void App::webContentEnded(platform::WebView& view) {
    mainThread_.check();
    // Every document of the view has ended with its process.
    forgetConnections(
        [&](const Connection& connection) {
            const auto owner = connection.document.view.lock();
            return !owner || owner.get() == &view;
        },
        relay::Event::DocumentEnded);
}

} // namespace vantel
