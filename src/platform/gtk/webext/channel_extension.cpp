#include "platform/gtk/webext/channel_extension.hpp"

#include "platform/gtk/webext/messages.hpp"
#include "platform/gtk/webext/script_support.hpp"
#include "webext/channels_js.hpp"
#include "webext/user_input_js.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vantel::gtk::webext {

namespace {

// A full (not floating) GVariant reference, as g_variant_get and the iterators give them.
using VariantRef = std::unique_ptr<GVariant, void (*)(GVariant*)>;
VariantRef owned(GVariant* variant) {
    return VariantRef(variant, g_variant_unref);
}

void reply(WebKitUserMessage* message, const messages::Reply& answer) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(messages::replyName, messages::encode(answer)));
}

// A text member of `object` as UTF-8 bytes; null when it is missing or not a text.
GBytes* textBytes(JSCValue* object, const char* name) {
    const auto member = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    if (!member || !jsc_value_is_string(member.get())) {
        return nullptr;
    }
    return jsc_value_to_string_as_bytes(member.get());
}

// The bytes of an array the page's relay posts (its copy of binary data as an ArrayBuffer, a
// large text's UTF-8 as a Uint8Array), held by reference rather than copied: getting the data
// pins the array's buffer, which can then be neither moved nor detached while it is held.
// Null when `member` is not of that form.
GBytes* heldBytes(JSCValue* member, bool typedArray) {
    gsize size = 0;
    gpointer data = nullptr;
    if (typedArray) {
        if (!jsc_value_is_typed_array(member) ||
            jsc_value_typed_array_get_type(member) != JSC_TYPED_ARRAY_UINT8) {
            return nullptr;
        }
        data = jsc_value_typed_array_get_data(member, &size);
    } else {
        if (!jsc_value_is_array_buffer(member)) {
            return nullptr;
        }
        data = jsc_value_array_buffer_get_data(member, &size);
    }
    if (data == nullptr || size == 0) {
        return g_bytes_new(nullptr, 0);
    }
    return g_bytes_new_with_free_func(data, size, g_object_unref, g_object_ref(member));
}

// The data of a request: the text of an open, a send or a close as UTF-8 (made from the text, or
// a send's bytes as the relay encoded them), the bytes of a binary send; null when it has none
// of its form.
GBytes* requestData(JSCValue* object, const std::string& op) {
    const auto member = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, "data"));
    if (!member) {
        return nullptr;
    }
    if (op == "binary") {
        return heldBytes(member.get(), false);
    }
    if (jsc_value_is_string(member.get())) {
        return jsc_value_to_string_as_bytes(member.get());
    }
    return op == "send" ? heldBytes(member.get(), true) : nullptr;
}

// A short text without U+0000, as a GVariant "s" needs it.
std::optional<std::string> plainText(GBytes* bytes) {
    if (bytes == nullptr) {
        return std::nullopt;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    if (text.find('\0') != std::string::npos ||
        !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::nullopt;
    }
    return text;
}

} // namespace

// The relay's requests read from a posted value: one object {op, id} with an optional "data",
// all texts and nothing else, or a list of such objects. Anything else is not of this form and
// goes as JSON.
bool ChannelExtension::RequestList::read(JSCValue* value) {
    if (jsc_value_is_array(value)) {
        const auto length = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, "length"));
        const gint32 count = length ? jsc_value_to_int32(length.get()) : 0;
        if (count <= 0) {
            return false;
        }
        for (gint32 i = 0; i < count; ++i) {
            const auto element = GObjectPtr<JSCValue>::adopt(
                jsc_value_object_get_property_at_index(value, static_cast<guint>(i)));
            if (!element || !readOne(element.get())) {
                return false;
            }
        }
        list = true;
    } else if (!readOne(value)) {
        return false;
    }
    fits = true;
    return true;
}

bool ChannelExtension::RequestList::readOne(JSCValue* value) {
    if (!jsc_value_is_object(value) || jsc_value_is_array(value) || jsc_value_is_function(value)) {
        return false;
    }
    bool hasData = false;
    bool others = false;
    gchar** names = jsc_value_object_enumerate_properties(value);
    for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
        const std::string_view member(*name);
        if (member == "data") {
            hasData = true;
        } else if (member != "op" && member != "id") {
            others = true;
        }
    }
    g_strfreev(names);
    if (others) {
        return false;
    }
    auto op = plainText(textBytes(value, "op"));
    auto id = plainText(textBytes(value, "id"));
    GBytes* data = hasData && op ? requestData(value, *op) : nullptr;
    if (!op || !id || (hasData && data == nullptr)) {
        if (data != nullptr) {
            g_bytes_unref(data);
        }
        return false;
    }
    items.push_back({std::move(*op), std::move(*id), data});
    return true;
}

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
        origin.host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    } else {
        origin.host = authority;
    }
    if (!portText.empty()) {
        char* end = nullptr;
        const long port = std::strtol(portText.c_str(), &end, 10);
        if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) {
            return ParsedOrigin{};
        }
        origin.port = static_cast<int>(port);
    }
    return origin;
}

ChannelExtension::FrameRecord::FrameRecord() {
    g_weak_ref_init(&frame, nullptr);
}

ChannelExtension::FrameRecord::~FrameRecord() {
    g_weak_ref_clear(&frame);
}

ChannelExtension::ChannelExtension(WebKitWebExtension* extension, messages::InitData data)
    : extension_(extension), channels_(std::move(data.channels)), relayChannel_(std::move(data.relayChannel)),
      relayFunction_(std::move(data.relayFunction)),
      originWorld_(GObjectPtr<WebKitScriptWorld>::adopt(webkit_script_world_new_with_name("vantel-origin"))),
      nextDocument_((static_cast<guint64>(g_random_int()) << 32) | 1) {
    g_signal_connect(extension, "page-created", toGCallback(&ChannelExtension::onPageCreated), this);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     toGCallback(&ChannelExtension::onWindowObjectCleared), this);
}

void ChannelExtension::onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer self) {
    g_signal_connect(page, "user-message-received", toGCallback(&ChannelExtension::onUserMessage), self);
    auto* owner = static_cast<ChannelExtension*>(self);
    if (owner->relayChannel_.empty() || owner->relayFunction_.empty()) {
        return;
    }
    try {
        // Asked for before the page's first document runs: relay requests wait for the answer.
        const guint64 pageId = webkit_web_page_get_id(page);
        auto& relay = owner->relays_[pageId];
        relay = std::make_unique<PageRelay>();
        relay->owner = owner;
        relay->pageId = pageId;
        relay->reader.place([owner, page = relay.get()](const frames::Frame& head, std::size_t size) {
            return owner->placeAnswer(*page, head, size);
        });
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
        reply(message, {false, error.what()});
    }
    return TRUE;
}

void ChannelExtension::onPost(const char* channel, JSCValue* value, gpointer binding) {
    try {
        const auto* bound = static_cast<const Binding*>(binding);
        bound->owner->post(*bound, channel, value);
    } catch (const std::exception& error) {
        logLine(std::string("web extension: message not sent: ") + error.what());
    }
}

void ChannelExtension::onMarkDomainSet(gpointer binding) {
    try {
        const auto* bound = static_cast<const Binding*>(binding);
        bound->owner->markDomainSet(*bound);
    } catch (const std::exception& error) {
        // Nothing to recover: the record stays as it was.
        logLine(std::string("web extension: document.domain not recorded: ") + error.what());
    }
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
    if (record->context.get() != context.get() || record->documentId == 0) {
        // The frame's previous document is gone: a reload or a navigation replaced it.
        endDocument(frameId, *record);
        record->documentId = nextDocument_++;
        record->context = context;
        record->origin.reset();
    }
    const guint64 documentId = record->documentId;
    g_weak_ref_set(&record->frame, frame);
    updateScriptFrames(record->pageId);
    if (!record->watched) {
        g_object_weak_ref(G_OBJECT(frame), &ChannelExtension::onFrameDestroyed,
                          new FrameWatch{this, frameId});
        record->watched = true;
    }

    const auto install = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate_with_source_uri(
        context.get(), embedded::channelsJs.data(), static_cast<gssize>(embedded::channelsJs.size()),
        "vantel-channels.js", 1));
    if (!install || !jsc_value_is_function(install.get())) {
        clearException(context.get(), "channel script");
        return;
    }

    std::vector<char*> names;
    for (const std::string& channel : channels_) {
        names.push_back(const_cast<char*>(channel.c_str()));
    }
    names.push_back(nullptr);
    const auto nameArray =
        GObjectPtr<JSCValue>::adopt(jsc_value_new_array_from_strv(context.get(), names.data()));

    auto freeBinding = +[](gpointer data) { delete static_cast<Binding*>(data); };
    const auto post = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
        context.get(), "post", toGCallback(&ChannelExtension::onPost), new Binding{this, frameId, documentId},
        freeBinding, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE));
    const auto mark = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
        context.get(), "markDomainSet", toGCallback(&ChannelExtension::onMarkDomainSet),
        new Binding{this, frameId, documentId}, freeBinding, G_TYPE_NONE, 0));

    const auto result = GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(install.get(), JSC_TYPE_VALUE, nameArray.get(), JSC_TYPE_VALUE, post.get(),
                                JSC_TYPE_VALUE, mark.get(), G_TYPE_NONE));
    clearException(context.get(), "channel script");

    watchUserInput(frame, frameId);
}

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
    const auto report = GObjectPtr<JSCValue>::adopt(
        jsc_value_new_function(context.get(), "report", toGCallback(&ChannelExtension::onLinkActivation),
                               new Binding{this, frameId, 0}, freeBinding, G_TYPE_NONE, 1, G_TYPE_STRING));
    const auto result = GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(install.get(), JSC_TYPE_VALUE, report.get(), G_TYPE_NONE));
    clearException(context.get(), "user input script");
}

void ChannelExtension::reportLinkActivation(const Binding& binding, const char* address) {
    const auto found = frames_.find(binding.frameId);
    if (found == frames_.end() || address == nullptr) {
        return;
    }
    const auto frame =
        GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&found->second->frame)));
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, found->second->pageId);
    if (!frame || page == nullptr) {
        return;
    }
    const messages::LinkActivation activation{found->second->pageId,
                                              webkit_frame_is_main_frame(frame.get()) != FALSE, address};
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(messages::linkActivationName, messages::encode(activation)), nullptr,
        nullptr, nullptr);
}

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
        const auto count =
            GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), "window.length", -1));
        present = count && jsc_value_is_number(count.get()) && jsc_value_to_int32(count.get()) > 0;
        clearException(context.get(), "child frame count");
    }
    webkit_user_message_send_reply(
        message,
        webkit_user_message_new(messages::childFramesName,
                                g_variant_new(messages::childFramesType, static_cast<gboolean>(present))));
}

GObjectPtr<WebKitFrame> ChannelExtension::currentFrame(const Binding& binding, JSCContext* context) {
    const auto found = frames_.find(binding.frameId);
    if (found == frames_.end() || found->second->documentId != binding.documentId) {
        return {};
    }
    auto frame =
        GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&found->second->frame)));
    if (!frame) {
        return {};
    }
    // A function kept from a document the frame no longer shows runs in that old document's
    // context: refuse it, or a parent could navigate a child elsewhere and post as the new origin.
    const auto frameContext = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame.get()));
    if (context == nullptr || frameContext.get() != context) {
        return {};
    }
    return frame;
}

void ChannelExtension::post(const Binding& binding, const char* channel, JSCValue* value) {
    mainThread_.check();
    JSCContext* current = jsc_context_get_current();
    // A document that set document.domain has ended as far as the channels go.
    const auto frame = currentFrame(binding, current);
    if (!frame || channel == nullptr) {
        return;
    }
    FrameRecord& record = *frames_.at(binding.frameId);
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, record.pageId);
    if (page == nullptr) {
        return;
    }

    RequestList requests;
    std::string json = "null";
    if (requests.read(value)) {
        // The relay's requests: their texts go as byte strings, never through JSON.
    } else if (!jsc_value_is_undefined(value)) {
        GCharPtr text(jsc_value_to_json(value, 0));
        if (!text) {
            jsc_context_clear_exception(current);
            jsc_context_throw(current, "postMessage: the value has no JSON form");
            return;
        }
        json = text.str();
    }

    // The origin comes from a world of our own, which page code cannot reach or change; a
    // document's origin does not change, so it is read once per document.
    if (!record.origin) {
        const auto originContext = GObjectPtr<JSCContext>::adopt(
            webkit_frame_get_js_context_for_script_world(frame.get(), originWorld_.get()));
        const auto origin =
            GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(originContext.get(), "self.origin", -1));
        if (!origin || !jsc_value_is_string(origin.get())) {
            clearException(originContext.get(), "origin");
            return;
        }
        record.origin = parseOrigin(GCharPtr(jsc_value_to_string(origin.get())).str());
    }
    const messages::Sender sender{channel,
                                  record.pageId,
                                  binding.frameId,
                                  webkit_frame_is_main_frame(frame.get()) != FALSE,
                                  record.origin->protocol,
                                  record.origin->host,
                                  record.origin->port,
                                  binding.documentId};
    if (requests.fits && channel == relayChannel_) {
        if (const auto found = relays_.find(record.pageId); found != relays_.end()) {
            relay(*found->second, Waiting{sender, requests.list, std::exchange(requests.items, {})});
            return;
        }
    }
    WebKitUserMessage* message =
        requests.fits
            ? webkit_user_message_new(
                  messages::requestsName,
                  messages::encode(messages::Requests{sender, requests.list, std::move(requests.items)}))
            : webkit_user_message_new(messages::scriptMessageName,
                                      messages::encode(messages::ScriptMessage{sender, std::move(json)}));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void ChannelExtension::markDomainSet(const Binding& binding) {
    if (currentFrame(binding, jsc_context_get_current())) {
        endDocument(binding.frameId, *frames_.at(binding.frameId), StillRunning::Yes);
    }
}

void ChannelExtension::endDocument(guint64 frameId, FrameRecord& record, StillRunning running) {
    mainThread_.check();
    const guint64 documentId = record.documentId;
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
    record.documentId = 0;
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, record.pageId);
    if (page == nullptr) {
        return; // The page itself is gone; the UI process sees that on its own.
    }
    const messages::DocumentsEnded ended{record.pageId, {{frameId, documentId}}};
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(messages::documentsEndedName, messages::encode(ended)), nullptr,
        nullptr, nullptr);
    updateScriptFrames(record.pageId);
}

void ChannelExtension::updateScriptFrames(guint64 pageId) {
    bool present = false;
    for (const auto& [frameId, record] : frames_) {
        present = present || (record->pageId == pageId && !record->main && record->documentId != 0);
    }
    const auto told = scriptFrames_.find(pageId);
    if (told != scriptFrames_.end() && told->second == present) {
        return;
    }
    WebKitWebPage* page = webkit_web_extension_get_page(extension_, pageId);
    if (page == nullptr) {
        return;
    }
    scriptFrames_[pageId] = present;
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(messages::scriptFramesName,
                                messages::encode(messages::ScriptFrames{pageId, present})),
        nullptr, nullptr, nullptr);
}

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

void ChannelExtension::call(WebKitWebPage* page, GVariant* parameters) {
    const auto request = messages::decodeCall(parameters);
    if (!request) {
        logLine(std::string("web extension: malformed ") + messages::callName);
        return;
    }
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
    const auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame.get()));
    const auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
    const auto function =
        GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(global.get(), request->function.c_str()));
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
            GBytes* bytes = g_variant_get_data_as_bytes(argument.get());
            values.push_back(
                GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes)));
            g_bytes_unref(bytes);
            pointers.push_back(values.back().get());
        }
        const auto result = GObjectPtr<JSCValue>::adopt(
            jsc_value_function_callv(function.get(), static_cast<guint>(pointers.size()), pointers.data()));
        clearException(context.get(), "relay call");
    }
}

void ChannelExtension::forgetGoneFrames() {
    for (auto it = frames_.begin(); it != frames_.end();) {
        gpointer frame = g_weak_ref_get(&it->second->frame);
        if (frame == nullptr) {
            it = frames_.erase(it);
        } else {
            g_object_unref(frame);
            ++it;
        }
    }
}

} // namespace vantel::gtk::webext
