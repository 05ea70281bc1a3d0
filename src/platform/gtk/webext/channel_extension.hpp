#pragma once

#include "base/thread_affinity.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"
#include "platform/gtk/webext/frames.hpp"
#include "platform/gtk/webext/messages.hpp"
#include "platform/gtk/webext/script_support.hpp"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>
#include <webkit2/webkit-web-extension.h>

namespace vantel::gtk::webext {

// The sender's origin as self.origin serialises it; all empty for "null" (opaque origins).
struct ParsedOrigin {
    std::string protocol;
    std::string host;
    int port = 0;
};
ParsedOrigin parseOrigin(const std::string& serialised);

// The extension's state in one web process: it gives every document of every frame the
// configured message channels and an id of its own, tags each post with the frame's id, the
// document's id and its origin, tells the UI process when documents end, and calls functions
// of the document the UI process addresses. Lives on the web process's main thread, where
// WebKit calls every signal it connects to.
class ChannelExtension {
public:
    ChannelExtension(WebKitWebExtension* extension, messages::InitData data);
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
        // The script context of the frame's document; a frame's first (about:blank) document
        // hands it on to a same-origin document that replaces it, which then goes on as the
        // same document, with the channels already in place. Held, so that it is never taken
        // for a new context made at the same address.
        GObjectPtr<JSCContext> context;
        // The document's origin, read on its first post.
        std::optional<ParsedOrigin> origin;
        guint64 pageId = 0;
        // The document the frame shows now; 0 once it has ended (it set document.domain, or the
        // frame is being destroyed).
        guint64 documentId = 0;
        // The frame's destruction is watched.
        bool watched = false;
        bool main = false;
    };
    // Ties a native function to the document it was made for.
    struct Binding {
        ChannelExtension* owner;
        guint64 frameId;
        guint64 documentId;
    };
    // The member names the relay's requests are read by, made once.
    struct RequestNames {
        ScriptString op{"op"};
        ScriptString id{"id"};
        ScriptString data{"data"};
        ScriptString length{"length"};
    };
    // Requests of the relay's form read from a posted value; owns their data until encoded.
    struct RequestList {
        RequestList() = default;
        RequestList(const RequestList&) = delete;
        RequestList& operator=(const RequestList&) = delete;
        ~RequestList();
        bool read(JSContextRef context, JSValueRef value, const RequestNames& names);
        bool readOne(JSContextRef context, JSValueRef value, const RequestNames& names);
        std::vector<messages::Request> items;
        bool list = false;
        bool fits = false;
    };
    struct FrameWatch {
        ChannelExtension* owner;
        guint64 frameId;
    };
    // Relay requests posted before the page's socket (or the answer that it has none) came.
    struct Waiting {
        Waiting(messages::Sender from, bool isList, std::vector<messages::Request> items);
        Waiting(Waiting&& other) noexcept;
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting();
        messages::Sender sender;
        bool list = false;
        std::vector<messages::Request> requests;
    };
    // An answer of the relay thread on its way to the page; its data read into memory of the
    // engine's own (a Uint8Array of the opening document) when the frame was placed.
    struct Answer {
        frames::Frame frame;
        HeldValue bytes;
        // The end of a connection, told by the extension itself.
        static Answer end(guint64 document, std::uint64_t connection, const std::string& id) {
            Answer ended;
            ended.frame.kind = frames::Kind::Ended;
            ended.frame.document = document;
            ended.frame.connection = connection;
            ended.frame.id = id;
            return ended;
        }
    };
    // A connection the page opened on its socket, by the number its frames carry.
    struct Relayed {
        guint64 document = 0;
        std::string id;
    };
    // A page's path for relay requests: its socket to the UI process's relay thread, asked for
    // when the page is made, or messages where it has none. Freed when the page goes.
    struct PageRelay {
        enum class State { Asking, Socket, Messages };
        PageRelay();
        ~PageRelay();
        PageRelay(const PageRelay&) = delete;
        PageRelay& operator=(const PageRelay&) = delete;
        ChannelExtension* owner = nullptr;
        guint64 pageId = 0;
        State state = State::Asking;
        int fd = -1;
        guint readable = 0;
        guint writable = 0;
        frames::Reader reader;
        // The array the reader is filling with the data of its frame, when that frame is placed.
        HeldValue placing;
        frames::Outbox outbox;
        // While answers are delivered, what the page's handlers send waits for the delivery's
        // end and goes in one write (unless it grows large): a page that answers each message
        // costs no write per message.
        bool delivering = false;
        bool flushOwed = false;
        std::vector<Waiting> waiting;
        // The page's connections not yet ended, by number, and the number each id names now.
        std::map<std::uint64_t, Relayed> open;
        std::map<std::pair<guint64, std::string>, std::uint64_t> current;
        std::uint64_t nextConnection = 1;
        void stop();
        // Forgets the connection `number`.
        void forget(std::uint64_t number);
    };
    // What a callback about a page carries: the page may be gone by the time it runs.
    struct PageRef {
        ChannelExtension* owner;
        guint64 pageId;
    };

    static void onPageCreated(WebKitWebExtension* extension, WebKitWebPage* page, gpointer self);
    static void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                      gpointer self);
    static gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer self);
    // The document's post(name, value) and markDomainSet(), as functions of the C interface
    // whose private data is their Binding.
    static JSValueRef onPost(JSContextRef context, JSObjectRef function, JSObjectRef self, std::size_t count,
                             const JSValueRef arguments[], JSValueRef* exception);
    static JSValueRef onMarkDomainSet(JSContextRef context, JSObjectRef function, JSObjectRef self,
                                      std::size_t count, const JSValueRef arguments[], JSValueRef* exception);
    static void onBindingFinalized(JSObjectRef function);
    static void onLinkActivation(const char* address, gpointer binding);
    static void onFrameDestroyed(gpointer watch, GObject* frame);
    static void onRelaySocket(GObject* page, GAsyncResult* result, gpointer ref);
    static void onPageGone(gpointer page, GObject* object);
    static gboolean onRelayReadable(gint fd, GIOCondition condition, gpointer relay);
    static gboolean onRelayWritable(gint fd, GIOCondition condition, gpointer relay);

    void installChannels(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame);
    // Watches the user's clicks on links in the frame's new document from the extension's own world.
    void watchUserInput(WebKitFrame* frame, guint64 frameId);
    void reportLinkActivation(const Binding& binding, const char* address);
    // Tells the UI process when the page comes to show, or stops showing, sub-frame documents.
    void updateScriptFrames(guint64 pageId);
    // Answers whether the page's main document has child frames now.
    void answerChildFrames(WebKitWebPage* page, WebKitUserMessage* message);
    void post(const Binding& binding, JSContextRef context, const std::string& channel, JSValueRef value,
              JSValueRef* exception);
    void markDomainSet(const Binding& binding, JSContextRef context);
    void answer(WebKitWebPage* page, WebKitUserMessage* message);
    void call(WebKitWebPage* page, GVariant* parameters);
    // The live frame recorded under the binding's frame id, with a reference, when its current
    // document is the binding's and the one running `context`'s code; null otherwise.
    GObjectPtr<WebKitFrame> currentFrame(const Binding& binding, JSContextRef context);
    // Tells the UI process that the document `record` shows has ended; then it has none. Its
    // relayed connections end with it: a document that still runs (it set document.domain) is
    // told "close" for each.
    enum class StillRunning { No, Yes };
    void endDocument(guint64 frameId, FrameRecord& record, StillRunning running = StillRunning::No);
    void forgetGoneFrames();
    // Relay requests of the page's relay channel: over its socket, or as a message.
    void relay(PageRelay& relay, Waiting&& posted);
    void sendAsMessage(Waiting&& posted);
    void relaySocketCame(PageRelay& relay, WebKitUserMessage* answer);
    void flushRelay(PageRelay& relay);
    // Reads what the relay thread sent and delivers it; false when the socket has ended.
    bool readRelay(PageRelay& relay);
    // The memory a message's data is read into: a new Uint8Array of the document that opened
    // its connection (texts from `largeText` bytes, binary of any size), or none.
    std::span<char> placeAnswer(PageRelay& relay, const frames::Frame& head, std::size_t size);
    // The live frame showing `document` of the page, if any.
    GObjectPtr<WebKitFrame> documentFrame(guint64 pageId, guint64 document, FrameRecord** record = nullptr);
    // Delivers answers into the documents that opened their connections, while their frames
    // show them; answers of connections the page no longer has are dropped.
    void deliverRelay(PageRelay& relay, std::vector<Answer>& answers);

    // The socket is gone: every connection of the page ends, and its document hears "close".
    void hangUpRelay(PageRelay& relay);

    ThreadAffinity mainThread_;
    WebKitWebExtension* extension_;
    std::vector<std::string> channels_;
    std::string relayChannel_;
    std::string relayFunction_;
    ScriptString relayFunctionName_;
    // The channel script, made once for every document that installs it.
    ScriptString channelsSource_;
    ScriptString channelsUri_;
    RequestNames requestNames_;
    // The classes of the documents' post and markDomainSet functions.
    JSClassRef postClass_ = nullptr;
    JSClassRef markClass_ = nullptr;
    std::unordered_map<guint64, std::unique_ptr<PageRelay>> relays_;
    GObjectPtr<WebKitScriptWorld> originWorld_;
    std::unordered_map<guint64, std::unique_ptr<FrameRecord>> frames_;
    // What each page was last told of its sub-frame documents.
    std::unordered_map<guint64, bool> scriptFrames_;
    // Document ids: a random prefix per web process, so that a new process for the same page
    // never repeats an id of the one before, then a counter.
    guint64 nextDocument_;
};

} // namespace vantel::gtk::webext
