#include "app/app.hpp"

namespace vantel {

// Links of the application's scheme are not followed yet; they are ignored.
void App::applicationOpen(const std::vector<Url>&) {}

} // namespace vantel
