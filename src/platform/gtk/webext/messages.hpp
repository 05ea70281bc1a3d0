#pragma once

// The messages between the UI process and the web-process extension, defined once for both
// sides: each message's name, its parameter type and its encode and decode functions. Decoding
// checks the GVariant's type before reading it and gives nothing on a mismatch.
//
//   UI process                                    web process (extension)
//   web context start-up data: InitData ───────>  installs the channels in every new document
//                              <─────── ScriptMessage   a page script posted to a channel
//                              <─────── DocumentsEnded  documents replaced, removed, or that set
//                                                       document.domain
//                              <─────── UserInput       the user's own input went to a frame
//   Call ──────────────────────────────────────>  calls window[function] of one document, if
//                                                 its frame still shows it; no answer
//                              <─────── Reply           only to a message it does not know

#include <cstdint>
#include <glib.h>
#include <optional>
#include <string>
#include <vector>

namespace vantel::gtk::messages {

// Start-up data of the extension: the names of the message channels to install in every frame.
struct InitData {
    std::vector<std::string> channels;
};
inline constexpr const char* initDataType = "(as)";

// Extension → UI: a page script posted `json` to a channel.
inline constexpr const char* scriptMessageName = "vantel.script-message";
inline constexpr const char* scriptMessageType = "(ssttbssit)";
struct ScriptMessage {
    std::string channel;
    std::string json;
    guint64 pageId = 0;
    guint64 frameId = 0;
    bool isMainFrame = false;
    // The sender's origin; all empty (port 0) for an opaque origin.
    std::string protocol;
    std::string host;
    gint32 port = 0;
    guint64 documentId = 0;
};

// Extension → UI: the user pressed a key, a pointer button or a touch screen in a frame of the
// page. Only trusted events count, which page scripts cannot make, so a navigation the user starts
// goes to the frame of the latest of these.
inline constexpr const char* userInputName = "vantel.user-input";
inline constexpr const char* userInputType = "(tb)";
struct UserInput {
    guint64 pageId = 0;
    bool isMainFrame = false;
};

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
    return g_variant_new(initDataType, &names);
}

inline std::optional<InitData> decodeInitData(GVariant* variant) {
    if (!detail::hasType(variant, initDataType)) {
        return std::nullopt;
    }
    const gchar** names = nullptr;
    g_variant_get(variant, "(^a&s)", &names);
    InitData data;
    for (const gchar** name = names; name != nullptr && *name != nullptr; ++name) {
        data.channels.emplace_back(*name);
    }
    g_free(names);
    return data;
}

inline GVariant* encode(const ScriptMessage& message) {
    return g_variant_new(scriptMessageType, message.channel.c_str(), message.json.c_str(), message.pageId,
                         message.frameId, static_cast<gboolean>(message.isMainFrame),
                         message.protocol.c_str(), message.host.c_str(), message.port, message.documentId);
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
    g_variant_get(variant, "(&s&sttb&s&sit)", &channel, &json, &message.pageId, &message.frameId,
                  &isMainFrame, &protocol, &host, &message.port, &message.documentId);
    message.channel = channel;
    message.json = json;
    message.isMainFrame = isMainFrame != FALSE;
    message.protocol = protocol;
    message.host = host;
    return message;
}

inline GVariant* encode(const UserInput& input) {
    return g_variant_new(userInputType, input.pageId, static_cast<gboolean>(input.isMainFrame));
}

inline std::optional<UserInput> decodeUserInput(GVariant* variant) {
    if (!detail::hasType(variant, userInputType)) {
        return std::nullopt;
    }
    UserInput input;
    gboolean isMainFrame = FALSE;
    g_variant_get(variant, "(tb)", &input.pageId, &isMainFrame);
    input.isMainFrame = isMainFrame != FALSE;
    return input;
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

} // namespace vantel::gtk::messages
