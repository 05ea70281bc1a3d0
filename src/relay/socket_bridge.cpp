#include "app/app.hpp"
#include "base/text.hpp"
#include "base/websocket_close.hpp"
#include "relay/page_scripts.hpp"

#include <utility>
#include <variant>

namespace vantel {

namespace {

// Binary messages reach the page on this path as base64 text, which every call carries.
std::string base64(std::string_view bytes) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            group = group << 8 | (i < left ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            out += i <= left ? alphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
        }
    }
    return out;
}

} // namespace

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
    const std::string protocol = found->second.protocol;
    const std::optional<WebSocketClose> close = found->second.close;
    const std::optional<relay::End> end = found->second.state.end();
    if (step.forget) {
        connections.erase(found);
    }
    if (step.openSocket) {
        task->resume();
    }
    if (step.tellAccepted) {
        delivery(key.id, "open", protocol, document);
    }
    if (step.openSocket) {
        receive(key, task);
    }
    if (step.closeSocket) {
        // The page's own close goes with its code and reason.
        if (event == relay::Event::PageClose && close) {
            task->cancel(close->code, close->reason);
        } else {
            task->cancel(relay::code(*step.closeSocket));
        }
    }
    if (step.tellClosed) {
        // The helper's close frame, or the code of this side's own end, reaches the page; any
        // other end (a failure, a refusal) is a failure to it: no code.
        std::optional<std::string> heard;
        if (event == relay::Event::HelperEnded && close) {
            heard = webSocketCloseText(*close);
        } else if (end && *end != relay::End::HelperEnded) {
            if (const auto own = relay::rule(*end).helperHears) {
                heard = std::to_string(relay::code(*own));
            }
        }
        delivery(key.id, "close", std::move(heard), document);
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
                entry->second.close = connection->peerClose();
                app->drive(key, relay::Event::HelperEnded, 0, std::move(*error));
                return;
            }
            auto& message = std::get<platform::WebSocketMessage>(result);
            const bool text = message.kind == platform::WebSocketMessage::Kind::Text;
            if (text && relay::isHello(message.payload)) {
                app->log_("relay: the helper answered (connection " + key.id + ")");
            }
            if (app->drive(key, relay::Event::HelperMessage, message.payload.size()).data !=
                relay::Step::Data::Forward) {
                return;
            }
            // Binary goes as its bytes: the page decides how it takes them (binaryType).
            app->delivery(key.id, text ? "message" : "binary",
                          text ? std::move(message.payload) : base64(message.payload),
                          entry->second.document);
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
            connection->second.direct->close(relay::code(relay::CloseCode::Normal), {});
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
