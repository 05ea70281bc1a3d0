#include "app/app.hpp"

namespace vantel {

// Placeholders until the update installation is built.
void App::installUpdate() {}

void App::tell(const std::string&, const std::string&, const std::optional<std::string>&) {}

} // namespace vantel
