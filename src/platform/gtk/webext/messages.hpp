#pragma once

// The messages between the UI process and the web-process extension, defined once for both
// sides: each message's name, its parameter type and its encode and decode functions. Decoding
// checks the GVariant's type before reading it and gives nothing on a mismatch.
//
//   UI process                                    web process (extension)
//   web context start-up data: InitData ───────>  installs the channels in every new document
//                              <─────── ScriptMessage   a page script posted to a channel
//                              <─────── Requests        ... requests of the relay's form, their
//                                                       texts as byte strings
//                              <─────── DocumentsEnded  documents replaced, removed, or that set
//                                                       document.domain
//                              <─────── LinkActivation  the user clicked a link in a frame
//                              <─────── ScriptFrames    sub-frames running scripts came or went
//                              <─────── RelaySocket     asks for the page's relay socket; the
//   RelaySocket (reply, with the socket) ──────>   relay's frames then go over it (frames.hpp)
//   Call ──────────────────────────────────────>  calls window[function] of one document, if
//                                                 its frame still shows it; no answer
//   child frames ──────────────────────────────>  whether the main document has child frames;
//                                                 answered with the same message
//                              <─────── Reply           only to a message it does not know

#include <cstdint>
#include <glib.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantel::gtk::messages {

// Start-up data of the extension: the names of the message channels to install in every frame,
// and the relay's channel and the function its answers call (both empty without a relay).
struct InitData {
    std::vector<std::string> channels;
    std::string relayChannel;
    std::string relayFunction;
};
inline constexpr const char* initDataType = "(asss)";

// Who posted: the channel, the frame, its document and the document's origin (all empty, port
// 0, for an opaque origin).
struct Sender {
    std::string channel;
    guint64 pageId = 0;
    guint64 frameId = 0;
    bool isMainFrame = false;
    std::string protocol;
    std::string host;
    gint32 port = 0;
    guint64 documentId = 0;
};

// Extension → UI: a page script posted `json` to a channel.
inline constexpr const char* scriptMessageName = "vantel.script-message";
inline constexpr const char* scriptMessageType = "(sttbssits)";
struct ScriptMessage {
    Sender sender;
    std::string json;
};

// Extension → UI: a page script posted an object of the relay's form ({op, id} and maybe data,
// all texts), or a list of them. Texts travel as byte strings, never as JSON.
inline constexpr const char* requestsName = "vantel.requests";
inline constexpr const char* requestsType = "(sttbssitba(ssbay))";
struct Request {
    std::string op;
    std::string id;
    // Absent without data; owned (one reference).
    GBytes* data = nullptr;
};
struct Requests {
    Sender sender;
    // The post was a list, not one object.
    bool list = false;
    std::vector<Request> requests;
};

// Extension → UI: a trusted click on a link (or a key that activated one) in a frame of the page,
// with the link's address as the document resolves it. Page scripts can neither make nor stop
// these events; a navigation to that address that follows is the link's.
inline constexpr const char* linkActivationName = "vantel.link-activation";
inline constexpr const char* linkActivationType = "(tbs)";
struct LinkActivation {
    guint64 pageId = 0;
    bool isMainFrame = false;
    std::string address;
};

// Extension → UI: whether documents that run scripts are shown in frames of the page other
// than its main one, sent when that changes. Only such a document can call window.open from a
// sub-frame.
inline constexpr const char* scriptFramesName = "vantel.script-frames";
inline constexpr const char* scriptFramesType = "(tb)";
struct ScriptFrames {
    guint64 pageId = 0;
    bool present = false;
};

// UI → extension, with a reply of the same name: whether the page's main document has child
// frames now ("(b)").
inline constexpr const char* childFramesName = "vantel.child-frames";
inline constexpr const char* childFramesType = "(b)";

// UI → extension, debug builds only, with a reply of the same name: how many pages the web
// process keeps relay state for ("(t)").
inline constexpr const char* relayPagesName = "vantel.relay-pages";
inline constexpr const char* relayPagesType = "(t)";

// Extension → UI: documents of a page that can no longer reach the UI process as they were.
inline constexpr const char* documentsEndedName = "vantel.documents-ended";
inline constexpr const char* documentsEndedType = "(ta(tt))";
struct EndedDocument {
    guint64 frameId = 0;
    guint64 documentId = 0;
};
struct DocumentsEnded {
    guint64 pageId = 0;
    std::vector<EndedDocument> documents;
};

// Extension → UI, with a reply: the page asks for its end of a relay socket pair. The reply is
// the same message, true with the socket as its one file descriptor, or false: the page then
// sends its relay requests as messages.
inline constexpr const char* relaySocketName = "vantel.relay-socket";
inline constexpr const char* relaySocketType = "(tb)";
struct RelaySocket {
    guint64 pageId = 0;
    bool given = false;
};

// UI → extension: call the page world's window[function] of one document once per argument
// list. Arguments are UTF-8 byte strings, which may hold U+0000.
inline constexpr const char* callName = "vantel.call";
inline constexpr const char* callType = "(ttsaaay)";
struct Call {
    guint64 frameId = 0;
    guint64 documentId = 0;
    std::string function;
    std::vector<std::vector<std::string>> calls;
};

// The answer to a message the receiving side does not know, or cannot read.
inline constexpr const char* replyName = "vantel.reply";
inline constexpr const char* replyType = "(bs)";
struct Reply {
    bool done = false;
    std::string error;
};

namespace detail {
inline bool hasType(GVariant* variant, const char* type) {
    return variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE(type));
}

// The page id and flag of a "(tb)" message of type `type`; none on a mismatch.
inline std::optional<std::pair<guint64, bool>> pageFlag(GVariant* variant, const char* type) {
    if (!hasType(variant, type)) {
        return std::nullopt;
    }
    guint64 pageId = 0;
    gboolean flag = FALSE;
    g_variant_get(variant, "(tb)", &pageId, &flag);
    return std::pair<guint64, bool>{pageId, flag != FALSE};
}

// A byte string that keeps `text` alive, without a copy.
inline GVariant* byteString(std::string&& text) {
    auto* owned = new std::string(std::move(text));
    return g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

} // namespace detail

// Each encode gives a floating GVariant, ready to hand to a GLib call that sinks it.

inline GVariant* encode(const InitData& data) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const std::string& channel : data.channels) {
        g_variant_builder_add(&names, "s", channel.c_str());
    }
    return g_variant_new(initDataType, &names, data.relayChannel.c_str(), data.relayFunction.c_str());
}

inline std::optional<InitData> decodeInitData(GVariant* variant) {
    if (!detail::hasType(variant, initDataType)) {
        return std::nullopt;
    }
    const gchar** names = nullptr;
    const gchar* relayChannel = nullptr;
    const gchar* relayFunction = nullptr;
    g_variant_get(variant, "(^a&s&s&s)", &names, &relayChannel, &relayFunction);
    InitData data;
    data.relayChannel = relayChannel;
    data.relayFunction = relayFunction;
    for (const gchar** name = names; name != nullptr && *name != nullptr; ++name) {
        data.channels.emplace_back(*name);
    }
    g_free(names);
    return data;
}

inline GVariant* encode(const ScriptMessage& message) {
    const Sender& from = message.sender;
    return g_variant_new(scriptMessageType, from.channel.c_str(), from.pageId, from.frameId,
                         static_cast<gboolean>(from.isMainFrame), from.protocol.c_str(), from.host.c_str(),
                         from.port, from.documentId, message.json.c_str());
}

inline std::optional<ScriptMessage> decodeScriptMessage(GVariant* variant) {
    if (!detail::hasType(variant, scriptMessageType)) {
        return std::nullopt;
    }
    const gchar* channel = nullptr;
    const gchar* json = nullptr;
    const gchar* protocol = nullptr;
    const gchar* host = nullptr;
    gboolean isMainFrame = FALSE;
    ScriptMessage message;
    Sender& from = message.sender;
    g_variant_get(variant, "(&sttb&s&sit&s)", &channel, &from.pageId, &from.frameId, &isMainFrame, &protocol,
                  &host, &from.port, &from.documentId, &json);
    from.channel = channel;
    from.isMainFrame = isMainFrame != FALSE;
    from.protocol = protocol;
    from.host = host;
    message.json = json;
    return message;
}

// Takes the requests' data over.
inline GVariant* encode(Requests&& posted) {
    GVariantBuilder requests;
    g_variant_builder_init(&requests, G_VARIANT_TYPE("a(ssbay)"));
    for (Request& request : posted.requests) {
        const bool hasData = request.data != nullptr;
        GBytes* data = hasData ? std::exchange(request.data, nullptr) : g_bytes_new(nullptr, 0);
        g_variant_builder_add(&requests, "(ssb@ay)", request.op.c_str(), request.id.c_str(),
                              static_cast<gboolean>(hasData),
                              g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, data, TRUE));
        g_bytes_unref(data);
    }
    const Sender& from = posted.sender;
    return g_variant_new(requestsType, from.channel.c_str(), from.pageId, from.frameId,
                         static_cast<gboolean>(from.isMainFrame), from.protocol.c_str(), from.host.c_str(),
                         from.port, from.documentId, static_cast<gboolean>(posted.list), &requests);
}

// The requests as the UI process reads them: each text copied once out of the message.
struct ReceivedRequest {
    std::string op;
    std::string id;
    std::optional<std::string> data;
};
struct ReceivedRequests {
    Sender sender;
    bool list = false;
    std::vector<ReceivedRequest> requests;
};

inline std::optional<ReceivedRequests> decodeRequests(GVariant* variant) {
    if (!detail::hasType(variant, requestsType)) {
        return std::nullopt;
    }
    const gchar* channel = nullptr;
    const gchar* protocol = nullptr;
    const gchar* host = nullptr;
    gboolean isMainFrame = FALSE;
    gboolean list = FALSE;
    GVariantIter* requests = nullptr;
    ReceivedRequests received;
    Sender& from = received.sender;
    g_variant_get(variant, "(&sttb&s&sitba(ssbay))", &channel, &from.pageId, &from.frameId, &isMainFrame,
                  &protocol, &host, &from.port, &from.documentId, &list, &requests);
    from.channel = channel;
    from.isMainFrame = isMainFrame != FALSE;
    from.protocol = protocol;
    from.host = host;
    received.list = list != FALSE;
    const gchar* op = nullptr;
    const gchar* id = nullptr;
    gboolean hasData = FALSE;
    GVariant* data = nullptr;
    while (g_variant_iter_next(requests, "(&s&sb@ay)", &op, &id, &hasData, &data)) {
        ReceivedRequest request{op, id, std::nullopt};
        if (hasData) {
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(data, &size, 1));
            request.data.emplace(bytes != nullptr ? bytes : "", size);
        }
        g_variant_unref(data);
        received.requests.push_back(std::move(request));
    }
    g_variant_iter_free(requests);
    return received;
}

inline GVariant* encode(const LinkActivation& activation) {
    return g_variant_new(linkActivationType, activation.pageId, static_cast<gboolean>(activation.isMainFrame),
                         activation.address.c_str());
}

inline std::optional<LinkActivation> decodeLinkActivation(GVariant* variant) {
    if (!detail::hasType(variant, linkActivationType)) {
        return std::nullopt;
    }
    LinkActivation activation;
    gboolean isMainFrame = FALSE;
    const char* address = nullptr;
    g_variant_get(variant, "(tb&s)", &activation.pageId, &isMainFrame, &address);
    activation.isMainFrame = isMainFrame != FALSE;
    activation.address = address != nullptr ? address : "";
    return activation;
}

inline GVariant* encode(const ScriptFrames& frames) {
    return g_variant_new(scriptFramesType, frames.pageId, static_cast<gboolean>(frames.present));
}

inline std::optional<ScriptFrames> decodeScriptFrames(GVariant* variant) {
    const auto flag = detail::pageFlag(variant, scriptFramesType);
    if (!flag) {
        return std::nullopt;
    }
    return ScriptFrames{flag->first, flag->second};
}

inline std::optional<bool> decodeChildFrames(GVariant* variant) {
    if (!detail::hasType(variant, childFramesType)) {
        return std::nullopt;
    }
    gboolean present = FALSE;
    g_variant_get(variant, "(b)", &present);
    return present != FALSE;
}

inline GVariant* encode(const DocumentsEnded& ended) {
    GVariantBuilder documents;
    g_variant_builder_init(&documents, G_VARIANT_TYPE("a(tt)"));
    for (const EndedDocument& document : ended.documents) {
        g_variant_builder_add(&documents, "(tt)", document.frameId, document.documentId);
    }
    return g_variant_new(documentsEndedType, ended.pageId, &documents);
}

inline std::optional<DocumentsEnded> decodeDocumentsEnded(GVariant* variant) {
    if (!detail::hasType(variant, documentsEndedType)) {
        return std::nullopt;
    }
    DocumentsEnded ended;
    GVariantIter* documents = nullptr;
    g_variant_get(variant, "(ta(tt))", &ended.pageId, &documents);
    EndedDocument document;
    while (g_variant_iter_next(documents, "(tt)", &document.frameId, &document.documentId)) {
        ended.documents.push_back(document);
    }
    g_variant_iter_free(documents);
    return ended;
}

// Takes the calls' texts over instead of copying them.
inline GVariant* encode(Call&& call) {
    GVariantBuilder calls;
    g_variant_builder_init(&calls, G_VARIANT_TYPE("aaay"));
    for (std::vector<std::string>& arguments : call.calls) {
        g_variant_builder_open(&calls, G_VARIANT_TYPE("aay"));
        for (std::string& argument : arguments) {
            g_variant_builder_add_value(&calls, detail::byteString(std::move(argument)));
        }
        g_variant_builder_close(&calls);
    }
    return g_variant_new(callType, call.frameId, call.documentId, call.function.c_str(), &calls);
}

// The call's header; its argument lists stay in `variant` (type "aaay"), read with forEachCall,
// so that large texts are not copied on the way to the page.
struct CallHeader {
    guint64 frameId = 0;
    guint64 documentId = 0;
    std::string function;
    GVariant* calls = nullptr; // a reference, to be released with g_variant_unref
};

inline std::optional<CallHeader> decodeCall(GVariant* variant) {
    if (!detail::hasType(variant, callType)) {
        return std::nullopt;
    }
    CallHeader header;
    const gchar* function = nullptr;
    g_variant_get(variant, "(tt&s@aaay)", &header.frameId, &header.documentId, &function, &header.calls);
    header.function = function;
    return header;
}

inline GVariant* encode(const Reply& reply) {
    return g_variant_new(replyType, static_cast<gboolean>(reply.done), reply.error.c_str());
}

inline GVariant* encode(const RelaySocket& socket) {
    return g_variant_new(relaySocketType, socket.pageId, static_cast<gboolean>(socket.given));
}
inline std::optional<RelaySocket> decodeRelaySocket(GVariant* variant) {
    const auto flag = detail::pageFlag(variant, relaySocketType);
    if (!flag) {
        return std::nullopt;
    }
    return RelaySocket{flag->first, flag->second};
}

} // namespace vantel::gtk::messages
