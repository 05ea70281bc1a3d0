/*
 * Starts an update flow on request and queues replies to the page on the main thread.
 */
#include "app/app.hpp"
#include "rules/config.hpp"
#include "rules/updates.hpp"
#include "update/update_flow.hpp"

namespace vantel {

void App::installUpdate() {
    // UpdateFlow::start sets `updating`; a failure or a "latest" answer clears it, and until then
    // further requests do nothing.
    if (updating) {
        return;
    }
    const auto origin = AppRules::origin(config_.door);
    if (!origin) {
        return;
    }
    const auto list = Url::parse(*origin + AppRules::listPath);
    if (!list) {
        return;
    }
    // Held here because the flow's own callbacks keep only weak references to it.
    update = UpdateFlow::start(*this, *list);
}

void App::tell(const std::string& state, const std::string& message,
               const std::optional<std::string>& version) {
    // The script is built before queuing, so the caller's strings needn't outlive this call.
    system_.mainQueue().async(
        [weak = weak_from_this(), script = AppRules::updateReply(state, message, version)] {
            const auto self = weak.lock();
            if (self && self->web) {
                self->web->evaluateJavaScript(script, nullptr);
            }
        });
}

} // namespace vantel
