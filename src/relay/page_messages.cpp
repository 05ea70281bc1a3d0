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
constexpr std::string_view repositoryNamePattern = "^[a-z0-9-]{1,40}$";
// A subprotocol is an HTTP token; the relay offers them as "a, b".
constexpr std::string_view protocolPattern = "^[!#$%&'*+\\-.^_`|~0-9A-Za-z]+$";
constexpr std::chrono::seconds connectTimeout{60};

// Only frames showing the door's origin are heard: its scheme, its host and its port (none for
// the scheme's default), so no other service on the door's host can drive the helper. A door
// without scheme or host hears nobody.
bool fromDoor(const platform::SecurityOrigin& sender, const Url& door) {
    const std::optional<std::string>& scheme = door.scheme();
    const std::optional<std::string>& host = door.host();
    if (!scheme || !host || scheme->empty() || host->empty()) {
        return false;
    }
    return sender.host == *host && sender.protocol == *scheme &&
           sender.port == AppRules::originPort(door).value_or(0);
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

} // namespace

void App::didReceiveScriptMessage(platform::ScriptMessage message) {
    mainThread_.check();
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
    if (!op || !idMember || !text::matches(relay::connectionIdPattern, *idMember)) {
        return;
    }
    const std::string& id = *idMember;
    // Ids belong to the document that made them: another document's request never reaches a
    // connection it did not open.
    const ConnectionKey key{from.frame.pageId, from.frame.documentId, id};

    if (*op == "open") {
        const std::string* protocols = textMember(request, "data");
        if (request.contains("data") && !protocols) {
            delivery(id, "close", std::nullopt, from);
            return;
        }
        openConnection(id, from, protocols ? *protocols : std::string());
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
        std::string& text = data->get_ref<std::string&>();
        if (text.size() > relayLimits.maxMessage) {
            // Refused whole, as the helper's own limit would: the page hears a close.
            drive(key, relay::Event::PageSendTooLarge);
            return;
        }
        const std::weak_ptr<platform::WebSocketTask> sentOn = connection->second.task;
        if (drive(key, relay::Event::PageSend, text.size()).data != relay::Step::Data::Forward) {
            return;
        }
        connection->second.task->send(
            platform::WebSocketMessage{kind, std::move(text)},
            [weak = weak_from_this(), &queue = system_.mainQueue(), key,
             sentOn](std::optional<platform::Error> error) {
                if (weak.expired()) {
                    return;
                }
                // A connection replaced under the same id meanwhile is not the one
                // that sent or failed.
                queue.async([weak, key, sentOn, failed = error.has_value()] {
                    const auto app = weak.lock();
                    if (!app) {
                        return;
                    }
                    const auto current = app->connections.find(key);
                    if (current == app->connections.end() || current->second.task != sentOn.lock()) {
                        return;
                    }
                    if (failed) {
                        app->closed(key);
                    } else {
                        // The page counts it out of its bufferedAmount.
                        app->delivery(key.id, "sent", "1", current->second.document);
                    }
                });
            });
    } else if (*op == "close") {
        // The page's code and reason, checked as its script did; anything else closes normally.
        const std::string* data = textMember(request, "data");
        WebSocketClose close = (data ? parseWebSocketClose(*data) : std::nullopt)
                                   .value_or(WebSocketClose{relay::code(relay::CloseCode::Normal), {}});
        if (const auto connection = connections.find(key); connection != connections.end()) {
            if (connection->second.task) {
                connection->second.close = std::move(close);
                drive(key, relay::Event::PageClose);
            } else {
                connection->second.direct->close(close.code, close.reason);
                connections.erase(connection);
            }
        }
    }
}

std::optional<platform::Request> App::relayRequestTo(const std::string& protocols) const {
    // The page's own address is never used: always the latest hand-over's port and token.
    const std::optional<Url> address =
        port.empty() ? std::nullopt : Url::parse("ws://127.0.0.1:" + port + "/?token=" + token);
    const std::optional<std::string> offered = offeredProtocols(protocols);
    if (!address || !offered) {
        return std::nullopt;
    }
    platform::Request request{*address,
                              platform::CachePolicy::UseProtocolCachePolicy,
                              connectTimeout,
                              {{"Origin", bareOrigin(config_.door)}}};
    if (!offered->empty()) {
        request.headers.emplace_back("Sec-WebSocket-Protocol", *offered);
    }
    return request;
}

void App::openConnection(const std::string& id, const RelayDocument& from, const std::string& protocols) {
    const std::optional<platform::Request> request = relayRequestTo(protocols);
    if (!request) {
        delivery(id, "close", std::nullopt, from);
        return;
    }
    const ConnectionKey key{from.frame.pageId, from.frame.documentId, id};
    if (const auto earlier = connections.find(key); earlier != connections.end()) {
        if (earlier->second.task) {
            drive(key, relay::Event::Replaced);
        } else {
            earlier->second.direct->close(relay::code(relay::CloseCode::Normal), {});
            connections.erase(key);
        }
    }
    Connection connection{system_.urlSession().webSocketTask(*request),
                          from,
                          nullptr,
                          relay::Connection(relayLimits),
                          {},
                          std::nullopt};
    // The page hears "open" once the helper has accepted, with the subprotocol it chose.
    const std::weak_ptr<platform::WebSocketTask> openedOn = connection.task;
    connection.task->whenOpen(
        [weak = weak_from_this(), &queue = system_.mainQueue(), key, openedOn](std::string protocol) {
            queue.async([weak, key, openedOn, protocol = std::move(protocol)]() mutable {
                const auto app = weak.lock();
                if (!app) {
                    return;
                }
                const auto entry = app->connections.find(key);
                const auto task = openedOn.lock();
                if (task && entry != app->connections.end() && entry->second.task == task) {
                    entry->second.protocol = std::move(protocol);
                    app->drive(key, relay::Event::HelperOpened);
                }
            });
        });
    connections.insert_or_assign(key, std::move(connection));
    // Judged here and now; failures reach the page as a close.
    drive(key, relay::Event::Grant);
}

platform::RelayVerdict App::judgeOpen(std::weak_ptr<platform::WebView> view,
                                      const platform::FrameInfo& document, const std::string& id,
                                      const std::string& protocols,
                                      std::shared_ptr<platform::RelayedSocket> connection) {
    mainThread_.check();
    if (!fromDoor(document.securityOrigin, config_.door) || !text::matches(relay::connectionIdPattern, id)) {
        return platform::RelayRefusal::Silent;
    }
    std::optional<platform::Request> request = relayRequestTo(protocols);
    if (!request || !connection) {
        return platform::RelayRefusal::TellPage;
    }
    const ConnectionKey key{document.pageId, document.documentId, id};
    // The engine ends the earlier connection of the same id itself; its late end finds the new
    // record and is dropped.
    if (const auto earlier = connections.find(key); earlier != connections.end() && earlier->second.task) {
        drive(key, relay::Event::Replaced);
    }
    const std::weak_ptr<platform::RelayedSocket> handle = connection;
    connections.insert_or_assign(key, Connection{nullptr,
                                                 RelayDocument{document, std::move(view)},
                                                 std::move(connection),
                                                 relay::Connection(relayLimits),
                                                 {},
                                                 std::nullopt});
    return platform::RelayGrant{std::move(*request), directHooks(key, handle)};
}

} // namespace vantel
