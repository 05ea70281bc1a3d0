#include "app/app.hpp"

namespace vantel {

// Launching the helper comes with the helper subsystem; until then the application runs without.
void App::startHelper() {}

} // namespace vantel
