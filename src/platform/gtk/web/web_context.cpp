// The engine's shared parts: the web context and its extension's start-up data, the
// configurations views are made from, and the website data store.

#include "base/log.hpp"
#include "platform/gtk/glib/main_queue.hpp"
#include "platform/gtk/web/web_engine.hpp"
#include "platform/gtk/webext/messages.hpp"
#include "platform/posix/thread_name.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <stdio.h>
#include <stdlib.h>
#include <string_view>
#include <system_error>
#include <thread>

namespace vantel::gtk {

namespace {

// Where the engine keeps, under its cache folder, the data of each type cleared without it.
struct CacheFolder {
    WebKitWebsiteDataTypes type;
    const char* name;
};
constexpr std::array cacheFolders{CacheFolder{WEBKIT_WEBSITE_DATA_DISK_CACHE, "WebKitCache"},
                                  CacheFolder{WEBKIT_WEBSITE_DATA_DOM_CACHE, "CacheStorage"}};
// Folders moved aside wait under this prefix, beside the cache folder, until deleted.
constexpr std::string_view asidePrefix = ".WebKit-removing-";

// Deletes the folders moved aside, this run's and any an earlier run left unfinished.
void deleteAsideFolders(const std::filesystem::path& parent) {
    std::error_code error;
    std::vector<std::filesystem::path> aside;
    for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(asidePrefix)) {
            aside.push_back(entry->path());
        }
    }
    for (const auto& folder : aside) {
        std::filesystem::remove_all(folder, error);
        if (error) {
            log("website data: " + folder.string() + " not deleted: " + error.message());
        }
    }
}

} // namespace

void EngineCore::addChannel(const std::string& name) {
    if (std::find(channels.begin(), channels.end(), name) != channels.end()) {
        return;
    }
    channels.push_back(name);
    if (processStarted) {
        log("web engine: the channel " + name + " reaches only web processes started from now on");
    }
}

RelayThread& EngineCore::relayFor() {
    RelayThread* fewest = nullptr;
    for (const auto& thread : relays) {
        if (fewest == nullptr || thread->pipeCount() < fewest->pipeCount()) {
            fewest = thread.get();
        }
    }
    if (fewest == nullptr || (fewest->pipeCount() > 0 && relays.size() < maxRelayThreads)) {
        relays.push_back(std::make_unique<RelayThread>(relayLimits));
        fewest = relays.back().get();
    }
    return *fewest;
}

GtkWebViewConfiguration::GtkWebViewConfiguration(std::shared_ptr<EngineCore> core,
                                                 std::shared_ptr<ContentGroup> group,
                                                 GObjectPtr<WebKitWebView> related,
                                                 std::string applicationName)
    : core_(std::move(core)), group_(std::move(group)), related_(std::move(related)),
      applicationName_(std::move(applicationName)) {}

void GtkWebViewConfiguration::addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                                                      const std::string& name) {
    // The extension owns window.webkit.messageHandlers; a handler registered with WebKit itself
    // would replace its channels. The name travels to the extension in its start-up data.
    group_->handlers[name] = std::move(handler);
    core_->addChannel(name);
}

void GtkWebViewConfiguration::setRelayChannel(const std::string& name, const std::string& function,
                                              std::weak_ptr<platform::RelayJudge> judge) {
    if (core_->processStarted && (core_->relayChannel != name || core_->relayFunction != function)) {
        log("web engine: the relay channel " + name + " reaches only web processes started from now on");
    }
    core_->relayChannel = name;
    core_->relayFunction = function;
    core_->relayJudge = std::move(judge);
}

void GtkWebsiteDataStore::removeData(const std::vector<platform::WebsiteDataType>& types,
                                     std::chrono::system_clock::time_point since,
                                     std::function<void()> completion) {
    struct Completion {
        std::function<void()> block;
        GObjectPtr<WebKitWebView> keeper;
    };
    unsigned mask = 0;
    for (const auto type : types) {
        switch (type) {
        case platform::WebsiteDataType::DiskCache:
            mask |= WEBKIT_WEBSITE_DATA_DISK_CACHE;
            break;
        case platform::WebsiteDataType::MemoryCache:
            mask |= WEBKIT_WEBSITE_DATA_MEMORY_CACHE;
            break;
        case platform::WebsiteDataType::FetchCache:
            mask |= WEBKIT_WEBSITE_DATA_DOM_CACHE;
            break;
        }
    }
    const auto now = std::chrono::system_clock::now();
    // A time span of 0 means "all time" to WebKit, so a start in the future must not reach it.
    const bool nothingToRemove = mask == 0 || since >= now;
    GTimeSpan span = 0;
    if (!nothingToRemove && since > std::chrono::system_clock::time_point{}) {
        span = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
    }
    if (nothingToRemove || (span == 0 && removeBeforeAnyProcess(mask))) {
        auto* pending = new Completion{std::move(completion), {}};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                runGuarded(static_cast<Completion*>(data)->block, "website data");
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) { delete static_cast<Completion*>(data); });
        return;
    }
    core_->networkProcessAsked = true;
    auto* pending = new Completion{std::move(completion), {}};
    if (core_->views == 0) {
        // WebKit crashes clearing data for a context that has made no view yet; one held until
        // the removal completes brings the data store up.
        pending->keeper = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->context.get(), nullptr)));
    }
    webkit_website_data_manager_clear(
        manager_, static_cast<WebKitWebsiteDataTypes>(mask), span, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Completion> done(static_cast<Completion*>(data));
            GErrorPtr error;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                          error.out())) {
                log("website data not removed: " + error.message());
            }
            runGuarded(done->block, "website data");
        },
        pending);
}

bool GtkWebsiteDataStore::removeBeforeAnyProcess(unsigned mask) {
    // Only a web process's loads or a request to the data manager start the network process,
    // which holds the disk caches open; the memory cache lives in web processes. Before all of
    // them the folders can go as a whole, and the engine finds none when it starts.
    constexpr unsigned inFolders = WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_DOM_CACHE;
    if (core_->processStarted || core_->networkProcessAsked ||
        (mask & ~(inFolders | WEBKIT_WEBSITE_DATA_MEMORY_CACHE)) != 0) {
        return false;
    }
    const auto parent = cacheFolder_.parent_path();
    std::string pattern = (parent / asidePrefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        // No cache folder yet (a first run) means nothing to clear; other failures leave it to
        // the engine.
        return errno == ENOENT;
    }
    const std::filesystem::path aside(pattern);
    for (const auto& folder : cacheFolders) {
        if ((mask & folder.type) != 0 &&
            ::rename((cacheFolder_ / folder.name).c_str(), (aside / folder.name).c_str()) != 0 &&
            errno != ENOENT) {
            log("website data: " + (cacheFolder_ / folder.name).string() +
                " not moved aside: " + g_strerror(errno));
            return false;
        }
    }
    std::thread([parent] {
        nameThisThread("cache-cleanup");
        deleteAsideFolders(parent);
    }).detach();
    return true;
}

GtkWebEngine::GtkWebEngine(const WebEngineFolders& folders,
                           std::future<std::optional<std::string>> sandboxObstacle)
    : core_(std::make_shared<EngineCore>()), extensionsFolder_(folders.extensions) {
    const auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folders.data.c_str(),
                     "base-cache-directory", folders.cache.c_str(), nullptr)));
    core_->context =
        GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_web_extensions_directory(core_->context.get(), extensionsFolder_.c_str());
    // The web process needs no network and none of the user's files: it runs in WebKit's sandbox,
    // which sees the extension's folder, read-only. Decided before any web process starts.
    if (const auto obstacle = sandboxObstacle.get()) {
        log("web engine: the web process runs without its sandbox: " + *obstacle);
    } else {
        webkit_web_context_set_sandbox_enabled(core_->context.get(), TRUE);
        webkit_web_context_add_path_to_sandbox(core_->context.get(), extensionsFolder_.c_str(), TRUE);
    }
    dataStore_ = std::make_unique<GtkWebsiteDataStore>(
        core_, webkit_web_context_get_website_data_manager(core_->context.get()), folders.cache);
    initializeConnection_ = connectSignal(core_->context.get(), "initialize-web-extensions",
                                          &GtkWebEngine::onInitializeExtensions, this);
    registerOwnPages(core_->context.get(), folders.ownPages);
    downloads_ = std::make_unique<Downloads>(core_->context.get());
}

GtkWebEngine::~GtkWebEngine() = default;

void GtkWebEngine::onInitializeExtensions(WebKitWebContext* context, gpointer self) {
    try {
        auto& core = *static_cast<GtkWebEngine*>(self)->core_;
        core.processStarted = true;
        webkit_web_context_set_web_extensions_initialization_user_data(
            context,
            messages::encode(messages::InitData{core.channels, core.relayChannel, core.relayFunction}));
    } catch (const std::exception& error) {
        log(std::string("web engine: web process not set up: ") + error.what());
    }
}

std::shared_ptr<platform::WebViewConfiguration> GtkWebEngine::makeConfiguration() {
    auto group = std::make_shared<ContentGroup>();
    group->manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    return std::make_shared<GtkWebViewConfiguration>(core_, std::move(group), GObjectPtr<WebKitWebView>{},
                                                     "");
}

std::shared_ptr<platform::WebView>
GtkWebEngine::createWebView(const platform::Rect& frame,
                            std::shared_ptr<platform::WebViewConfiguration> configuration) {
    auto gtkConfiguration = std::dynamic_pointer_cast<GtkWebViewConfiguration>(configuration);
    if (!gtkConfiguration) {
        gtkConfiguration = std::dynamic_pointer_cast<GtkWebViewConfiguration>(makeConfiguration());
    }
    return std::make_shared<GtkWebView>(core_, frame, gtkConfiguration);
}

} // namespace vantel::gtk
