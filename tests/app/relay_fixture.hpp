#pragma once

#include "app_fixture.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantel::testing {

// A call of window.__vantelRelay as the page would see it.
struct Delivery {
    std::string id;
    std::string kind;
    std::string data;
    bool operator==(const Delivery&) const = default;
};

inline void PrintTo(const Delivery& delivery, std::ostream* out) {
    *out << "(" << delivery.id << ", " << delivery.kind << ", " << Json(delivery.data).dump() << ")";
}

// Launched, the first page loaded, the helper's port and token handed over; frames of the door
// ready to post.
class RelayTest : public AppTest {
protected:
    void SetUp() override {
        launch();
        fake.engine.dataStore.completeRemovals();
        fake.launcher.output(0, "#port=8123&token=tok_1\n");
        fake.queue.drain();
        lines.clear();
        child = frame(7);
    }

    platform::FrameInfo frame(std::uint64_t id, platform::SecurityOrigin origin = doorOrigin) {
        return web().frameInfo(id, id == 1, std::move(origin));
    }

    void post(std::string_view channel, const Json& body, const platform::FrameInfo& from) {
        ASSERT_TRUE(web().postMessage(std::string(channel), body, from));
        fake.queue.drain();
    }
    void relay(const Json& body) { post("vantelHelper", body, child); }
    // Opens `id` and has the helper accept it, as most tests want it.
    void open(const std::string& id) {
        const std::size_t before = fake.session.webSockets.size();
        relay({{"op", "open"}, {"id", id}});
        if (fake.session.webSockets.size() > before) {
            accept(before);
        }
    }
    // The helper accepts the handshake of connection `index`, choosing `protocol`.
    void accept(std::size_t index, const std::string& protocol = {}) {
        ASSERT_TRUE(fake.session.webSockets.at(index)->open(protocol));
        fake.queue.drain();
    }

    // What the relay of the document `in` was told, in order.
    std::vector<Delivery> deliveries(const platform::FrameInfo& in) { return deliveriesIn(web(), in); }
    static std::vector<Delivery> deliveriesIn(const fake::FakeWebView& view, const platform::FrameInfo& in) {
        std::vector<Delivery> told;
        for (const fake::FunctionCall& call : view.functionCalls) {
            if (call.document == in && call.function == "__vantelRelay" && call.arguments.size() == 3) {
                told.push_back({call.arguments[0], call.arguments[1], call.arguments[2]});
            }
        }
        return told;
    }

    std::shared_ptr<fake::FakeWebSocketTask> socket(std::size_t index) {
        return fake.session.webSockets.at(index);
    }

    static inline const platform::SecurityOrigin doorOrigin{"https", "console.vantel.test", 0};
    // A console frame embedded in the page: deliveries must reach it, not the main frame.
    platform::FrameInfo child;
};

} // namespace vantel::testing
