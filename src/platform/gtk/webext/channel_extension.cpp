/*
 * Runs in the web process and joins the scripts of its pages to the view in the UI process.
 * Whenever a frame's window object is cleared, it installs the channel script there and numbers
 * the document; the functions given to the page carry that number, and a post is refused once the
 * frame's record holds another. Posts leave as typed requests or as JSON, through the page's relay
 * or as messages to the view, while calls from the view run in the document they name. The table
 * of frames is shared by all these paths, and setting a record's number to zero ends its document
 * for them.
 */
#include "platform/gtk/webext/channel_extension.hpp"

#include "platform/gtk/webext/messages.hpp"
#include "platform/gtk/webext/script_support.hpp"
#include "platform/gtk/webext/utf16.hpp"
#include "webext/channels_js.hpp"
#include "webext/user_input_js.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vantel::gtk::webext {

namespace {

// A full (not floating) GVariant reference, as g_variant_get and the iterators give them.
using VariantRef = std::unique_ptr<GVariant, void (*)(GVariant*)>;
// Takes over the caller's reference without adding one, so the variant must not be released by
// hand afterwards.
VariantRef owned(GVariant* variant) {
    return VariantRef(variant, g_variant_unref);
}

void reply(WebKitUserMessage* message, const messages::Reply& answer) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(messages::replyName, messages::encode(answer)));
}

// The UTF-8 of a string value, in a buffer of its own, every lone surrogate as U+FFFD; null when
// it is no string. Encoded here from the string's own units: several times faster than the
// engine's encoders, for the relay's large texts.
GBytes* stringBytes(JSContextRef context, JSValueRef value) {
    // Tested before the copy because JSValueToStringCopy() converts other values too, which for an
    // object can run the page's own code.
    if (!JSValueIsString(context, value)) {
        return nullptr;
    }
    const ScriptString string = ScriptString::adopt(JSValueToStringCopy(context, value, nullptr));
    if (!string) {
        return nullptr;
    }
    // The units are borrowed from the string, which has to stay alive until the encoding below is
    // done.
    const std::span<const std::uint16_t> units(JSStringGetCharactersPtr(string.get()),
                                               JSStringGetLength(string.get()));
    const std::size_t size = utf16::utf8Size(units);
    // g_malloc(0) returns null, so the extra byte gives even an empty text a buffer. It is not
    // counted in the bytes returned: the single unit of "é" needs 2 bytes, gets a buffer of 3 and
    // yields a length of 2.
    auto* buffer = static_cast<char*>(g_malloc(size + 1));
    utf16::encodeUtf8(units, buffer);
    return g_bytes_new_take(buffer, size);
}

// The member `name` of `object`; undefined when reading it throws.
JSValueRef member(JSContextRef context, JSObjectRef object, JSStringRef name) {
    // Reading a member can run a getter of the page, which may throw. The exception is dropped
    // here, and the undefined returned then fails the callers' tests of type, as a missing member
    // does.
    JSValueRef exception = nullptr;
    const JSValueRef value = JSObjectGetProperty(context, object, name, &exception);
    return exception == nullptr ? value : JSValueMakeUndefined(context);
}

// A short text member without U+0000, as a GVariant "s" needs it; none when it is missing or
// not a text.
std::optional<std::string> plainText(JSContextRef context, JSObjectRef object, JSStringRef name) {
    const JSValueRef value = member(context, object, name);
    // Nothing is converted: an id given as the number 7 counts as missing, not as "7".
    if (!JSValueIsString(context, value)) {
        return std::nullopt;
    }
    std::string text = utf8Of(ScriptString::adopt(JSValueToStringCopy(context, value, nullptr)).get());
    // The caller then refuses the whole request, and the post travels as JSON, which writes the
    // character as an escape.
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

// The bytes of an array the page's relay posts (its copy of binary data as an ArrayBuffer, a
// large text's UTF-8 as a Uint8Array), held by reference rather than copied: getting the data
// pins the array's buffer, which can then be neither moved nor detached while it is held.
// Null when `value` is not of that form.
GBytes* heldBytes(JSContextRef context, JSValueRef value, bool typedArray) {
    JSValueRef exception = nullptr;
    const JSTypedArrayType type = JSValueGetTypedArrayType(context, value, &exception);
    // Exactly one form is accepted per call: a Uint8Array when typedArray is set, an ArrayBuffer
    // otherwise. Views of other element types and plain objects give null.
    if (exception != nullptr ||
        type != (typedArray ? kJSTypedArrayTypeUint8Array : kJSTypedArrayTypeArrayBuffer)) {
        return nullptr;
    }
    const JSObjectRef object = JSValueToObject(context, value, &exception);
    if (exception != nullptr || object == nullptr) {
        return nullptr;
    }
    char* data = nullptr;
    std::size_t size = 0;
    if (typedArray) {
        data = static_cast<char*>(JSObjectGetTypedArrayBytesPtr(context, object, &exception));
        size = JSObjectGetTypedArrayByteLength(context, object, &exception);
        // A null pointer is left without an offset and ends as empty bytes below. For a Uint8Array
        // over bytes 16 to 19 of a larger buffer the offset is 16 and the size 4.
        if (data != nullptr) {
            // The pointer is to the start of the array's buffer.
            data += JSObjectGetTypedArrayByteOffset(context, object, &exception);
        }
    } else {
        data = static_cast<char*>(JSObjectGetArrayBufferBytesPtr(context, object, &exception));
        size = JSObjectGetArrayBufferByteLength(context, object, &exception);
    }
    if (exception != nullptr) {
        return nullptr;
    }
    // Empty data gives empty bytes rather than null, since null tells the caller that the value
    // has the wrong form.
    if (data == nullptr || size == 0) {
        return g_bytes_new(nullptr, 0);
    }
    // The bytes point into the page's array without a copy. The HeldValue goes with the last
    // reference to them, so whoever keeps the bytes keeps the array's memory too.
    return g_bytes_new_with_free_func(
        data, size, +[](gpointer held) { delete static_cast<HeldValue*>(held); },
        new HeldValue(context, object));
}

// The data of a request: the text of an open, a send or a close as UTF-8 (made from the text, or
// a send's bytes as the relay encoded them), the bytes of a binary send; null when it has none
// of its form.
GBytes* requestData(JSContextRef context, JSValueRef data, const std::string& op) {
    // A binary request takes nothing but an ArrayBuffer; a text under this op gives null.
    if (op == "binary") {
        return heldBytes(context, data, false);
    }
    if (JSValueIsString(context, data)) {
        return stringBytes(context, data);
    }
    // Encoded bytes stand for text in a send alone. An open or a close whose data is no string
    // gives null, which makes the request unfit for the typed form.
    return op == "send" ? heldBytes(context, data, true) : nullptr;
}

} // namespace

// The relay's requests read from a posted value: one object {op, id} with an optional "data",
// all texts and nothing else, or a list of such objects. Anything else is not of this form and
// goes as JSON.
bool ChannelExtension::RequestList::read(JSContextRef context, JSValueRef value, const RequestNames& names) {
    // Elements are collected in items as they are read. When one does not fit, those before it
    // stay there until the destructor releases them, but fits remains false and the caller takes
    // the JSON way for the whole value.
    if (JSValueIsArray(context, value)) {
        const JSObjectRef array = JSValueToObject(context, value, nullptr);
        JSValueRef exception = nullptr;
        const double count = JSValueToNumber(context, member(context, array, names.length.get()), &exception);
        // Written as a negation so that NaN is refused as well. An empty list is refused too and
        // goes as JSON; the upper bound keeps the conversion to unsigned below within range.
        if (exception != nullptr || !(count >= 1) || count > 1e9) {
            return false;
        }
        for (unsigned i = 0; i < static_cast<unsigned>(count); ++i) {
            const JSValueRef element = JSObjectGetPropertyAtIndex(context, array, i, &exception);
            if (exception != nullptr || !readOne(context, element, names)) {
                return false;
            }
        }
        list = true;
    } else if (!readOne(context, value, names)) {
        return false;
    }
    // Set last, when each element has been read: it alone tells post() that items may be used.
    fits = true;
    return true;
}

// Reads one request and appends it to items. The member names are checked first, so an object with
// a foreign member is refused before the value of any member is read.
bool ChannelExtension::RequestList::readOne(JSContextRef context, JSValueRef value,
                                            const RequestNames& names) {
    // Arrays, and the functions refused below, are objects to JavaScriptCore as well, so they have
    // to be excluded separately.
    if (!JSValueIsObject(context, value) || JSValueIsArray(context, value)) {
        return false;
    }
    const JSObjectRef object = JSValueToObject(context, value, nullptr);
    if (object == nullptr || JSObjectIsFunction(context, object)) {
        return false;
    }
    bool hasData = false;
    bool others = false;
    JSPropertyNameArrayRef members = JSObjectCopyPropertyNames(context, object);
    const std::size_t count = JSPropertyNameArrayGetCount(members);
    // A foreign name ends the loop instead of returning at once, because the copied list of names
    // still has to be released.
    for (std::size_t i = 0; i < count && !others; ++i) {
        const JSStringRef name = JSPropertyNameArrayGetNameAtIndex(members, i);
        if (JSStringIsEqual(name, names.data.get())) {
            hasData = true;
        } else if (!JSStringIsEqual(name, names.op.get()) && !JSStringIsEqual(name, names.id.get())) {
            others = true;
        }
    }
    JSPropertyNameArrayRelease(members);
    if (others) {
        return false;
    }
    auto op = plainText(context, object, names.op.get());
    auto id = plainText(context, object, names.id.get());
    // The op decides which form the data may have, so data is read only once the op is known to be
    // a text.
    GBytes* data =
        hasData && op ? requestData(context, member(context, object, names.data.get()), *op) : nullptr;
    // A data member that is there but has the wrong form refuses the request instead of losing the
    // data. {op: "send", id: "3", data: 5} gives null data here, so it goes as JSON with its
    // number intact.
    if (!op || !id || (hasData && data == nullptr)) {
        // Not yet in items, so the destructor would not release this reference.
        if (data != nullptr) {
            g_bytes_unref(data);
        }
        return false;
    }
    // The item takes over the reference to the data; a request without data keeps null.
    items.push_back({std::move(*op), std::move(*id), data});
    return true;
}

// Releases the data of the items still in the list. Items that post() has moved out are no longer
// here, so their references are left to whoever received them.
ChannelExtension::RequestList::~RequestList() {
    for (const messages::Request& request : items) {
        if (request.data != nullptr) {
            g_bytes_unref(request.data);
        }
    }
}

ParsedOrigin parseOrigin(const std::string& serialised) {
    ParsedOrigin origin;
    const auto separator = serialised.find("://");
    if (serialised == "null" || separator == std::string::npos || separator == 0) {
        return origin;
    }
    origin.protocol = serialised.substr(0, separator);
    std::string authority = serialised.substr(separator + 3);
    std::string portText;
    // Handled before the search for a colon, since an IPv6 address has colons of its own inside
    // the brackets. In "[::1]:8080" the port starts behind the bracket's colon.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return ParsedOrigin{};
        }
        // Brackets stay, as in the application's own addresses.
        origin.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            portText = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        // The text behind the last colon is the port. When nothing follows it, the port keeps its
        // default, as if no colon were there.
        origin.host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    } else {
        origin.host = authority;
    }
    if (!portText.empty()) {
        char* end = nullptr;
        const long port = std::strtol(portText.c_str(), &end, 10);
        // The whole text must be a number from 1 to 65535. "80a" stops at the letter, and a number
        // too large for long comes back as the largest long; both discard the protocol and host
        // already read.
        if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) {
            return ParsedOrigin{};
        }
        origin.port = static_cast<int>(port);
    }
    return origin;
}

// GLib remembers the address of a GWeakRef that is set, so a record must not move in memory. The
// table therefore holds records by pointer.
ChannelExtension::FrameRecord::FrameRecord() {
    g_weak_ref_init(&frame, nullptr);
}

// Takes the address back from GLib; without this the frame's end would write into memory already
// freed.
ChannelExtension::FrameRecord::~FrameRecord() {
    g_weak_ref_clear(&frame);
}

// Document numbers start from a random upper half with 1 below it: a random 5 gives 5 * 2^32 + 1 =
// 21474836481 first. Another process will thus hardly use the same numbers, and zero stays free to
// mean "no document".
ChannelExtension::ChannelExtension(WebKitWebExtension* extension, messages::InitData data)
    : extension_(extension), channels_(std::move(data.channels)), relayChannel_(std::move(data.relayChannel)),
      relayFunction_(std::move(data.relayFunction)), relayFunctionName_(relayFunction_.c_str()),
      channelsSource_(std::string(embedded::channelsJs).c_str()), channelsUri_("vantel-channels.js"),
      originWorld_(GObjectPtr<WebKitScriptWorld>::adopt(webkit_script_world_new_with_name("vantel-origin"))),
      nextDocument_((static_cast<guint64>(g_random_int()) << 32) | 1) {
    // Callable objects whose private data is their Binding, freed with them.
    const auto bindingClass = [](const char* name, JSObjectCallAsFunctionCallback callback) {
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = name;
        definition.callAsFunction = callback;
        // JavaScriptCore calls this when it collects the function object, which is where the
        // Binding handed to JSObjectMake() is deleted.
        definition.finalize = &ChannelExtension::onBindingFinalized;
        return JSClassCreate(&definition);
    };
    postClass_ = bindingClass("post", &ChannelExtension::onPost);
    markClass_ = bindingClass("markDomainSet", &ChannelExtension::onMarkDomainSet);
    // Both signals carry this object as a plain pointer, so it has to live for as long as they can
    // be emitted.
    g_signal_connect(extension, "page-created", toGCallback(&ChannelExtension::onPageCreated), this);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     toGCallback(&ChannelExtension::onWindowObjectCleared), this);
}

void ChannelExtension::onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer self) {
    // Connected for every page, with or without a relay: calls and the question about child frames
    // come this way too.
    g_signal_connect(page, "user-message-received", toGCallback(&ChannelExtension::onUserMessage), self);
    auto* owner = static_cast<ChannelExtension*>(self);
    // Without a relay channel or function no entry is made in relays_, and post() sends the
    // requests as messages to the view.
    if (owner->relayChannel_.empty() || owner->relayFunction_.empty()) {
        return;
    }
    try {
        // Asked for before the page's first document runs: relay requests wait for the answer.
        const guint64 pageId = webkit_web_page_get_id(page);
        // The entry exists before the answer does, so that post() finds it and hands requests to
        // relay() from the page's first document on.
        auto& relay = owner->relays_[pageId];
        relay = std::make_unique<PageRelay>();
        relay->owner = owner;
        relay->pageId = pageId;
        // The callback keeps the plain address of the PageRelay. The reader is part of that same
        // object, and the table holds it by pointer, so the address stays valid for as long as the
        // reader does.
        relay->reader.place([owner, page = relay.get()](const frames::Frame& head, std::size_t size) {
            return owner->placeAnswer(*page, head, size);
        });
        // The notice of the page's end and the reply below each get a PageRef of their own, which
        // names the page by its id instead of pointing to it.
        g_object_weak_ref(G_OBJECT(page), &ChannelExtension::onPageGone, new PageRef{owner, pageId});
        webkit_web_page_send_message_to_view(
            page,
            webkit_user_message_new(messages::relaySocketName,
                                    messages::encode(messages::RelaySocket{pageId, false})),
            nullptr, &ChannelExtension::onRelaySocket, new PageRef{owner, pageId});
    } catch (const std::exception& error) {
        logLine(std::string("web extension: no relay socket asked for: ") + error.what());
    }
}

void ChannelExtension::onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                             WebKitFrame* frame, gpointer self) {
    // GLib calls this through C code, which a C++ exception must not cross. It ends here and in
    // the other callbacks, as a log line.
    try {
        static_cast<ChannelExtension*>(self)->installChannels(world, page, frame);
    } catch (const std::exception& error) {
        logLine(std::string("web extension: channels not installed: ") + error.what());
    }
}

gboolean ChannelExtension::onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer self) {
    try {
        static_cast<ChannelExtension*>(self)->answer(page, message);
    } catch (const std::exception& error) {
        logLine(std::string("web extension: message not handled: ") + error.what());
        // The failure is sent back as well, so that a sender waiting for an answer does not wait
        // in vain.
        reply(message, {false, error.what()});
    }
    return TRUE;
}

JSValueRef ChannelExtension::onPost(JSContextRef context, JSObjectRef function, JSObjectRef,
                                    std::size_t count, const JSValueRef arguments[], JSValueRef* exception) {
    try {
        const auto* bound = static_cast<const Binding*>(JSObjectGetPrivate(function));
        // A call without a text as channel name does nothing and returns undefined. A missing
        // second argument counts as undefined, which post() sends as JSON null.
        if (bound != nullptr && count >= 1 && JSValueIsString(context, arguments[0])) {
            bound->owner->post(*bound, context, textOf(context, arguments[0]),
                               count >= 2 ? arguments[1] : JSValueMakeUndefined(context), exception);
        }
    } catch (const std::exception& error) {
        logLine(std::string("web extension: message not sent: ") + error.what());
    }
    return JSValueMakeUndefined(context);
}

JSValueRef ChannelExtension::onMarkDomainSet(JSContextRef context, JSObjectRef function, JSObjectRef,
                                             std::size_t, const JSValueRef[], JSValueRef*) {
    try {
        if (const auto* bound = static_cast<const Binding*>(JSObjectGetPrivate(function))) {
            bound->owner->markDomainSet(*bound, context);
        }
    } catch (const std::exception& error) {
        // Nothing to recover: the record stays as it was.
        logLine(std::string("web extension: document.domain not recorded: ") + error.what());
    }
    return JSValueMakeUndefined(context);
}

// Runs while the engine collects garbage, so it does no more than free the Binding. Each function
// object has one to itself, hence nothing is deleted twice.
void ChannelExtension::onBindingFinalized(JSObjectRef function) {
    delete static_cast<Binding*>(JSObjectGetPrivate(function));
}

void ChannelExtension::onLinkActivation(const char* address, gpointer binding) {
    try {
        const auto* bound = static_cast<const Binding*>(binding);
        bound->owner->reportLinkActivation(*bound, address);
    } catch (const std::exception& error) {
        // A lost report only makes the link's navigation count as one nobody explained.
        logLine(std::string("web extension: link activation not reported: ") + error.what());
    }
}

void ChannelExtension::onFrameDestroyed(gpointer watch, GObject*) {
    // Owns the watch from the first line on, so it is freed on every way out, also when reporting
    // throws.
    const std::unique_ptr<FrameWatch> watched(static_cast<FrameWatch*>(watch));
    try {
        const auto found = watched->owner->frames_.find(watched->frameId);
        if (found != watched->owner->frames_.end()) {
            // The record itself goes later: its weak reference is not to be touched from here.
            found->second->watched = false;
            watched->owner->endDocument(watched->frameId, *found->second);
        }
    } catch (const std::exception& error) {
        logLine(std::string("web extension: frame end not reported: ") + error.what());
    }
}

void ChannelExtension::installChannels(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame) {
    mainThread_.check();
    // Done before a reference into the table is taken, and so that a frame does not inherit the
    // record of one that is gone.
    forgetGoneFrames();
    const guint64 frameId = webkit_frame_get_id(frame);
    auto& record = frames_[frameId];
    if (!record) {
        record = std::make_unique<FrameRecord>();
    }
    record->pageId = webkit_web_page_get_id(page);
    record->main = webkit_frame_is_main_frame(frame) != FALSE;
    const auto context =
        GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    // The same context with a number still set means the signal came again for a document already
    // known. It keeps its number, and the functions it was given earlier stay valid.
    if (record->context.get() != context.get() || record->documentId == 0) {
        // The frame's previous document is gone: a reload or a navigation replaced it.
        endDocument(frameId, *record);
        // Given after endDocument(), which still needs the old number for its report. The cached
        // origin belongs to the old document and is read anew at the first post.
        record->documentId = nextDocument_++;
        record->context = context;
        record->origin.reset();
    }
    const guint64 documentId = record->documentId;
    g_weak_ref_set(&record->frame, frame);
    // When the page's only sub-frame is reloaded, endDocument() has just told the view that no
    // sub-frame runs scripts. With the new number set, this call tells it that one does again.
    updateScriptFrames(record->pageId);
    // A frame outlives its documents, so it is watched once per record; a second weak reference
    // would report its end twice.
    if (!record->watched) {
        g_object_weak_ref(G_OBJECT(frame), &ChannelExtension::onFrameDestroyed,
                          new FrameWatch{this, frameId});
        record->watched = true;
    }

    // Installed through the C interface, whose functions carry their binding as private data.
    const JSGlobalContextRef script = pageContext(frame);
    JSValueRef thrown = nullptr;
    const JSValueRef made =
        JSEvaluateScript(script, channelsSource_.get(), nullptr, channelsUri_.get(), 1, &thrown);
    // The script's value must be a function that installs the channels. If it throws or yields
    // anything else, the exception is logged and the page gets no channel functions.
    const JSObjectRef install =
        thrown == nullptr && JSValueIsObject(script, made) ? JSValueToObject(script, made, nullptr) : nullptr;
    if (install == nullptr || !JSObjectIsFunction(script, install)) {
        logException(script, thrown, "channel script");
        return;
    }
    // Each name is in the array as soon as it is made: nothing made here waits unreferenced.
    const JSObjectRef names = JSObjectMakeArray(script, 0, nullptr, nullptr);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const ScriptString name(channels_[i].c_str());
        JSObjectSetPropertyAtIndex(script, names, static_cast<unsigned>(i),
                                   JSValueMakeString(script, name.get()), nullptr);
    }
    // The two functions get separate Bindings because each deletes its own when collected. Both
    // carry the local copy of the document's number, which stays the same when the record moves on
    // to the next document.
    const JSValueRef arguments[] = {names,
                                    JSObjectMake(script, postClass_, new Binding{this, frameId, documentId}),
                                    JSObjectMake(script, markClass_, new Binding{this, frameId, documentId})};
    JSObjectCallAsFunction(script, install, nullptr, 3, arguments, &thrown);
    logException(script, thrown, "channel script");

    watchUserInput(frame, frameId);
}

// Installs the script that reports link clicks. It is evaluated in the extension's own script
// world, so its variables and the report function are not among the page's globals.
void ChannelExtension::watchUserInput(WebKitFrame* frame, guint64 frameId) {
    const auto context = GObjectPtr<JSCContext>::adopt(
        webkit_frame_get_js_context_for_script_world(frame, originWorld_.get()));
    const auto install = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate_with_source_uri(
        context.get(), embedded::userInputJs.data(), static_cast<gssize>(embedded::userInputJs.size()),
        "vantel-user-input.js", 1));
    if (!install || !jsc_value_is_function(install.get())) {
        clearException(context.get(), "user input script");
        return;
    }
    auto freeBinding = +[](gpointer data) { delete static_cast<Binding*>(data); };
    // The Binding's document number is 0 because a click is reported for the frame, and
    // reportLinkActivation() looks at the frame id alone. freeBinding deletes it together with the
    // function.
    const auto report = GObjectPtr<JSCValue>::adopt(
        jsc_value_new_function(context.get(), "report", toGCallback(&ChannelExtension::onLinkActivation),
                               new Binding{this, frameId, 0}, freeBinding, G_TYPE_NONE, 1, G_TYPE_STRING));
    const auto result = GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(install.get(), JSC_TYPE_VALUE, report.get(), G_TYPE_NONE));
    clearException(context.get(), "user input script");
}

// Tells the view which address was clicked and whether in the main frame. The view keeps it to
// explain a later navigation to the same address.
void ChannelExtension::reportLinkActivation(const Binding& binding, const char* address) {
    const auto found = frames_.find(binding.frameId);
    if (found == frames_.end() || address == nullptr) {
        return;
    }
    // The weak reference yields a strong one, which is adopted here: the frame cannot go away
    // before the message is built, and a frame already gone gives null.
    const auto frame =
        GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&found->second->frame)));
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, found->second->pageId);
    if (!frame || page == nullptr) {
        return;
    }
    const messages::LinkActivation activation{found->second->pageId,
                                              webkit_frame_is_main_frame(frame.get()) != FALSE, address};
    // Sent without a callback: the view does not reply to this report.
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(messages::linkActivationName, messages::encode(activation)), nullptr,
        nullptr, nullptr);
}

// Answers the question the view asks while it holds a navigation back: "no child frames" makes the
// navigation the main frame's, anything else leaves its frame unknown.
void ChannelExtension::answerChildFrames(WebKitWebPage* page, WebKitUserMessage* message) {
    // Read in the extension's own world, whose window page scripts cannot change.
    bool present = false;
    // The page's main frame from the table kept at window-object-cleared: the engine's own
    // accessor for it is deprecated.
    GObjectPtr<WebKitFrame> mainFrame;
    const guint64 pageId = webkit_web_page_get_id(page);
    for (const auto& [frameId, record] : frames_) {
        if (record->main && record->pageId == pageId) {
            mainFrame =
                GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&record->frame)));
            break;
        }
    }
    if (WebKitFrame* main = mainFrame.get(); main != nullptr) {
        const auto context = GObjectPtr<JSCContext>::adopt(
            webkit_frame_get_js_context_for_script_world(main, originWorld_.get()));
        // window.length counts the window's direct child frames: a page with two iframes gives 2,
        // so present becomes true.
        const auto count =
            GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), "window.length", -1));
        present = count && jsc_value_is_number(count.get()) && jsc_value_to_int32(count.get()) > 0;
        clearException(context.get(), "child frame count");
    }
    // Reached on every path, since the view holds the navigation until this reply comes or its
    // timer runs out.
    webkit_user_message_send_reply(
        message,
        webkit_user_message_new(messages::childFramesName,
                                g_variant_new(messages::childFramesType, static_cast<gboolean>(present))));
}

// A function kept from a document the frame no longer shows runs in that old document's
// context: it is refused, or a parent could navigate a child elsewhere and post as the new origin.
GObjectPtr<WebKitFrame> ChannelExtension::currentFrame(const Binding& binding, JSContextRef context) {
    const auto found = frames_.find(binding.frameId);
    // When document 12 has been replaced by 13 in its frame, a function bound to 12 is refused
    // here. A record whose document has ended holds 0, which no channel function is bound to.
    if (found == frames_.end() || found->second->documentId != binding.documentId || context == nullptr) {
        return {};
    }
    auto frame =
        GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&found->second->frame)));
    // The number shows which document the function was made for, the context where it is being
    // called; both must be the frame's present ones. The global context is compared because the
    // one passed in may belong to a single call.
    if (!frame || pageContext(frame.get()) != JSContextGetGlobalContext(context)) {
        return {};
    }
    return frame;
}

// Sends a page's value to the view or the relay. It tries the typed request form first, then JSON,
// and attaches a sender made from the extension's own records.
void ChannelExtension::post(const Binding& binding, JSContextRef context, const std::string& channel,
                            JSValueRef value, JSValueRef* exception) {
    mainThread_.check();
    // A document that set document.domain has ended as far as the channels go.
    const auto frame = currentFrame(binding, context);
    if (!frame) {
        return;
    }
    // currentFrame() has just found this record, so at() does not throw.
    FrameRecord& record = *frames_.at(binding.frameId);
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, record.pageId);
    if (page == nullptr) {
        return;
    }

    RequestList requests;
    std::string json = "null";
    // A value read only in part, or an empty list, is not a fit. An empty array therefore goes on
    // as the JSON text "[]".
    if (requests.read(context, value, requestNames_)) {
        // The relay's requests: their texts go as byte strings, never through JSON.
    } else if (!JSValueIsUndefined(context, value)) {
        JSValueRef thrown = nullptr;
        const ScriptString text = ScriptString::adopt(JSValueCreateJSONString(context, value, 0, &thrown));
        // A function has no JSON form and gives null without an exception, while an object that
        // contains itself throws. The page sees the same error for both, and nothing is sent.
        if (!text || thrown != nullptr) {
            const ScriptString why("postMessage: the value has no JSON form");
            const JSValueRef message = JSValueMakeString(context, why.get());
            *exception = JSObjectMakeError(context, 1, &message, nullptr);
            return;
        }
        json = utf8Of(text.get());
    }

    // The origin comes from a world of our own, which page code cannot reach or change; a
    // document's origin does not change, so it is read once per document.
    if (!record.origin) {
        const auto originContext = GObjectPtr<JSCContext>::adopt(
            webkit_frame_get_js_context_for_script_world(frame.get(), originWorld_.get()));
        const auto origin =
            GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(originContext.get(), "self.origin", -1));
        // A post whose origin cannot be read is dropped rather than sent without one.
        if (!origin || !jsc_value_is_string(origin.get())) {
            clearException(originContext.get(), "origin");
            return;
        }
        // Stored also when the origin is opaque: "null" is kept as an empty ParsedOrigin, so it is
        // not asked for again.
        record.origin = parseOrigin(GCharPtr(jsc_value_to_string(origin.get())).str());
    }
    // The page chooses nothing here but the channel name; the rest comes from the record, the
    // binding and the engine.
    const messages::Sender sender{channel,
                                  record.pageId,
                                  binding.frameId,
                                  webkit_frame_is_main_frame(frame.get()) != FALSE,
                                  record.origin->protocol,
                                  record.origin->host,
                                  record.origin->port,
                                  binding.documentId};
    // The relay takes nothing but typed requests on its own channel. JSON values, other channels
    // and pages without an entry in relays_ use a message to the view.
    if (requests.fits && channel == relayChannel_) {
        if (const auto found = relays_.find(record.pageId); found != relays_.end()) {
            // The exchange leaves the list empty, so its destructor does not release data that now
            // belongs to the waiting requests.
            relay(*found->second, Waiting{sender, requests.list, std::exchange(requests.items, {})});
            return;
        }
    }
    // The message's name tells the view which decoder to use: receiveRequests() for typed
    // requests, receiveScriptMessage() for JSON.
    WebKitUserMessage* message =
        requests.fits
            ? webkit_user_message_new(
                  messages::requestsName,
                  messages::encode(messages::Requests{sender, requests.list, std::move(requests.items)}))
            : webkit_user_message_new(messages::scriptMessageName,
                                      messages::encode(messages::ScriptMessage{sender, std::move(json)}));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

// Ends the calling document while its scripts still run. Its number becomes 0 in the record, so
// its further posts are refused and calls meant for it are dropped.
void ChannelExtension::markDomainSet(const Binding& binding, JSContextRef context) {
    if (currentFrame(binding, context)) {
        endDocument(binding.frameId, *frames_.at(binding.frameId), StillRunning::Yes);
    }
}

// Ends a frame's document in a fixed order: first its relay connections, then its number, then the
// reports to the view. Each step needs what the next one changes.
void ChannelExtension::endDocument(guint64 frameId, FrameRecord& record, StillRunning running) {
    mainThread_.check();
    const guint64 documentId = record.documentId;
    // Already ended, or never begun. This makes a second call harmless, as when a frame is
    // destroyed after its document set document.domain.
    if (documentId == 0) {
        return;
    }
    // The document's end goes on its page's socket, behind every open it made there, so the
    // relay thread ends each of them however far it got.
    if (const auto found = relays_.find(record.pageId);
        found != relays_.end() && found->second->state == PageRelay::State::Socket) {
        PageRelay& relay = *found->second;
        relay.outbox.add(frames::Kind::EndDocument, documentId, 0, "", std::string_view());
        flushRelay(relay);
        // Gathered first, so that the connections are told and forgotten only when the walk over
        // relay.open is over.
        std::vector<Answer> ended;
        for (const auto& [number, connection] : relay.open) {
            if (connection.document == documentId) {
                ended.push_back(Answer::end(documentId, number, connection.id));
            }
        }
        if (running == StillRunning::Yes) {
            // Told while the document is still the frame's: its relay objects close.
            deliverRelay(relay, ended);
        }
        for (const Answer& end : ended) {
            relay.forget(end.frame.connection);
        }
    }
    // From here on currentFrame() and call() treat the document as gone. The copy taken above
    // still names it in the report that follows.
    record.documentId = 0;
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, record.pageId);
    if (page == nullptr) {
        return; // The page itself is gone; the UI process sees that on its own.
    }
    const messages::DocumentsEnded ended{record.pageId, {{frameId, documentId}}};
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(messages::documentsEndedName, messages::encode(ended)), nullptr,
        nullptr, nullptr);
    // Comes after the number was cleared, so that this frame no longer counts as one that runs
    // scripts.
    updateScriptFrames(record.pageId);
}

// Tells the view whether any sub-frame of the page has a live document, and sends only changes:
// when one of two such frames ends, the answer stays true and no message goes out.
void ChannelExtension::updateScriptFrames(guint64 pageId) {
    bool present = false;
    for (const auto& [frameId, record] : frames_) {
        present = present || (record->pageId == pageId && !record->main && record->documentId != 0);
    }
    // A page without an entry has been told nothing yet, so its first answer is sent even when it
    // is false.
    const auto told = scriptFrames_.find(pageId);
    if (told != scriptFrames_.end() && told->second == present) {
        return;
    }
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, pageId);
    if (page == nullptr) {
        return;
    }
    // Noted only when the page is there to send through, so the table holds what was sent and not
    // merely what was computed.
    scriptFrames_[pageId] = present;
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(messages::scriptFramesName,
                                messages::encode(messages::ScriptFrames{pageId, present})),
        nullptr, nullptr, nullptr);
}

// Sorts the view's messages by name. The child-frame question is answered at once, an unknown name
// is refused with a reply, and a call is carried out without one.
void ChannelExtension::answer(WebKitWebPage* page, WebKitUserMessage* message) {
    mainThread_.check();
    const std::string name = webkit_user_message_get_name(message);
    if (name == messages::childFramesName) {
        answerChildFrames(page, message);
        return;
    }
#ifndef NDEBUG
    if (name == messages::relayPagesName) {
        webkit_user_message_send_reply(
            message, webkit_user_message_new(
                         messages::relayPagesName,
                         g_variant_new(messages::relayPagesType, static_cast<guint64>(relays_.size()))));
        return;
    }
#endif
    if (name != messages::callName) {
        logLine("web extension: unknown message " + name);
        reply(message, {false, "unknown message " + name});
        return;
    }
    call(page, webkit_user_message_get_parameters(message));
}

// Calls a function of the page once for each list of arguments. The lists [["a", "b"], ["c"]] run
// f("a", "b") and then f("c").
void ChannelExtension::call(WebKitWebPage* page, GVariant* parameters) {
    const auto request = messages::decodeCall(parameters);
    if (!request) {
        logLine(std::string("web extension: malformed ") + messages::callName);
        return;
    }
    // Takes over the reference that decodeCall() handed out, so the early returns below release it
    // too.
    const auto calls = owned(request->calls);
    const auto found = frames_.find(request->frameId);
    // Answers go to the document that was asked for, never to whatever its frame shows now.
    if (found == frames_.end() || found->second->pageId != webkit_web_page_get_id(page) ||
        found->second->documentId == 0 || found->second->documentId != request->documentId) {
        return;
    }
    const auto frame =
        GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&found->second->frame)));
    if (!frame) {
        return;
    }
    // This is the page's own script world, not the extension's, because the function is looked up
    // among the page's globals.
    const auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame.get()));
    const auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
    const auto function =
        GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(global.get(), request->function.c_str()));
    // A page that has no such function is passed over quietly. Reading the property may have
    // thrown, and that exception must not linger in the context.
    if (!function || !jsc_value_is_function(function.get())) {
        jsc_context_clear_exception(context.get());
        return;
    }
    GVariantIter each;
    g_variant_iter_init(&each, calls.get());
    while (GVariant* arguments = g_variant_iter_next_value(&each)) {
        const auto argumentList = owned(arguments);
        const gsize count = g_variant_n_children(arguments);
        std::vector<GObjectPtr<JSCValue>> values;
        std::vector<JSCValue*> pointers;
        values.reserve(count);
        for (gsize i = 0; i < count; ++i) {
            const auto argument = owned(g_variant_get_child_value(arguments, i));
            // The text is made from the argument's bytes and their length, without passing through
            // a C string.
            GBytes* bytes = g_variant_get_data_as_bytes(argument.get());
            values.push_back(
                GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes)));
            g_bytes_unref(bytes);
            // Only borrowed: the references are in values, which lives until the call below has
            // returned.
            pointers.push_back(values.back().get());
        }
        const auto result = GObjectPtr<JSCValue>::adopt(
            jsc_value_function_callv(function.get(), static_cast<guint>(pointers.size()), pointers.data()));
        // Cleared after each call, so that one that throws neither stops the remaining ones nor
        // leaves its exception to them.
        clearException(context.get(), "relay call");
    }
}

// Drops the records whose frame no longer exists. It runs at the start of installChannels(), so
// such a record can stay in the table, without a live frame, until the next document is set up.
void ChannelExtension::forgetGoneFrames() {
    for (auto it = frames_.begin(); it != frames_.end();) {
        gpointer frame = g_weak_ref_get(&it->second->frame);
        if (frame == nullptr) {
            it = frames_.erase(it);
        } else {
            // g_weak_ref_get() added a reference, which has to be given back or the frame would
            // never be freed.
            g_object_unref(frame);
            ++it;
        }
    }
}

} // namespace vantel::gtk::webext
