#include "app/app.hpp"
#include "base/text.hpp"
#include "settings/settings_file.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vantel {

namespace {

namespace fs = std::filesystem;

// The maker's documentation repository, where the console starts.
constexpr std::string_view docsRepository = "hx-docs";

platform::FolderPanel panelFor(const std::string& name) {
    platform::FolderPanel panel;
    panel.message =
        name == docsRepository
            ? "Where is hx-docs on this computer? Vantel's console starts there, with the estate's rules."
            : "Where is " + name + " on this computer? Your work in Vantel needs it.";
    panel.prompt = "This is " + name;
    return panel;
}

// The chosen folder as the settings file records it: no trailing "/", except for the root.
std::string recordedPath(const fs::path& chosen) {
    std::string path = chosen.string();
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool existsAt(const std::string& path) {
    std::error_code error;
    return !path.empty() && fs::exists(path, error);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

std::map<std::string, std::string> App::recorded() const {
    const std::optional<JsonObjectText> settings = readSettingsObject(config_.settingsFile);
    const std::optional<Json> entries = settings ? settings->value("repositories") : std::nullopt;
    if (!entries || !entries->is_array()) {
        return {};
    }
    // One element that is not an object makes the whole list unreadable.
    if (!std::all_of(entries->begin(), entries->end(), [](const Json& entry) { return entry.is_object(); })) {
        return {};
    }
    std::map<std::string, std::string> locations;
    for (const Json& entry : *entries) {
        const auto name = entry.find("name");
        const auto path = entry.find("path");
        if (name == entry.end() || path == entry.end() || !name->is_string() || !path->is_string()) {
            continue;
        }
        locations[text::lower(name->get_ref<const std::string&>())] = path->get<std::string>();
    }
    return locations;
}

// One pass over the needed names: the names fixed when it began, the next one to ask for, and
// the locations as read at the start and chosen since.
struct App::RepositoryPass {
    AskFor which;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::map<std::string, std::string> locations;
    bool changed = false;
};

void App::askForRepositories(AskFor which) {
    // One pass at a time: the pass under way reads `needed` again when its last panel closes.
    if (needed.empty() || askingRepositories) {
        return;
    }
    auto pass = std::make_shared<RepositoryPass>();
    pass->which = which;
    pass->names = needed;
    pass->locations = recorded();
    askingRepositories = true;
    askNextRepository(pass);
}

void App::askNextRepository(const std::shared_ptr<RepositoryPass>& pass) {
    while (pass->next < pass->names.size()) {
        const std::string name = pass->names[pass->next++];
        if (pass->which == AskFor::Missing) {
            const auto known = pass->locations.find(name);
            if (known != pass->locations.end() && existsAt(known->second)) {
                continue;
            }
        }
        // The panel does not block: the main queue goes on, and the answer comes back here.
        system_.application().chooseFolder(
            panelFor(name), [weak = weak_from_this(), pass, name](std::optional<fs::path> chosen) {
                const auto app = weak.lock();
                if (!app) {
                    return;
                }
                if (app->helperWatch.quitting) {
                    app->askingRepositories = false;
                    return;
                }
                // Cancelled: the location recorded before, if any, stays.
                if (chosen && !chosen->empty()) {
                    pass->locations[name] = recordedPath(*chosen);
                    pass->changed = true;
                }
                app->askNextRepository(pass);
            });
        return;
    }
    askingRepositories = false;
    recordRepositories(*pass);
}

void App::recordRepositories(const RepositoryPass& pass) {
    const std::map<std::string, std::string>& locations = pass.locations;
    // A request of the console that arrived while a panel was open has replaced `needed` and
    // decides what is written.
    if (!pass.changed && std::all_of(locations.begin(), locations.end(),
                                     [this](const auto& entry) { return contains(needed, entry.first); })) {
        return;
    }

    // Names no longer needed are dropped; a name needed twice is written twice.
    Json list = Json::array();
    for (const std::string& name : needed) {
        if (const auto location = locations.find(name); location != locations.end()) {
            list.push_back(Json{{"name", name}, {"path", location->second}});
        }
    }

    const SettingsContent found = readSettings(config_.settingsFile);
    std::optional<JsonObjectText> settings = found.object;
    if (!settings) {
        settings.emplace();
        settings->set("door", config_.door.text());
    }
    settings->set("repositories", list);
    const std::optional<Bytes> contents = settings->serialised();
    if (!contents) {
        return;
    }
    // An unreadable file stays as it is, and so does the helper, which reads the same file.
    if (!clearForRewrite(config_.settingsFile, found, log_)) {
        return;
    }
    if (!writeSettingsFile(config_.settingsFile, *contents, FileMode::KeepExisting)) {
        // Nothing changed on disk, so a restart would only start the helper on the old locations.
        log_("could not record repositories in " + config_.settingsFile.string());
        return;
    }
    log_("recorded " + std::to_string(list.size()) + " repositories");

    stopHelper();
    startHelper();
}

void App::chooseAgain() {
    askForRepositories(AskFor::All);
}

} // namespace vantel
