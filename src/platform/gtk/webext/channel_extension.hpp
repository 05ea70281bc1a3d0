#pragma once

#include "platform/gtk/glib_ptr.hpp"

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantel::gtk::webext {

// The sender's origin as self.origin serialises it; all empty for "null" (opaque origins).
struct ParsedOrigin {
    std::string protocol;
    std::string host;
    int port = 0;
};
ParsedOrigin parseOrigin(const std::string& serialised);

// The extension's state in one web process: it gives every document of every frame the
// configured message channels, tags each post with the frame's id and origin, and evaluates
// scripts the UI process addresses to a frame.
class ChannelExtension {
public:
    ChannelExtension(WebKitWebExtension* extension, std::vector<std::string> channels);
    ChannelExtension(const ChannelExtension&) = delete;
    ChannelExtension& operator=(const ChannelExtension&) = delete;

private:
    // One frame seen by window-object-cleared. The frame is held weakly: WebKit owns it.
    struct FrameRecord {
        FrameRecord();
        ~FrameRecord();
        FrameRecord(const FrameRecord&) = delete;
        FrameRecord& operator=(const FrameRecord&) = delete;
        GWeakRef frame;
        guint64 pageId = 0;
        // The current document has set document.domain.
        bool domainSet = false;
    };
    // Ties a native function to the frame whose document it was made for.
    struct Binding {
        ChannelExtension* owner;
        guint64 frameId;
    };

    static void onPageCreated(WebKitWebExtension* extension, WebKitWebPage* page, gpointer self);
    static void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                      gpointer self);
    static gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer self);
    static void onPost(const char* channel, JSCValue* value, gpointer binding);
    static void onMarkDomainSet(gpointer binding);
    static void onUserInput(gpointer binding);

    void installChannels(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame);
    // Watches the user's input in the frame's new document from the extension's own world.
    void watchUserInput(WebKitFrame* frame, guint64 frameId);
    void reportUserInput(const Binding& binding);
    void post(const Binding& binding, const char* channel, JSCValue* value);
    void markDomainSet(const Binding& binding);
    void answer(WebKitWebPage* page, WebKitUserMessage* message);
    // The live frame recorded under `frameId`, with a reference, when its current document is
    // the one running `context`'s code; null otherwise.
    GObjectPtr<WebKitFrame> currentFrame(guint64 frameId, JSCContext* context);
    void forgetGoneFrames();

    WebKitWebExtension* extension_;
    std::vector<std::string> channels_;
    GObjectPtr<WebKitScriptWorld> originWorld_;
    std::unordered_map<guint64, std::unique_ptr<FrameRecord>> frames_;
};

} // namespace vantel::gtk::webext
