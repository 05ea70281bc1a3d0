#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantel::testing {

// A small HTTP/1.0 server on 127.0.0.1 that serves the files of one folder, one thread per
// connection; every response closes its connection.
class LoopbackServer {
public:
    explicit LoopbackServer(std::filesystem::path folder);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // Paths requested so far, in order.
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int connection);

    std::filesystem::path folder_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> requests_;
};

} // namespace vantel::testing
