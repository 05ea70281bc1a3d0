#include "app/app.hpp"
#include "base/text.hpp"
#include "rules/updates.hpp"

#include <filesystem>
#include <system_error>

namespace vantel {

void App::removeLeftoverInstallers() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator entries(config_.updatesFolder, error);
    if (error) {
        // No updates folder yet, or one that cannot be listed: nothing was kept.
        return;
    }
    // Collect first: deleting while listing may skip or repeat entries.
    std::vector<fs::path> packages;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = entries->path().filename().string();
        // Only kept package files; a folder, even one with a package's name, is not ours to remove.
        if (text::matches(AppRules::packageWords, name) && !entries->is_directory(error)) {
            packages.push_back(entries->path());
        }
    }
    for (const auto& package : packages) {
        fs::remove(package, error);
    }
}

} // namespace vantel
