#pragma once

#include "app_fixture.hpp"

#include <optional>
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

// Reads a delivery back from the evaluated script: the data is the first element of the JSON
// array literal, decoded as the page's script engine would.
inline std::optional<Delivery> parseDelivery(std::string_view script) {
    constexpr std::string_view head = "window.__vantelRelay && window.__vantelRelay('";
    constexpr std::string_view tail = "[0])";
    if (!script.starts_with(head) || !script.ends_with(tail)) {
        return std::nullopt;
    }
    script.remove_prefix(head.size());
    script.remove_suffix(tail.size());
    const std::size_t idEnd = script.find("', '");
    if (idEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t kindEnd = script.find("', ", idEnd + 4);
    if (kindEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const auto array = parseJson(script.substr(kindEnd + 3));
    if (!array || !array->is_array() || array->size() != 1 || !(*array)[0].is_string()) {
        return std::nullopt;
    }
    return Delivery{std::string(script.substr(0, idEnd)),
                    std::string(script.substr(idEnd + 4, kindEnd - idEnd - 4)),
                    (*array)[0].get<std::string>()};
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
    void open(const std::string& id) { relay({{"op", "open"}, {"id", id}}); }

    // What the relay in `in` was told, in order (the main frame when none).
    std::vector<Delivery> deliveries(const std::optional<platform::FrameInfo>& in) const {
        std::vector<Delivery> told;
        for (const auto& script :
             in ? fake.lastWebView()->scriptsIn(*in) : fake.lastWebView()->mainFrameScripts()) {
            if (auto delivery = parseDelivery(script)) {
                told.push_back(std::move(*delivery));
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
