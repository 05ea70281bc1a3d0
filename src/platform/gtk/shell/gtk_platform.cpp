#include "platform/gtk/shell/gtk_platform.hpp"

#include "base/log.hpp"
#include "platform/gtk/desktop/bundle.hpp"
#include "platform/gtk/desktop/command_line.hpp"
#include "platform/gtk/desktop/journal_log.hpp"
#include "platform/gtk/glib/completion_queue.hpp"
#include "platform/gtk/glib/main_queue.hpp"
#include "platform/gtk/net/soup_session.hpp"
#include "platform/gtk/shell/about.hpp"
#include "platform/gtk/shell/application.hpp"
#include "platform/gtk/web/web_engine.hpp"
#include "platform/gtk/web/web_sandbox.hpp"
#include "platform/posix/posix_processes.hpp"
#include "rules/config.hpp"

#include <gtk/gtk.h>
#include <iostream>
#include <malloc.h>
#include <system_error>
#include <unistd.h>

namespace vantel::gtk {

namespace {

class GtkFolders final : public platform::Folders {
public:
    std::filesystem::path home() const override { return g_get_home_dir(); }
    std::filesystem::path applicationSupport() const override { return g_get_user_config_dir(); }
    std::filesystem::path caches() const override { return g_get_user_cache_dir(); }
};

// Linux wording: no Mac, and the desktop's package installer for Debian packages of this
// machine's architecture, which must have accepted the package before the page hears of it.
platform::Flavour linuxFlavour() {
    const std::string architecture = VANTEL_DEBIAN_ARCH;
    return {
        {"Vantel didn't answer. Check this computer is online, then try again.",
         "The download didn't finish. Check this computer is online, then try again.",
         "The new version couldn't be saved on this computer.",
         "The system's installer is opening: follow its steps to install the new version. {appName} closes "
         "now; open it again once the installation has finished.",
         "The system's installer didn't open the new version.",
         "No installer on this computer took the new version. It is kept at {package} until {appName} "
         "starts again; to install it, run: sudo apt install {quotedPackage}",
         "copied this computer's settings from {legacyName}'s folder",
         "set this computer's settings to {door}"},
        platform::PackageFormat::DebianPackage,
        architecture.empty() ? std::nullopt : std::optional(architecture),
        platform::InstallerHandOver::BeforeReply,
        platform::UnpackagedSettings::BesideHelperWhenWritable};
}

class ThreadWorkQueue final : public platform::WorkQueue {
public:
    void async(std::function<void()> block) override { thread_.post(std::move(block)); }

private:
    CompletionQueue thread_{"work-queue"};
};

class GtkPlatform final : public platform::Platform {
public:
    GtkPlatform(std::unique_ptr<PlistBundle> bundle, std::future<std::optional<std::string>> sandboxObstacle)
        : bundle_(std::move(bundle)) {
        const std::string name = bundle_->displayName();
        application_ = std::make_shared<GtkApp>(
            GtkAppSetup{bundle_->applicationId(), name,
                        FrameStore(std::filesystem::path(g_get_user_state_dir()) / name / "windows.ini"),
                        bundle_->arguments(), aboutInfo(*bundle_), bundle_->resourcesFolder() / "icons"});
        webEngine_ = std::make_unique<GtkWebEngine>(
            WebEngineFolders{bundle_->frameworksFolder(), std::filesystem::path(g_get_user_data_dir()) / name,
                             std::filesystem::path(g_get_user_cache_dir()) / name / "WebKit",
                             bundle_->resourcesFolder() / "error-page"},
            std::move(sandboxObstacle));
        processes_ = makePosixProcessLauncher();
        urlSession_ = makeSoupUrlSession();
    }

    // The URL session goes first: its pending work is cancelled and its completion thread joined
    // while everything a completion might reach still exists. Then the work thread.
    ~GtkPlatform() override {
        urlSession_.reset();
        workQueue_.reset();
    }
    GtkPlatform(const GtkPlatform&) = delete;
    GtkPlatform& operator=(const GtkPlatform&) = delete;

    platform::Application& application() override { return *application_; }
    platform::MainQueue& mainQueue() override { return processMainQueue(); }
    platform::WorkQueue& workQueue() override { return *workQueue_; }
    const platform::Flavour& flavour() const override { return flavour_; }
    platform::Bundle& bundle() override { return *bundle_; }
    platform::Folders& folders() override { return folders_; }
    platform::WebEngine& webEngine() override { return *webEngine_; }
    platform::UrlSession& urlSession() override { return *urlSession_; }
    platform::ProcessLauncher& processes() override { return *processes_; }
    GtkApp& gtkApplication() { return *application_; }

private:
    // The main queue lives as long as the process: helper readers and URL-session completions
    // may still post to it from their threads while the platform is torn down at exit.
    static platform::MainQueue& processMainQueue() {
        static GlibMainQueue* const queue = new GlibMainQueue();
        return *queue;
    }

    std::unique_ptr<PlistBundle> bundle_;
    GtkFolders folders_;
    std::shared_ptr<GtkApp> application_;
    std::unique_ptr<GtkWebEngine> webEngine_;
    std::unique_ptr<platform::ProcessLauncher> processes_;
    std::unique_ptr<platform::UrlSession> urlSession_;
    std::unique_ptr<ThreadWorkQueue> workQueue_ = std::make_unique<ThreadWorkQueue>();
    const platform::Flavour flavour_ = linuxFlavour();
};

} // namespace

std::variant<std::unique_ptr<platform::Platform>, std::string>
makeGtkPlatform(const std::filesystem::path& bundleRoot, std::vector<std::string> arguments,
                std::filesystem::path executable) {
    // Blocks of 256 KiB and more get mappings of their own, given back as soon as they are freed:
    // otherwise glibc raises its threshold to the largest block freed, and every relayed message
    // of megabytes after the first would leave a copy's worth of heap behind.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    auto bundle = PlistBundle::open(bundleRoot, std::move(arguments), std::move(executable));
    if (auto* error = std::get_if<std::string>(&bundle)) {
        return std::move(*error);
    }
    auto& opened = std::get<std::unique_ptr<PlistBundle>>(bundle);
    for (const auto& note : opened->notes()) {
        log(note);
    }
    // Before GTK starts: the program name becomes the windows' class, which desktop entries
    // match (StartupWMClass), and the application name is what docks and accessibility tools say.
    const std::string id = opened->applicationId();
    g_set_prgname(id.c_str());
    g_set_application_name(aboutInfo(*opened).name.c_str());
    // Answered while GTK and the engine start.
    auto sandboxObstacle = askSandboxObstacle();
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::string("cannot open the display");
    }
    gdk_set_program_class(id.c_str());
    return std::unique_ptr<platform::Platform>(
        std::make_unique<GtkPlatform>(std::move(opened), std::move(sandboxObstacle)));
}

namespace {

constexpr const char* program = "hx-vantel";

std::string usage(const std::string& scheme) {
    return std::string("Usage: ") + program + " [LINK...]\n" + "       " + program +
           " --help | --version\n\n"
           "Shows the Vantel console in a window of its own. A link such as\n" +
           scheme +
           "://open?path=/app opens that console page; when the application runs already,\n"
           "the link goes to the running one.\n\n"
           "  --help      print this help and exit\n"
           "  --version   print the name, version, build and commit and exit\n";
}

// The bundle of the running executable, found through the executable's resolved path (a link
// to it, such as /usr/bin/hx-vantel, is followed).
std::variant<std::filesystem::path, std::string> ownBundle(std::filesystem::path& executable) {
    std::error_code error;
    executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::string("cannot read /proc/self/exe");
    }
    const auto root = PlistBundle::rootOfExecutable(executable);
    if (!root) {
        return executable.string() + " does not lie in an application bundle (Name.app/Contents/MacOS)";
    }
    return *root;
}

std::unique_ptr<PlistBundle> readBundle(const std::variant<std::filesystem::path, std::string>& root) {
    const auto* folder = std::get_if<std::filesystem::path>(&root);
    if (folder == nullptr) {
        return nullptr;
    }
    auto bundle = PlistBundle::open(*folder, {});
    auto* opened = std::get_if<std::unique_ptr<PlistBundle>>(&bundle);
    return opened != nullptr ? std::move(*opened) : nullptr;
}

} // namespace

} // namespace vantel::gtk

namespace vantel::platform {

Started makePlatform(int argc, char** argv) {
    gtk::installJournalLog(STDERR_FILENO);
    std::vector<std::string> arguments(argv, argv + argc);
    // A link's query may carry what only the console should see; the copy above is all that
    // needs it.
    gtk::hideLinkQueries(argc, argv);
    const std::vector<std::string> given(arguments.empty() ? arguments.begin() : arguments.begin() + 1,
                                         arguments.end());
    const gtk::CommandLine line = gtk::parseCommandLine(given);
    if (line.request == gtk::CommandLine::Request::Refuse) {
        std::cerr << gtk::program << ": unknown option '" << line.refused << "'\nTry '" << gtk::program
                  << " --help' for more information.\n";
        return Started{nullptr, 2};
    }
    std::filesystem::path executable;
    const auto root = gtk::ownBundle(executable);
    // --help and --version read the bundle at most: no display, no file written.
    if (line.request == gtk::CommandLine::Request::Help) {
        const auto bundle = gtk::readBundle(root);
        std::cout << gtk::usage(bundle ? bundle->scheme() : AppRules::defaultScheme);
        return Started{nullptr, 0};
    }
    if (const auto* error = std::get_if<std::string>(&root)) {
        std::cerr << "cannot start: " << *error << "\n";
        return Started{nullptr, 1};
    }
    const auto& folder = std::get<std::filesystem::path>(root);
    if (line.request == gtk::CommandLine::Request::Version) {
        const auto bundle = gtk::readBundle(root);
        if (!bundle) {
            std::cerr << "cannot start: cannot read the bundle's Contents/Info.plist\n";
            return Started{nullptr, 1};
        }
        std::cout << gtk::versionText(gtk::aboutInfo(*bundle));
        return Started{nullptr, 0};
    }
    // GApplication sees the program and the links only, so none of its own options is offered.
    std::vector<std::string> forwarded{arguments.empty() ? std::string(gtk::program) : arguments.front()};
    forwarded.insert(forwarded.end(), line.links.begin(), line.links.end());
    auto made = gtk::makeGtkPlatform(folder, std::move(forwarded), executable);
    if (auto* message = std::get_if<std::string>(&made)) {
        std::cerr << "cannot start: " << *message << "\n";
        return Started{nullptr, 1};
    }
    auto platform = std::move(std::get<std::unique_ptr<Platform>>(made));
    // A second process hands its links to the first and ends here, before start-up writes
    // anything (settings adoption, healing).
    if (static_cast<gtk::GtkPlatform&>(*platform).gtkApplication().claimInstance() ==
        gtk::GtkApp::Instance::Forwarded) {
        return Started{nullptr, 0};
    }
    return Started{std::move(platform), 0};
}

} // namespace vantel::platform
