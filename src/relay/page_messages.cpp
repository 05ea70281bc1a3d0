#include "app/app.hpp"
#include "base/text.hpp"
#include "base/websocket_close.hpp"
#include "relay/page_scripts.hpp"
#include "rules/config.hpp"

#include <chrono>
#include <cstddef>

namespace vantel {

namespace {

constexpr std::string_view appChannel = "vantelApp";
constexpr std::string_view connectionIdPattern = "^[a-z0-9]{1,40}-[0-9]{1,9}$";
constexpr std::string_view repositoryNamePattern = "^[a-z0-9-]{1,40}$";
// A subprotocol is an HTTP token; the relay offers them as "a, b".
constexpr std::string_view protocolPattern = "^[!#$%&'*+\\-.^_`|~0-9A-Za-z]+$";
constexpr std::uint16_t normalClosure = 1000;
constexpr std::uint16_t messageTooBig = 1009;
// The largest message relayed either way; the session refuses larger ones from the helper.
constexpr std::size_t maxMessage = 64 * 1024 * 1024;
constexpr std::chrono::seconds connectTimeout{60};

// Only frames showing the door's host under the door's scheme are heard; the port is not
// compared. A door without scheme or host hears nobody.
bool fromDoor(const platform::SecurityOrigin& sender, const Url& door) {
    const std::optional<std::string>& scheme = door.scheme();
    const std::optional<std::string>& host = door.host();
    if (!scheme || !host || scheme->empty() || host->empty()) {
        return false;
    }
    return sender.host == *host && sender.protocol == *scheme;
}

const std::string* textMember(const Json& body, std::string_view name) {
    const auto member = body.find(name);
    if (member == body.end() || !member->is_string()) {
        return nullptr;
    }
    return &member->get_ref<const std::string&>();
}

// The names of a "repositories" request, lower-cased and filtered; none when the member is not
// a list of texts.
std::optional<std::vector<std::string>> repositoryNames(const Json& body) {
    const auto names = body.find("names");
    if (names == body.end() || !names->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> kept;
    for (const Json& name : *names) {
        if (!name.is_string()) {
            return std::nullopt;
        }
        std::string lowered = text::lower(name.get_ref<const std::string&>());
        if (text::matches(repositoryNamePattern, lowered)) {
            kept.push_back(std::move(lowered));
        }
    }
    return kept;
}

// The subprotocols of an "open" as the Sec-WebSocket-Protocol header offers them: tokens joined
// by ", ". None when the text holds anything else, which must never reach the header.
std::optional<std::string> offeredProtocols(std::string_view text) {
    std::string offered;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view protocol = text.substr(0, comma);
        while (protocol.starts_with(' ')) {
            protocol.remove_prefix(1);
        }
        if (!text::matches(protocolPattern, protocol)) {
            return std::nullopt;
        }
        offered += (offered.empty() ? "" : ", ") + std::string(protocol);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (comma != std::string_view::npos && text.empty()) {
            return std::nullopt;
        }
    }
    return offered;
}

} // namespace

void App::didReceiveScriptMessage(platform::ScriptMessage message) {
    const bool appRequest = message.name == appChannel;
    if (!fromDoor(message.frameInfo.securityOrigin, config_.door)) {
        return;
    }
    if (!appRequest) {
        // The relay may post the requests of one script task together; each is taken as if it
        // had come alone.
        const RelayDocument from{message.frameInfo, message.webView};
        if (message.body.is_array()) {
            for (Json& request : message.body) {
                relayRequest(request, from);
            }
        } else {
            relayRequest(message.body, from);
        }
        return;
    }
    const Json& body = message.body;
    if (!body.is_object()) {
        return;
    }
    const std::string* op = textMember(body, "op");
    if (!op) {
        return;
    }
    if (*op == "update") {
        installUpdate();
    } else if (*op == "get-the-app") {
        if (const auto origin = AppRules::origin(config_.door)) {
            if (const auto address = Url::parse(*origin + "/get-the-app")) {
                system_.application().openUrl(*address);
            }
        }
    } else if (*op == "repositories") {
        auto names = repositoryNames(body);
        if (!names) {
            return;
        }
        needed = std::move(*names);
        // After this message has been handled: the panels run their own event loop.
        system_.mainQueue().async([weak = weak_from_this()] {
            if (const auto app = weak.lock()) {
                app->askForRepositories(AskFor::Missing);
            }
        });
    }
}

void App::relayRequest(Json& request, const RelayDocument& from) {
    if (!request.is_object()) {
        return;
    }
    const std::string* op = textMember(request, "op");
    const std::string* idMember = textMember(request, "id");
    if (!op || !idMember || !text::matches(connectionIdPattern, *idMember)) {
        return;
    }
    const std::string& id = *idMember;
    // Ids belong to the document that made them: another document's request never reaches a
    // connection it did not open.
    const ConnectionKey key{from.frame.pageId, from.frame.documentId, id};

    if (*op == "open") {
        std::optional<std::string> protocols = std::string();
        if (const auto data = request.find("data"); data != request.end()) {
            protocols =
                data->is_string() ? offeredProtocols(data->get_ref<const std::string&>()) : std::nullopt;
        }
        if (!protocols) {
            delivery(id, "close", std::nullopt, from);
            return;
        }
        openConnection(id, from, *protocols);
    } else if (*op == "send" || *op == "binary") {
        const auto kind =
            *op == "send" ? platform::WebSocketMessage::Kind::Text : platform::WebSocketMessage::Kind::Data;
        const auto data = request.find("data");
        const auto connection = connections.find(key);
        // The sends of a connection the engine carries never come this way.
        if (data == request.end() || !data->is_string() || connection == connections.end() ||
            !connection->second.task) {
            return;
        }
        if (data->get_ref<const std::string&>().size() > maxMessage) {
            // Refused whole, as the helper's own limit would: the page hears a close.
            log_("relay: connection " + id + " ended (a message of the page is larger than 64 MiB)");
            connection->second.cancel(messageTooBig);
            const RelayDocument to = connection->second.document;
            connections.erase(connection);
            delivery(id, "close", std::nullopt, to);
            return;
        }
        const std::weak_ptr<platform::WebSocketTask> sentOn = connection->second.task;
        connection->second.task->send(
            platform::WebSocketMessage{kind, std::move(data->get_ref<std::string&>())},
            [weak = weak_from_this(), &queue = system_.mainQueue(), key,
             sentOn](std::optional<platform::Error> error) {
                if (!error || weak.expired()) {
                    return;
                }
                // A connection replaced under the same id meanwhile is not the one that failed.
                queue.async([weak, key, sentOn] {
                    const auto app = weak.lock();
                    if (!app) {
                        return;
                    }
                    const auto current = app->connections.find(key);
                    if (current != app->connections.end() && current->second.task == sentOn.lock()) {
                        app->closed(key);
                    }
                });
            });
    } else if (*op == "close") {
        // The page's code and reason, checked as its script did; anything else closes normally.
        const std::string* data = textMember(request, "data");
        const WebSocketClose close =
            (data ? parseWebSocketClose(*data) : std::nullopt).value_or(WebSocketClose{normalClosure, {}});
        if (const auto connection = connections.find(key); connection != connections.end()) {
            connection->second.cancel(close.code, close.reason);
            connections.erase(connection);
        }
    }
}

void App::openConnection(const std::string& id, const RelayDocument& from, const std::string& protocols) {
    // The page's own address is never used: always the latest hand-over's port and token.
    const std::optional<Url> address =
        port.empty() ? std::nullopt : Url::parse("ws://127.0.0.1:" + port + "/?token=" + token);
    if (!address) {
        delivery(id, "close", std::nullopt, from);
        return;
    }
    platform::Request request{*address,
                              platform::CachePolicy::UseProtocolCachePolicy,
                              connectTimeout,
                              {{"Origin", bareOrigin(config_.door)}}};
    if (!protocols.empty()) {
        request.headers.emplace_back("Sec-WebSocket-Protocol", protocols);
    }
    const ConnectionKey key{from.frame.pageId, from.frame.documentId, id};
    if (const auto earlier = connections.find(key); earlier != connections.end()) {
        earlier->second.cancel(normalClosure);
        connections.erase(earlier);
    }
    // The engine's own path, where it has one: it tells the page "open" and carries the rest.
    if (const auto view = from.view.lock()) {
        auto handle = std::make_shared<DirectHandle>();
        if (auto direct = view->relaySocket(from.frame, id, request, directHooks(key, handle))) {
            *handle = direct;
            connections.insert_or_assign(key, Connection{nullptr, from, direct});
            return;
        }
    }
    std::shared_ptr<platform::WebSocketTask> task = system_.urlSession().webSocketTask(request);
    connections.insert_or_assign(key, Connection{task, from, nullptr});
    // "open" once the helper has accepted, with its subprotocol; a refusal is a close.
    const std::weak_ptr<platform::WebSocketTask> openedOn = task;
    task->whenOpen(
        [weak = weak_from_this(), &queue = system_.mainQueue(), key, openedOn](std::string protocol) {
            queue.async([weak, key, openedOn, protocol = std::move(protocol)]() mutable {
                const auto app = weak.lock();
                if (!app) {
                    return;
                }
                const auto entry = app->connections.find(key);
                const auto connection = openedOn.lock();
                if (connection && entry != app->connections.end() && entry->second.task == connection) {
                    app->delivery(key.id, "open", std::move(protocol), entry->second.document);
                }
            });
        });
    task->resume();
    receive(key, task);
}

} // namespace vantel
