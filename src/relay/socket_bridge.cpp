#include "app/app.hpp"
#include "relay/page_scripts.hpp"

namespace vantel {

std::string App::relayScript(const Url& door) {
    return vantel::relayScript(door);
}

// Placeholders until the socket bridge is built.
void App::delivery(const std::string&, const std::string&, const std::optional<std::string>&,
                   const std::optional<platform::FrameInfo>&) {}

void App::receive(const std::string&, std::shared_ptr<platform::WebSocketTask>) {}

void App::closed(const std::string&) {}

} // namespace vantel
