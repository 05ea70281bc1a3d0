#include "app/app.hpp"
#include "base/text.hpp"
#include "rules/updates.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vantel {

namespace {

namespace fs = std::filesystem;

// The regular files in `folder` whose names match `words`. Collected first: deleting while
// listing may skip or repeat entries.
std::vector<fs::path> filesMatching(const fs::path& folder, const std::string& words) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        return found;
    }
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            break;
        }
        // A folder, even one with a matching name, is not ours to remove.
        if (text::matches(words, entries->path().filename().string()) && !entries->is_directory(error)) {
            found.push_back(entries->path());
        }
    }
    return found;
}

} // namespace

void App::removeLeftoverInstallers() {
    std::error_code error;
    const auto& packages = system_.flavour().packages == platform::PackageFormat::DebianPackage
                               ? AppRules::linuxPackages
                               : AppRules::macPackages;
    // Kept packages, and downloads a crash or a kill left unfinished beside the updates folder.
    auto doomed = filesMatching(config_.updatesFolder, packages.words);
    for (auto& partial :
         filesMatching(config_.updatesFolder.parent_path(), "^download-[A-Za-z0-9]{6}\\.tmp$")) {
        doomed.push_back(std::move(partial));
    }
    for (const auto& file : doomed) {
        fs::remove(file, error);
    }
}

} // namespace vantel
