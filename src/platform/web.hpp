#pragma once

#include "base/json.hpp"
#include "base/url.hpp"
#include "platform/error.hpp"
#include "platform/geometry.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantel::platform {

class WebView;
class RelayJudge;

// The security origin of a frame's document as the engine sees it. An opaque origin
// (data:, sandboxed frames) has empty protocol and host. An IP literal host keeps its brackets.
struct SecurityOrigin {
    std::string protocol;
    std::string host;
    // 0 when the origin has the scheme's default port.
    int port = 0;
    bool operator==(const SecurityOrigin&) const = default;
};

// One frame of a page and the document it shows. Frame ids are stable for the life of the
// frame's document and unique within the engine; `pageId` names the web view the frame belongs
// to. Every document a frame shows (after each navigation or reload) has a `documentId` of its
// own, never reused.
struct FrameInfo {
    std::uint64_t pageId = 0;
    std::uint64_t frameId = 0;
    bool isMainFrame = false;
    SecurityOrigin securityOrigin;
    std::uint64_t documentId = 0;
    bool operator==(const FrameInfo&) const = default;
    bool sameDocument(const FrameInfo& other) const {
        return pageId == other.pageId && documentId == other.documentId;
    }
};

// A message a page script posted to a named channel.
struct ScriptMessage {
    std::string name;
    Json body;
    FrameInfo frameInfo;
    // The view whose page posted it.
    std::weak_ptr<WebView> webView;
};

enum class CachePolicy { UseProtocolCachePolicy, ReloadIgnoringCache };

struct Request {
    Url url;
    CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
    std::chrono::seconds timeout{60};
    std::vector<std::pair<std::string, std::string>> headers;
};

// The frame a navigation would change, as far as the engine can tell.
enum class NavigationFrame { Main, Sub, Unknown };
// Whether the user's own input (a click, a key press) started the navigation.
enum class UserGesture { Yes, No };
// What explains a navigation: the user's trusted click on a link to this very address (or a key
// that activated one), in `frame`, used for this navigation only; or nothing the engine saw.
enum class NavigationCause { LinkActivation, Other };

struct NavigationAction {
    // Absent when the action's request carries no address, or one that cannot be parsed.
    std::optional<Request> request;
    NavigationFrame frame = NavigationFrame::Main;
    UserGesture gesture = UserGesture::No;
    NavigationCause cause = NavigationCause::Other;
};

enum class NavigationPolicy { Allow, Cancel };

enum class InjectionTime { AtDocumentStart, AtDocumentEnd };
enum class FrameScope { AllFrames, MainFrameOnly };

// A script the engine runs in every matching document, in the page's own script world.
struct UserScript {
    std::string source;
    InjectionTime injectionTime = InjectionTime::AtDocumentStart;
    FrameScope frames = FrameScope::AllFrames;
    bool operator==(const UserScript&) const = default;
};

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    // The message is the handler's: texts in its body can be moved on rather than copied.
    virtual void didReceiveScriptMessage(ScriptMessage message) = 0;
};

class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    // Asked, on the main thread, before every navigation of every frame of the view.
    virtual NavigationPolicy decidePolicy(WebView& view, const NavigationAction& action) = 0;
    // Documents of the view that no script can run in again as they were: replaced in their
    // frame (navigation, reload), their frame removed, or they relaxed document.domain. Main thread.
    virtual void documentsEnded(WebView& view, const std::vector<FrameInfo>& documents) {
        (void)view, (void)documents;
    }
    // Every document of the view has ended at once: its web content process ended.
    virtual void webContentEnded(WebView& view) { (void)view; }
};

// The settings a new web view is made with. A configuration handed to the UI delegate for a
// new window belongs to the asking view's page group; views made from it share its scripts,
// message channels and web process.
class WebViewConfiguration {
public:
    virtual ~WebViewConfiguration() = default;
    // Appended, after one space, to the engine's own user agent.
    virtual void setApplicationNameForUserAgent(const std::string& name) = 0;
    // Messages posted by page scripts to `window.webkit.messageHandlers[name]` reach `handler`.
    virtual void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler,
                                         const std::string& name) = 0;
    // The channel `name` carries a socket relay whose answers are calls of the page world's
    // `window[function](id, kind, data)`: an engine that can carry connections on a path of its
    // own does so for this channel, and asks `judge` about each open that comes on it. Ignored
    // elsewhere: the channel's handler then gets the opens as script messages.
    virtual void setRelayChannel(const std::string& name, const std::string& function,
                                 std::weak_ptr<RelayJudge> judge) {
        (void)name, (void)function, (void)judge;
    }
};

// What a relayed connection carried on the engine's own path tells its owner, on the main thread.
struct RelayHooks {
    // Called, on a thread of the engine, with each text from the socket's peer: whether it is
    // noteworthy. Must not touch anything but the text.
    std::function<bool(std::string_view text)> noteworthy;
    // A noteworthy text went to the page.
    std::function<void()> noted;
    // The connection has ended, once: by the page's own close or its document's end (no
    // error), or by the peer, a failure, a limit or the page's process (the error says which).
    // Not called after the owner's close().
    std::function<void(std::optional<Error> error)> ended;
};

// The owner's handle on a connection carried on the engine's own path.
class RelayedSocket {
public:
    virtual ~RelayedSocket() = default;
    // Closes the WebSocket with `code` and `reason`; the page is not told and `ended` is not called.
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
};

// The verdict on an open: carried to `request`, or refused.
struct RelayGrant {
    Request request;
    RelayHooks hooks;
};
enum class RelayRefusal {
    // Not heard at all: the page is told nothing.
    Silent,
    // Heard, but it cannot be carried out: the page is told "close".
    TellPage,
};
using RelayVerdict = std::variant<RelayGrant, RelayRefusal>;

// Judges the opens that come on an engine's own relay path, on the main thread. The engine
// carries a granted connection at once: it tells the page "open", opens the WebSocket, and
// carries the page's sends and the socket's messages and end, in order.
class RelayJudge {
public:
    virtual ~RelayJudge() = default;
    // The open of connection `id` by `document` of `view`, offering the subprotocols `protocols`
    // as the page listed them ("a, b"; empty for none). `connection` is the owner's handle on it
    // if it is granted; a refused one is never carried.
    virtual RelayVerdict judgeOpen(std::weak_ptr<WebView> view, const FrameInfo& document,
                                   const std::string& id, const std::string& protocols,
                                   std::shared_ptr<RelayedSocket> connection) = 0;
};

// What a page may ask to use.
enum class Permission { Notifications, Clipboard, Media, Geolocation, Other };
enum class PermissionAnswer { Allow, Deny };

class UIDelegate {
public:
    virtual ~UIDelegate() = default;
    // A page of `asking`, whose main frame has `origin`, asks to use `permission`. Denied
    // unless the delegate allows it.
    virtual PermissionAnswer decidePermission(WebView& asking, Permission permission,
                                              const SecurityOrigin& origin) {
        (void)asking, (void)permission, (void)origin;
        return PermissionAnswer::Deny;
    }
    // A page asks for a new window. Give a view made from `configuration` to show it in (the
    // platform then loads the action's request into it), or nothing to refuse.
    virtual std::shared_ptr<WebView> createWebView(WebView& asking,
                                                   std::shared_ptr<WebViewConfiguration> configuration,
                                                   const NavigationAction& action) = 0;
};

class WebView {
public:
    virtual ~WebView() = default;

    virtual void setInspectable(bool inspectable) = 0;
    virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
    virtual void setUIDelegate(std::weak_ptr<UIDelegate> delegate) = 0;
    virtual void setAllowsBackForwardNavigationGestures(bool allowed) = 0;

    virtual void load(const Request& request) = 0;
    virtual void reload() = 0;
    // The console's start page. Where the view shows an error page of its own for a failed
    // load, it shows and tries again only addresses of the start page's origin; any other
    // failed address falls back to the start page.
    virtual void setStartPage(const Url& start) { (void)start; }
    // True from the start of a load until its response has come and its document begins: a
    // script added meanwhile reaches that document, and reloading would request it again.
    virtual bool isAwaitingResponse() const = 0;

    // Adds a script to every later document of the view (and of views related to it).
    virtual void addUserScript(const UserScript& script) = 0;
    // Removes the earliest added script equal to `script`; later documents no longer run it.
    virtual void removeUserScript(const UserScript& script) = 0;

    // Evaluates `script` in the main frame's page world; `completion`, if given, runs on the main
    // thread when the evaluation has finished, whatever its outcome.
    virtual void evaluateJavaScript(const std::string& script, std::function<void()> completion) = 0;
    // Calls the page world's `window[function]` in `document` once per argument list, in order,
    // with the texts as string arguments: no script is compiled and no result comes back. Does
    // nothing when the frame shows another document by then, is gone, or belongs to another view.
    virtual void callFunction(const std::string& function, std::vector<std::vector<std::string>> calls,
                              const FrameInfo& document) = 0;
    virtual Rect frame() const = 0;
};

enum class WebsiteDataType { DiskCache, MemoryCache, FetchCache };

class WebsiteDataStore {
public:
    virtual ~WebsiteDataStore() = default;
    // Removes the given kinds of data modified since `since`; `completion` runs once, on the
    // main thread, afterwards.
    virtual void removeData(const std::vector<WebsiteDataType>& types,
                            std::chrono::system_clock::time_point since,
                            std::function<void()> completion) = 0;
};

class WebEngine {
public:
    virtual ~WebEngine() = default;
    virtual std::shared_ptr<WebViewConfiguration> makeConfiguration() = 0;
    virtual std::shared_ptr<WebView> createWebView(const Rect& frame,
                                                   std::shared_ptr<WebViewConfiguration> configuration) = 0;
    virtual WebsiteDataStore& defaultDataStore() = 0;
};

} // namespace vantel::platform
