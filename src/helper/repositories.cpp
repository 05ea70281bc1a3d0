#include "app/app.hpp"

namespace vantel {

// Placeholder until the repository locations are built.
std::map<std::string, std::string> App::recorded() const {
    return {};
}

void App::askForRepositories(AskFor) {}

void App::chooseAgain() {
    askForRepositories(AskFor::All);
}

} // namespace vantel
