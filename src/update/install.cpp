#include "app/app.hpp"
#include "base/sha256.hpp"
#include "rules/config.hpp"
#include "rules/updates.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vantel {

namespace {

namespace fs = std::filesystem;

const std::string noAnswer = "Vantel didn't answer. Check this Mac is online, then try again.";
const std::string downloadBroke = "The download didn't finish. Check this Mac is online, then try again.";
const std::string notSaved = "The new version couldn't be saved on this Mac.";
const std::string noMatch = "The download didn't match the version Vantel published, so it wasn't installed.";
const std::string notOpened = "The Mac's Installer didn't open the new version.";

// The page has told the user that the installer opens "now"; the pause lets them read it.
constexpr std::chrono::milliseconds installerDelay{1500};

bool downloadFinished(const std::optional<fs::path>& location,
                      const std::optional<platform::Response>& response,
                      const std::optional<platform::Error>& error) {
    return !error && location && response && response->statusCode && *response->statusCode == 200;
}

// Moves the downloaded file to `target`, replacing whatever was kept there before.
bool keep(const fs::path& download, const fs::path& folder, const fs::path& target) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error)) {
        return false;
    }
    fs::remove(target, error);
    fs::rename(download, target, error);
    return !error;
}

} // namespace

void App::installUpdate() {
    // The steps after the list request run on the session's completion thread. They read only
    // the configuration; `updating`, the replies and the installer belong to the main queue.
    struct Flow {
        // Queued ahead of the reply that ends the update, so the page may ask again at once.
        static void clearUpdating(App& app) {
            app.system_.mainQueue().async([weak = app.weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->updating = false;
                }
            });
        }

        static void fail(App& app, const std::string& message) {
            clearUpdating(app);
            app.log_("an update didn't finish: " + message);
            app.tell("failed", message, std::nullopt);
        }

        static void listArrived(App& app, const std::optional<Bytes>& body,
                                const std::optional<platform::Error>& failure) {
            // The list's status is not looked at: an error page is read like any other body and
            // simply offers nothing.
            if (failure || !body) {
                fail(app, noAnswer);
                return;
            }
            const auto offer = AppRules::pickUpdate(body, app.config_.myVersion, app.config_.door);
            if (!offer) {
                clearUpdating(app);
                app.tell("latest",
                         "You have the latest version of " + app.config_.appName + " already (" +
                             app.config_.myVersion.value_or("?") + ").",
                         std::nullopt);
                return;
            }
            app.tell("downloading", "Downloading " + app.config_.appName + " " + offer->version + "\u2026",
                     offer->version);
            // The temporary file lands beside the updates folder, on the same file system, so
            // keeping it is a rename. The download's completion keeps the application object until
            // it has run, so a verified package is never dropped half-way.
            const fs::path temporaryFolder = app.config_.updatesFolder.parent_path();
            app.system_.urlSession()
                .downloadTask(offer->source, temporaryFolder,
                              [self = app.shared_from_this(),
                               offer = *offer](std::optional<fs::path> location,
                                               std::optional<platform::Response> response,
                                               std::optional<platform::Error> error) {
                                  downloaded(*self, offer, location, response, error);
                              })
                ->resume();
        }

        static void downloaded(App& app, const AppRules::Offer& offer,
                               const std::optional<fs::path>& location,
                               const std::optional<platform::Response>& response,
                               const std::optional<platform::Error>& error) {
            if (!downloadFinished(location, response, error)) {
                fail(app, downloadBroke);
                return;
            }
            const fs::path& folder = app.config_.updatesFolder;
            const fs::path target = folder / offer.name;
            if (!keep(*location, folder, target)) {
                fail(app, notSaved);
                return;
            }
            // Hashed in blocks as it is read: a package never has to fit in memory.
            const auto digest = sha256OfFile(target);
            if (!digest || !AppRules::shaMatches(offer.sha256, *digest)) {
                std::error_code ignored;
                fs::remove(target, ignored);
                fail(app, noMatch);
                return;
            }
            app.tell("installing",
                     "The installer is opening: choose Continue, then Install. " + app.config_.appName +
                         " closes now, and opens again by itself when the installer finishes.",
                     offer.version);
            app.log_("installing " + offer.version);
            // `updating` stays set from here: the application quits once the installer opens.
            app.system_.mainQueue().asyncAfter(installerDelay, [weak = app.weak_from_this(), target] {
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (self->system_.application().openUrl(Url::fromFilePath(target))) {
                    self->system_.application().terminate();
                } else {
                    fail(*self, notOpened);
                }
            });
        }
    };

    if (updating) {
        return;
    }
    const auto origin = AppRules::origin(config_.door);
    if (!origin) {
        return;
    }
    const auto list = Url::parse(*origin + AppRules::listPath);
    if (!list) {
        return;
    }
    updating = true;
    system_.urlSession()
        .dataTask(*list,
                  [weak = weak_from_this()](std::optional<Bytes> body, std::optional<platform::Response>,
                                            std::optional<platform::Error> error) {
                      if (const auto self = weak.lock()) {
                          Flow::listArrived(*self, body, error);
                      }
                  })
        ->resume();
}

void App::tell(const std::string& state, const std::string& message,
               const std::optional<std::string>& version) {
    system_.mainQueue().async(
        [weak = weak_from_this(), script = AppRules::updateReply(state, message, version)] {
            const auto self = weak.lock();
            if (self && self->web) {
                self->web->evaluateJavaScript(script, nullptr);
            }
        });
}

} // namespace vantel
