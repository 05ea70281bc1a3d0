#include "app/app.hpp"
#include "relay/page_scripts.hpp"

namespace vantel {

void App::handOver(const std::string& newPort, const std::string& newToken) {
    // A helper that repeats its line changes nothing: no scripts added, no reload.
    if (!handOverScripts.empty() && newPort == port && newToken == token) {
        return;
    }
    port = newPort;
    token = newToken;
    // A helper that reports is running: the bar that said it was not goes.
    helperGivenUp.reset();
    if (window && windowBar == WindowBar::HelperStopped) {
        windowBar = WindowBar::None;
        window->hideBar();
    }
    if (!web) {
        // Before launching has made the web view there is no page to give them to.
        return;
    }

    // Only the latest hand-over's scripts stay: the earlier token is no longer good, and scripts
    // that pile up would run in every later document.
    for (const platform::UserScript& added : handOverScripts) {
        web->removeUserScript(added);
    }
    const std::string script = handOverScript(config_.door, port, token);
    // Later documents of the door's origin get the entry and the relay before any script of
    // their own, in every frame; the order of addition is the order they run in.
    handOverScripts = {{script, platform::InjectionTime::AtDocumentStart, platform::FrameScope::AllFrames},
                       {relayScript(config_.door), platform::InjectionTime::AtDocumentStart,
                        platform::FrameScope::AllFrames}};
    for (const platform::UserScript& added : handOverScripts) {
        web->addUserScript(added);
    }

    // A load still waiting for its response brings a document that starts with both scripts;
    // reloading it would only request the page a second time.
    if (web->isAwaitingResponse()) {
        log_("helper handed to the page");
        return;
    }
    // The document shown now gets the entry at once; the reload then brings in the relay.
    web->evaluateJavaScript(script, [weak = weak_from_this()] {
        if (const auto app = weak.lock(); app && app->web) {
            app->web->reload();
        }
    });
    log_("helper handed to the page");
}

} // namespace vantel
