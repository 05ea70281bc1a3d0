#include "update/update_flow.hpp"

#include "app/app.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace vantel {

namespace {

namespace fs = std::filesystem;

const std::string noMatch = "The download didn't match the version Vantel published, so it wasn't installed.";

// The page has told the user that the installer opens "now"; the pause lets them read it.
constexpr std::chrono::milliseconds installerDelay{1500};

// The list is small; one that trickles or grows without end must not hold the update.
constexpr std::chrono::seconds listDeadline{60};
constexpr std::uint64_t listLimit = 1024 * 1024;

// The package may take as long as its announced size needs at a slow line's pace, and never less
// than the floor; nothing larger than the limit is an installer of this application.
constexpr std::chrono::seconds downloadFloor{10 * 60};
constexpr std::uint64_t downloadSlowestRate = 32 * 1024;
constexpr std::uint64_t downloadLimit = 1024ull * 1024 * 1024;

std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

AppRules::Packages packagesOf(const platform::Flavour& flavour) {
    AppRules::Packages packages = flavour.packages == platform::PackageFormat::DebianPackage
                                      ? AppRules::linuxPackages
                                      : AppRules::macPackages;
    packages.arch = flavour.architecture;
    return packages;
}

// `path` as one word for a POSIX shell.
std::string shellQuoted(const std::string& path) {
    std::string quoted = "'";
    for (const char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

} // namespace

UpdateFlow::UpdateFlow(App& app) : app_(app.weak_from_this()) {}

UpdateFlow::~UpdateFlow() {
    stop();
}

App& UpdateFlow::app() const {
    // Stages run only inside guarded(), which holds the application meanwhile.
    return *app_.lock();
}

std::string UpdateFlow::text(std::string platform::Texts::*which) const {
    App& app = this->app();
    return replaced(app.system_.flavour().texts.*which, "{appName}", app.config_.appName);
}

std::shared_ptr<UpdateFlow> UpdateFlow::start(App& app, const Url& list) {
    std::shared_ptr<UpdateFlow> flow(new UpdateFlow(app));
    app.updating = true;
    flow->requestList(list);
    return flow;
}

void UpdateFlow::stop() {
    if (stopped_->exchange(true)) {
        return;
    }
    if (task_) {
        task_->cancel();
        task_.reset();
    }
    // A package kept but not yet verified goes now; the completion thread checks the flag after
    // its move, so one that is moving it right now removes it itself.
    if (!target_.empty() && !verified_) {
        std::error_code ignored;
        fs::remove(target_, ignored);
    }
}

void UpdateFlow::guarded(const std::string& failure, const std::function<void()>& stage) {
    const auto held = app_.lock();
    if (*stopped_ || !held) {
        return;
    }
    try {
        stage();
    } catch (const std::exception& error) {
        held->log_("an update stage failed: " + std::string(error.what()));
        fail(failure);
    }
}

void UpdateFlow::requestList(const Url& list) {
    platform::TaskLimits limits;
    limits.redirects = platform::TaskLimits::Redirects::SameOrigin;
    limits.deadline = listDeadline;
    limits.maxBytes = listLimit;
    auto& queue = app().system_.mainQueue();
    task_ = app().system_.urlSession().dataTask(
        list, limits,
        [weak = weak_from_this(), &queue](std::optional<Bytes> body, std::optional<platform::Response>,
                                          std::optional<platform::Error> error) {
            queue.async([weak, body = std::move(body), error = std::move(error)] {
                if (const auto self = weak.lock()) {
                    self->guarded(self->text(&platform::Texts::listUnanswered),
                                  [&] { self->listArrived(body, error); });
                }
            });
        });
    task_->resume();
}

void UpdateFlow::listArrived(const std::optional<Bytes>& body, const std::optional<platform::Error>& error) {
    task_.reset();
    App& app = this->app();
    // The list's status is not looked at: an error page is read like any other body and simply
    // offers nothing. A list sent to another site did not answer either.
    if (error || !body) {
        fail(text(&platform::Texts::listUnanswered));
        return;
    }
    const auto offer = AppRules::pickUpdate(body, app.config_.myVersion, app.config_.door,
                                            packagesOf(app.system_.flavour()));
    if (!offer) {
        stopped_->store(true);
        // Cleared before the reply is queued, so the page may ask again at once.
        app.updating = false;
        app.tell("latest",
                 "You have the latest version of " + app.config_.appName + " already (" +
                     app.config_.myVersion.value_or("?") + ").",
                 std::nullopt);
        return;
    }
    app.tell("downloading", "Downloading " + app.config_.appName + " " + offer->version + "\u2026",
             offer->version);
    download(*offer);
}

void UpdateFlow::download(const AppRules::Offer& offer) {
    App& app = this->app();
    offer_ = offer;
    const fs::path folder = app.config_.updatesFolder;
    target_ = folder / offer.name;
    platform::TaskLimits limits;
    limits.redirects = platform::TaskLimits::Redirects::SameOrigin;
    limits.deadline = downloadFloor;
    limits.slowestRate = downloadSlowestRate;
    limits.maxBytes = downloadLimit;
    auto& queue = app.system_.mainQueue();
    // The temporary file lands beside the updates folder, on the same file system, so keeping it
    // is a rename.
    task_ = app.system_.urlSession().downloadTask(
        offer.source, folder.parent_path(), limits,
        [weak = weak_from_this(), stopped = stopped_, &queue, folder,
         target = target_](std::optional<fs::path> location, std::optional<platform::Response> response,
                           std::optional<platform::Error> error) {
            if (*stopped) {
                return;
            }
            Kept kept = Kept::NotSaved;
            try {
                kept = keep(location, response, error, folder, target, *stopped);
            } catch (...) {
                // Out of memory while moving the file: it was not kept.
                logCaught("update: the package was not kept");
            }
            queue.async([weak, kept] {
                if (const auto self = weak.lock()) {
                    self->guarded(self->text(&platform::Texts::notSaved), [&] { self->downloaded(kept); });
                }
            });
        });
    task_->resume();
}

UpdateFlow::Kept UpdateFlow::keep(const std::optional<fs::path>& location,
                                  const std::optional<platform::Response>& response,
                                  const std::optional<platform::Error>& error, const fs::path& folder,
                                  const fs::path& target, const std::atomic<bool>& stopped) {
    if (error && error->kind == platform::Error::Kind::NotSaved) {
        return Kept::NotSaved;
    }
    if (error || !location || !response || !response->statusCode || *response->statusCode != 200) {
        return Kept::Unfinished;
    }
    std::error_code failure;
    fs::create_directories(folder, failure);
    if (failure || !fs::is_directory(folder, failure)) {
        return Kept::NotSaved;
    }
    // Replaces whatever was kept there before.
    fs::remove(target, failure);
    fs::rename(*location, target, failure);
    if (!failure && stopped) {
        // The flow stopped during the move, perhaps before stop() looked for the package.
        fs::remove(target, failure);
        return Kept::NotSaved;
    }
    return failure ? Kept::NotSaved : Kept::Yes;
}

void UpdateFlow::downloaded(Kept kept) {
    task_.reset();
    if (kept == Kept::Unfinished) {
        fail(text(&platform::Texts::downloadUnfinished));
        return;
    }
    if (kept == Kept::NotSaved) {
        fail(text(&platform::Texts::notSaved));
        return;
    }
    auto& queue = app().system_.mainQueue();
    app().system_.workQueue().async([weak = weak_from_this(), stopped = stopped_, &queue, target = target_] {
        auto digest = hash(target, *stopped);
        queue.async([weak, digest = std::move(digest)] {
            if (const auto self = weak.lock()) {
                self->guarded(noMatch, [&] { self->hashed(digest); });
            }
        });
    });
}

std::optional<std::string> UpdateFlow::hash(const fs::path& target, const std::atomic<bool>& stopped) {
    auto digest = sha256OfFile(target, &stopped);
    if (stopped) {
        // A quit during the hash leaves no unverified package behind.
        std::error_code ignored;
        fs::remove(target, ignored);
        return std::nullopt;
    }
    return digest;
}

void UpdateFlow::hashed(const std::optional<std::string>& digest) {
    App& app = this->app();
    if (!digest || !AppRules::shaMatches(offer_->sha256, *digest)) {
        std::error_code ignored;
        fs::remove(target_, ignored);
        fail(noMatch);
        return;
    }
    verified_ = true;
    // `updating` stays set from here: the application quits once the installer has the package.
    if (app.system_.flavour().handOver == platform::InstallerHandOver::BeforeReply) {
        handOver();
        return;
    }
    announceInstaller();
    app.system_.mainQueue().asyncAfter(installerDelay, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->guarded(self->text(&platform::Texts::installerRefused), [&] { self->handOver(); });
        }
    });
}

void UpdateFlow::announceInstaller() {
    App& app = this->app();
    app.tell("installing", text(&platform::Texts::installerOpening), offer_->version);
    app.log_("installing " + offer_->version);
}

void UpdateFlow::handOver() {
    app().system_.application().installPackage(target_, [weak = weak_from_this()](bool accepted) {
        if (const auto self = weak.lock()) {
            self->guarded(self->text(&platform::Texts::installerRefused),
                          [&] { self->handedOver(accepted); });
        }
    });
}

void UpdateFlow::handedOver(bool accepted) {
    App& app = this->app();
    const bool announced = app.system_.flavour().handOver == platform::InstallerHandOver::AfterReply;
    if (!accepted) {
        // The verified package stays where the message says, for the user to install by hand.
        fail(announced
                 ? text(&platform::Texts::installerRefused)
                 : replaced(replaced(text(&platform::Texts::installerMissing), "{package}", target_.string()),
                            "{quotedPackage}", shellQuoted(target_.string())));
        return;
    }
    if (announced) {
        app.system_.application().terminate();
        return;
    }
    announceInstaller();
    // The page has a moment to show that the application closes.
    app.system_.mainQueue().asyncAfter(installerDelay, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->guarded(self->text(&platform::Texts::installerRefused),
                          [&] { self->app().system_.application().terminate(); });
        }
    });
}

void UpdateFlow::fail(const std::string& message) {
    task_.reset();
    App& app = this->app();
    app.updating = false;
    app.log_("an update didn't finish: " + message);
    app.tell("failed", message, std::nullopt);
    // The flow is over; a new request starts a new one.
    stopped_->store(true);
}

} // namespace vantel
