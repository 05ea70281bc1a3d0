// The relay thread's pipe, driven by a hostile web process: any sequence of frames (well formed
// or not, for connections that exist or not), verdicts and owner closes in any order, then a
// hang-up. The property: no sanitizer report, and every granted connection's owner hears of
// its end exactly once, unless it closed the connection itself (then never).

#include "../tests/integration/gtk/echo_server.hpp"
#include "fuzz_check.hpp"
#include "platform/gtk/relay/relay_thread.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace vantel;
using gtk::frames::Kind;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t next() {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    std::string bytes(std::size_t count) {
        std::string out;
        while (count-- > 0 && size > 0) {
            out.push_back(static_cast<char>(next()));
        }
        return out;
    }
};

// One echo server and one relay thread for the whole run, with small limits so that fuzzed
// inputs reach them.
struct World {
    testing::EchoServer echo;
    gtk::RelayThread thread{relay::Limits{
        .maxMessage = 2048, .maxUnread = 8192, .maxUnsent = 8192, .maxHeld = 4096, .maxQueued = 8192}};
};

World& world() {
    static World* made = new World;
    return *made;
}

struct Owned {
    int ended = 0;
    bool closedByOwner = false;
    std::shared_ptr<platform::RelayedSocket> handle;
};

void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void write(int fd, const std::string& bytes) {
    // The page's end is non-blocking; what the relay thread has not read yet is dropped, as a
    // web process that gave up would.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& here = world();
    // Shared with the callbacks: a notice of this input's pipe may still come during the next.
    auto pending = std::make_shared<std::vector<std::uint64_t>>();
    auto made = here.thread.makePipe([pending](gtk::RelayOpen open) { pending->push_back(open.serial); });
    vantel::fuzz::check(made.has_value(), "a pipe is made");
    std::shared_ptr<gtk::RelayPipe> pipe = std::move(made->first);
    int page = made->second;
    auto owned = std::make_shared<std::map<std::uint64_t, Owned>>();

    const auto grant = [&](std::uint64_t serial) {
        platform::RelayHooks hooks;
        hooks.ended = [owned, serial](std::optional<platform::Error>) { ++(*owned)[serial].ended; };
        platform::Request request;
        request.url = *Url::parse(here.echo.url());
        (*owned)[serial];
        pipe->accept(serial, std::move(request), std::move(hooks));
    };

    Input input{data, size};
    const char* ids[] = {"a-1", "a-2", "b-1"};
    while (input.size > 0) {
        const std::uint8_t op = input.next();
        const std::uint64_t document = input.next() % 3;
        const std::uint64_t number = input.next() % 4;
        const std::string id = ids[input.next() % 3];
        switch (op % 9) {
        case 0: {
            const std::string sender = gtk::frames::encode({1, true, 0, "https", "door", ""});
            write(page, gtk::frames::header(Kind::Open, document, number, id, sender.size()) + sender);
            break;
        }
        case 1: {
            const std::string text = input.bytes(input.next() * 16);
            write(page, gtk::frames::header(Kind::Send, document, number, id, text.size()) + text);
            break;
        }
        case 2:
            write(page, gtk::frames::header(Kind::Close, document, number, id, 0));
            break;
        case 3:
            write(page, gtk::frames::header(Kind::EndDocument, document, 0, "", 0));
            break;
        case 4:
        case 5:
            pump();
            if (!pending->empty()) {
                const std::uint64_t serial = pending->front();
                pending->erase(pending->begin());
                if (op % 9 == 4) {
                    grant(serial);
                } else {
                    pipe->refuse(serial, input.next() % 2 ? gtk::RelayPipe::Refusal::TellPage
                                                          : gtk::RelayPipe::Refusal::Silent);
                }
            }
            break;
        case 6:
            for (auto& [serial, connection] : *owned) {
                if (!connection.closedByOwner && input.next() % 2 == 0) {
                    connection.closedByOwner = true;
                    pipe->close(serial, 1000, "");
                    break;
                }
            }
            break;
        case 7:
            // Anything at all, framing included.
            write(page, input.bytes(input.next()));
            break;
        default:
            pump();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            break;
        }
    }

    // The page's process goes: every verdict still owed is given, and every granted connection
    // ends.
    ::close(page);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto settled = [&] {
        for (const auto& [serial, connection] : *owned) {
            if (!connection.closedByOwner && connection.ended == 0) {
                return false;
            }
        }
        return true;
    };
    while (std::chrono::steady_clock::now() < deadline) {
        pump();
        for (const std::uint64_t serial : std::exchange(*pending, {})) {
            grant(serial);
        }
        if (settled()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pipe.reset();
    // Late notices would come now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pump();
    for (const auto& [serial, connection] : *owned) {
        if (connection.closedByOwner) {
            vantel::fuzz::check(connection.ended <= 1, "an owner's close is heard at most once");
        } else {
            vantel::fuzz::check(connection.ended == 1, "every granted connection ends exactly once");
        }
    }
    return 0;
}
