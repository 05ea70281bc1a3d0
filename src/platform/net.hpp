#pragma once

#include "base/bytes.hpp"
#include "base/url.hpp"
#include "base/websocket_close.hpp"
#include "platform/error.hpp"
#include "platform/web.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vantel::platform {

struct Response {
    // The final HTTP status; absent for a response that is not a web response.
    std::optional<int> statusCode;
};

class Task {
public:
    virtual ~Task() = default;
    virtual void resume() = 0;
    virtual void cancel() = 0;
};

// What a data or download task accepts beyond a plain GET with the session's defaults.
struct TaskLimits {
    enum class Redirects { Follow, SameOrigin };
    // SameOrigin: a redirect to another scheme, host or port fails the task (Kind::Redirected).
    Redirects redirects = Redirects::Follow;
    // The whole task, from resume() to the last byte, fails (Kind::TimedOut) once this has passed,
    // however steadily the data arrives.
    std::optional<std::chrono::seconds> deadline;
    // A body of more bytes fails the task (Kind::TooLarge) as soon as that shows.
    std::optional<std::uint64_t> maxBytes;
    // With a deadline: once the response announces its length, the deadline stretches to the time
    // that length takes at this many bytes per second, when that is later.
    std::optional<std::uint64_t> slowestRate;
};

// Completions of URL-session tasks run on a thread of the session, not the main thread.
using DataCompletion = std::function<void(std::optional<Bytes> body, std::optional<Response> response,
                                          std::optional<Error> error)>;
// `location` is a temporary file holding the body; it is the completion's to move away, and
// is deleted after the completion returns if it is still there.
using DownloadCompletion = std::function<void(std::optional<std::filesystem::path> location,
                                              std::optional<Response> response, std::optional<Error> error)>;

struct WebSocketMessage {
    enum class Kind { Text, Data };
    Kind kind = Kind::Text;
    // The text for Kind::Text, the raw bytes for Kind::Data.
    std::string payload;
};

using ReceiveCompletion = std::function<void(std::variant<WebSocketMessage, Error> result)>;
using SendCompletion = std::function<void(std::optional<Error> error)>;
// The server accepted the handshake; `protocol` is the subprotocol it chose, empty for none.
using OpenCompletion = std::function<void(std::string protocol)>;

// A client WebSocket. Completions run on a thread of the session. The subprotocols to offer go
// in the request's "Sec-WebSocket-Protocol" header.
class WebSocketTask {
public:
    virtual ~WebSocketTask() = default;
    // Set before resume(): runs once the handshake has succeeded, before any receive completes;
    // never for a connection that fails first.
    virtual void whenOpen(OpenCompletion opened) = 0;
    virtual void resume() = 0;
    // Closes the connection with `closeCode` and `reason`. A receive still pending then fails.
    virtual void cancel(std::uint16_t closeCode, std::string reason) = 0;
    void cancel(std::uint16_t closeCode) { cancel(closeCode, {}); }
    virtual void send(WebSocketMessage message, SendCompletion completion) = 0;
    void send(std::string text, SendCompletion completion) {
        send(WebSocketMessage{WebSocketMessage::Kind::Text, std::move(text)}, std::move(completion));
    }
    // Arms one receive: the next message, or the error that ended the connection (every
    // close or drop of the connection fails the pending receive).
    virtual void receive(ReceiveCompletion completion) = 0;
    // Once a receive has failed: the close frame the server ended the connection with, if it
    // sent one (code 1005 when the frame had no code). Any thread.
    virtual std::optional<WebSocketClose> peerClose() const = 0;
};

class UrlSession {
public:
    virtual ~UrlSession() = default;
    // A GET of `url`. A body shorter than the length its response announced is an error.
    virtual std::shared_ptr<Task> dataTask(const Url& url, const TaskLimits& limits,
                                           DataCompletion completion) = 0;
    // A GET of `url` whose body is streamed to a temporary file inside `temporaryFolder`, so that
    // the completion can move it into place on the same file system.
    virtual std::shared_ptr<Task> downloadTask(const Url& url, const std::filesystem::path& temporaryFolder,
                                               const TaskLimits& limits, DownloadCompletion completion) = 0;
    virtual std::shared_ptr<WebSocketTask> webSocketTask(const Request& request) = 0;

    // A plain GET with the session's default settings.
    std::shared_ptr<Task> dataTask(const Url& url, DataCompletion completion) {
        return dataTask(url, TaskLimits{}, std::move(completion));
    }
    std::shared_ptr<Task> downloadTask(const Url& url, const std::filesystem::path& temporaryFolder,
                                       DownloadCompletion completion) {
        return downloadTask(url, temporaryFolder, TaskLimits{}, std::move(completion));
    }
};

} // namespace vantel::platform
