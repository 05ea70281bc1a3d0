#pragma once

// The messages between the UI process and the web-process extension, defined once for both
// sides: each message's name, its parameter type and its encode and decode functions. Decoding
// checks the GVariant's type before reading it and gives nothing on a mismatch.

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
inline constexpr const char* scriptMessageType = "(ssttbssi)";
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

// UI → extension: evaluate `script` in the page world of a frame of the receiving page.
inline constexpr const char* evaluateName = "vantel.evaluate";
inline constexpr const char* evaluateType = "(ts)";
struct Evaluate {
    guint64 frameId = 0;
    std::string script;
};

// The extension's answer to every message the UI sends: done, or why not.
inline constexpr const char* replyName = "vantel.reply";
inline constexpr const char* replyType = "(bs)";
struct Reply {
    bool done = false;
    std::string error;
};
inline constexpr const char* noSuchFrame = "no such frame";

namespace detail {
inline bool hasType(GVariant* variant, const char* type) {
    return variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE(type));
}
inline std::string takeString(GVariant* tuple, gsize index) {
    GVariant* child = g_variant_get_child_value(tuple, index);
    std::string text = g_variant_get_string(child, nullptr);
    g_variant_unref(child);
    return text;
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
    InitData data;
    GVariant* names = g_variant_get_child_value(variant, 0);
    const gsize count = g_variant_n_children(names);
    for (gsize i = 0; i < count; ++i) {
        data.channels.push_back(detail::takeString(names, i));
    }
    g_variant_unref(names);
    return data;
}

inline GVariant* encode(const ScriptMessage& message) {
    return g_variant_new(scriptMessageType, message.channel.c_str(), message.json.c_str(), message.pageId,
                         message.frameId, static_cast<gboolean>(message.isMainFrame), message.protocol.c_str(),
                         message.host.c_str(), message.port);
}

inline std::optional<ScriptMessage> decodeScriptMessage(GVariant* variant) {
    if (!detail::hasType(variant, scriptMessageType)) {
        return std::nullopt;
    }
    ScriptMessage message;
    message.channel = detail::takeString(variant, 0);
    message.json = detail::takeString(variant, 1);
    GVariant* child = g_variant_get_child_value(variant, 2);
    message.pageId = g_variant_get_uint64(child);
    g_variant_unref(child);
    child = g_variant_get_child_value(variant, 3);
    message.frameId = g_variant_get_uint64(child);
    g_variant_unref(child);
    child = g_variant_get_child_value(variant, 4);
    message.isMainFrame = g_variant_get_boolean(child) != FALSE;
    g_variant_unref(child);
    message.protocol = detail::takeString(variant, 5);
    message.host = detail::takeString(variant, 6);
    child = g_variant_get_child_value(variant, 7);
    message.port = g_variant_get_int32(child);
    g_variant_unref(child);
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
    GVariant* child = g_variant_get_child_value(variant, 0);
    input.pageId = g_variant_get_uint64(child);
    g_variant_unref(child);
    child = g_variant_get_child_value(variant, 1);
    input.isMainFrame = g_variant_get_boolean(child) != FALSE;
    g_variant_unref(child);
    return input;
}

inline GVariant* encode(const Evaluate& request) {
    return g_variant_new(evaluateType, request.frameId, request.script.c_str());
}

inline std::optional<Evaluate> decodeEvaluate(GVariant* variant) {
    if (!detail::hasType(variant, evaluateType)) {
        return std::nullopt;
    }
    Evaluate request;
    GVariant* child = g_variant_get_child_value(variant, 0);
    request.frameId = g_variant_get_uint64(child);
    g_variant_unref(child);
    request.script = detail::takeString(variant, 1);
    return request;
}

inline GVariant* encode(const Reply& reply) {
    return g_variant_new(replyType, static_cast<gboolean>(reply.done), reply.error.c_str());
}

inline std::optional<Reply> decodeReply(GVariant* variant) {
    if (!detail::hasType(variant, replyType)) {
        return std::nullopt;
    }
    Reply reply;
    GVariant* child = g_variant_get_child_value(variant, 0);
    reply.done = g_variant_get_boolean(child) != FALSE;
    g_variant_unref(child);
    reply.error = detail::takeString(variant, 1);
    return reply;
}

} // namespace vantel::gtk::messages
