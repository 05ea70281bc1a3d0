#pragma once

// WebSocket peers on 127.0.0.1 for the relay's tests, each in a thread of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <libsoup/soup.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantel::testing {

using namespace std::chrono_literals;

// A WebSocket server on 127.0.0.1, in a thread of its own: echoes every message, closes with
// 4000 on "please close", answers "big N" with N bytes, and records the texts it got and the close codes it
// heard.
class EchoServer {
public:
    EchoServer() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<int> ready;
        thread_ = std::thread([this, &ready] {
            g_main_context_push_thread_default(context_);
            server_ = soup_server_new(nullptr, nullptr);
            soup_server_add_websocket_handler(server_, "/", nullptr, nullptr, &EchoServer::onConnection, this,
                                              nullptr);
            int port = -1;
            if (soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) {
                GSList* uris = soup_server_get_uris(server_);
                if (uris != nullptr) {
                    port = g_uri_get_port(static_cast<GUri*>(uris->data));
                }
                g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            }
            ready.set_value(port);
            g_main_loop_run(loop_);
            for (SoupWebsocketConnection* connection : connections_) {
                g_signal_handlers_disconnect_by_data(connection, this);
                g_object_unref(connection);
            }
            g_object_unref(server_);
            g_main_context_pop_thread_default(context_);
        });
        port_ = ready.get_future().get();
    }
    ~EchoServer() {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Connections whose handshake it has answered.
    std::size_t connections() const {
        const std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::vector<std::string> texts() const {
        const std::lock_guard lock(mutex_);
        return texts_;
    }
    // Waits (a few seconds at most) until `count` closes have been heard; gives those heard.
    std::multiset<int> closes(std::size_t count) const {
        for (int i = 0; i < 500 && count > 0; ++i) {
            {
                const std::lock_guard lock(mutex_);
                if (closes_.size() >= count) {
                    break;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        const std::lock_guard lock(mutex_);
        return closes_;
    }

private:
    static void onConnection(SoupServer*, SoupServerMessage*, const char*,
                             SoupWebsocketConnection* connection, gpointer data) {
        auto* self = static_cast<EchoServer*>(data);
        {
            const std::lock_guard lock(self->mutex_);
            ++self->accepted_;
        }
        self->connections_.push_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection)));
        soup_websocket_connection_set_max_incoming_payload_size(connection, 64 << 20);
        g_signal_connect(connection, "message", G_CALLBACK(&EchoServer::onMessage), self);
        g_signal_connect(connection, "closed", G_CALLBACK(&EchoServer::onClosed), self);
    }
    static void onMessage(SoupWebsocketConnection* connection, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<EchoServer*>(data);
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        const std::string text(bytes != nullptr ? bytes : "", size);
        {
            const std::lock_guard lock(self->mutex_);
            self->texts_.push_back(text);
        }
        if (text == "please close") {
            soup_websocket_connection_close(connection, 4000, "bye");
        } else if (text.starts_with("big ")) {
            // "big N": answers with N bytes.
            const std::string big(std::stoul(text.substr(4)), 'z');
            soup_websocket_connection_send_text(connection, big.c_str());
        } else {
            soup_websocket_connection_send_message(connection, static_cast<SoupWebsocketDataType>(type),
                                                   message);
        }
    }
    static void onClosed(SoupWebsocketConnection* connection, gpointer data) {
        auto* self = static_cast<EchoServer*>(data);
        const std::lock_guard lock(self->mutex_);
        self->closes_.insert(soup_websocket_connection_get_close_code(connection));
    }

    GMainContext* context_;
    GMainLoop* loop_;
    SoupServer* server_ = nullptr;
    std::vector<SoupWebsocketConnection*> connections_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::multiset<int> closes_;
    std::size_t accepted_ = 0;
};

// A helper that answers the WebSocket handshake and then never reads again, with a small
// receive buffer: what is sent to it piles up on the sender's side. With ClosesFirst it sends a
// close frame (4000) after the handshake, reads the answer to it and keeps the socket open: the
// client's close has been sent, and the connection is not closed yet.
class StalledServer {
public:
    enum class Mode { Silent, ClosesFirst };
    explicit StalledServer(Mode mode = Mode::Silent);
    ~StalledServer();
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    // With ClosesFirst: whether the client's close frame has come, waiting a few seconds for it.
    bool closeAnswered() const;

private:
    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
    std::atomic<bool> answered_ = false;
    std::thread thread_;
};

// A helper that answers the handshake with `answer` (by default a correct 101), then sends
// `then`, then either ends the connection (HangsUp) or reads the client's frames until its close
// frame, whose code it records, and the client's end of the stream.
class ScriptedServer {
public:
    enum class After { HangsUp, ReadsTheClose };
    struct Script {
        std::string answer;
        std::string then;
        After after = After::HangsUp;
    };
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The code of the client's close frame, waiting a few seconds for it; 0 when none came.
    int closeCode() const;
    // The client's frames before its close: "pong <payload>", "text <payload>", ...
    std::vector<std::string> frames() const {
        closeCode();
        const std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> frames_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> closeCode_ = 0;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

} // namespace vantel::testing
