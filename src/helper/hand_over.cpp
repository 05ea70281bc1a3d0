#include "app/app.hpp"

namespace vantel {

// Placeholder until the hand-over is built.
void App::handOver(const std::string&, const std::string&) {}

} // namespace vantel
