#include "app/app.hpp"

namespace vantel {

// Placeholder until the page-message dispatcher is built: messages are dropped.
void App::didReceiveScriptMessage(const platform::ScriptMessage&) {}

} // namespace vantel
