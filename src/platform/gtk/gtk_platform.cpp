/*
 * Finds the application bundle around the running executable, opens it and builds the object that
 * gives access to the application, web engine, URL session and process services. Control runs from
 * makePlatform through makeGtkPlatform to the GtkPlatform constructor; a failure reported on the
 * way is printed to standard error and becomes a null result. The bundle has to be open first
 * because the application and the web engine take their names and folders from it.
 */
#include "platform/gtk/gtk_platform.hpp"

#include "platform/gtk/application.hpp"
#include "platform/gtk/bundle.hpp"
#include "platform/gtk/journal_log.hpp"
#include "platform/gtk/main_queue.hpp"
#include "platform/gtk/soup_session.hpp"
#include "platform/gtk/web_engine.hpp"
#include "platform/posix/posix_processes.hpp"

#include <gtk/gtk.h>

#include <iostream>
#include <unistd.h>
#include <system_error>

namespace vantel::gtk {

namespace {

// GLib keeps ownership of the strings it returns here; the conversion to a path copies them.
class GtkFolders final : public platform::Folders {
public:
    std::filesystem::path home() const override { return g_get_home_dir(); }
    std::filesystem::path applicationSupport() const override { return g_get_user_config_dir(); }
    std::filesystem::path caches() const override { return g_get_user_cache_dir(); }
};

class GtkPlatform final : public platform::Platform {
public:
    // The display name becomes a folder below the user's state, data and cache folders: a bundle
    // named Demo keeps its window frames in Demo/windows.ini under the state folder. A bundle with
    // another name therefore starts with other data.
    explicit GtkPlatform(std::unique_ptr<PlistBundle> bundle) : bundle_(std::move(bundle)) {
        const std::string name = bundle_->displayName();
        application_ = std::make_shared<GtkApp>(
            bundle_->applicationId(), name,
            FrameStore(std::filesystem::path(g_get_user_state_dir()) / name / "windows.ini"), bundle_->arguments());
        webEngine_ = std::make_unique<GtkWebEngine>(WebEngineFolders{
            bundle_->frameworksFolder(), std::filesystem::path(g_get_user_data_dir()) / name,
            std::filesystem::path(g_get_user_cache_dir()) / name / "WebKit",
            bundle_->resourcesFolder() / "error-page"});
        processes_ = makePosixProcessLauncher();
        urlSession_ = makeSoupUrlSession();
    }

    GtkPlatform(const GtkPlatform&) = delete;
    GtkPlatform& operator=(const GtkPlatform&) = delete;

    platform::Application& application() override { return *application_; }
    platform::MainQueue& mainQueue() override { return processMainQueue(); }
    platform::Bundle& bundle() override { return *bundle_; }
    platform::Folders& folders() override { return folders_; }
    platform::WebEngine& webEngine() override { return *webEngine_; }
    platform::UrlSession& urlSession() override { return *urlSession_; }
    platform::ProcessLauncher& processes() override { return *processes_; }

private:
    // The main queue lives as long as the process: helper readers and URL-session completions
    // may still post to it from their threads while the platform is torn down at exit.
    static platform::MainQueue& processMainQueue() {
        // Because this holds a pointer and not an object, no destructor runs for the queue at
        // exit.
        static GlibMainQueue* const queue = new GlibMainQueue();
        return *queue;
    }

    // Members are destroyed from last to first, so the bundle outlives the application and the web
    // engine set up from it.
    std::unique_ptr<PlistBundle> bundle_;
    GtkFolders folders_;
    std::shared_ptr<GtkApp> application_;
    std::unique_ptr<GtkWebEngine> webEngine_;
    std::unique_ptr<platform::ProcessLauncher> processes_;
    std::unique_ptr<platform::UrlSession> urlSession_;
};

} // namespace

std::variant<std::unique_ptr<platform::Platform>, std::string>
makeGtkPlatform(const std::filesystem::path& bundleRoot, std::vector<std::string> arguments) {
    // gtk_init_check reports a failure where gtk_init would end the process. It gets no arguments,
    // so options meant for GTK stay in the list passed to the bundle.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::string("cannot open the display");
    }
    auto bundle = PlistBundle::open(bundleRoot, std::move(arguments));
    if (auto* error = std::get_if<std::string>(&bundle)) {
        return std::move(*error);
    }
    return std::unique_ptr<platform::Platform>(
        std::make_unique<GtkPlatform>(std::move(std::get<std::unique_ptr<PlistBundle>>(bundle))));
}

} // namespace vantel::gtk

namespace vantel::platform {

std::unique_ptr<Platform> makePlatform(int argc, char** argv) {
    // Comes first so that messages logged during the steps below already go through it.
    gtk::installJournalLog(STDERR_FILENO);
    std::vector<std::string> arguments(argv, argv + argc);
    std::error_code error;
    // The link names the running executable whatever argv[0] or the working directory may be. If
    // it can't be read, the path is empty, so the message below names the link instead.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto root = error ? std::nullopt : gtk::PlistBundle::rootOfExecutable(executable);
    if (!root) {
        std::cerr << "cannot start: " << (error ? std::string("/proc/self/exe") : executable.string())
                  << " does not lie in an application bundle (Name.app/Contents/MacOS)\n";
        return nullptr;
    }
    auto made = gtk::makeGtkPlatform(*root, std::move(arguments));
    if (auto* message = std::get_if<std::string>(&made)) {
        std::cerr << "cannot start: " << *message << "\n";
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<Platform>>(made));
}

} // namespace vantel::platform
