#pragma once

// What the extension's parts share: its log line, the clearing of script exceptions, and the
// engine's C interface for the relay's hot paths. A call through the GLib interface makes a
// GObject wrapper for every value it takes or gives; the C interface works on the values
// themselves, which is several times cheaper for a small message.

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>
#include <jsc/jsc.h>
#include <string>
#include <utility>
#include <webkit2/webkit-web-extension.h>

namespace vantel::gtk::webext {

inline void logLine(const std::string& line) {
    g_printerr("%s\n", line.c_str());
}

// Clears a pending exception of `context`, logging it under `what`.
inline void clearException(JSCContext* context, const char* what) {
    if (JSCException* exception = jsc_context_get_exception(context); exception != nullptr) {
        logLine(std::string("web extension: ") + what + ": " + jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
}

// An owned JSStringRef.
class ScriptString {
public:
    ScriptString() = default;
    explicit ScriptString(const char* text) : string_(JSStringCreateWithUTF8CString(text)) {}
    static ScriptString adopt(JSStringRef string) {
        ScriptString owned;
        owned.string_ = string;
        return owned;
    }
    ScriptString(ScriptString&& other) noexcept : string_(std::exchange(other.string_, nullptr)) {}
    ScriptString& operator=(ScriptString&& other) noexcept {
        std::swap(string_, other.string_);
        return *this;
    }
    ScriptString(const ScriptString&) = delete;
    ScriptString& operator=(const ScriptString&) = delete;
    ~ScriptString() {
        if (string_ != nullptr) {
            JSStringRelease(string_);
        }
    }
    JSStringRef get() const { return string_; }
    explicit operator bool() const { return string_ != nullptr; }

private:
    JSStringRef string_ = nullptr;
};

// A value kept from the collector while it is held anywhere but on the stack, with the context
// it belongs to.
class HeldValue {
public:
    HeldValue() = default;
    HeldValue(JSContextRef context, JSValueRef value)
        : context_(JSGlobalContextRetain(JSContextGetGlobalContext(context))), value_(value) {
        JSValueProtect(context_, value_);
    }
    HeldValue(HeldValue&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)), value_(std::exchange(other.value_, nullptr)) {}
    HeldValue& operator=(HeldValue&& other) noexcept {
        std::swap(context_, other.context_);
        std::swap(value_, other.value_);
        return *this;
    }
    HeldValue(const HeldValue&) = delete;
    HeldValue& operator=(const HeldValue&) = delete;
    ~HeldValue() { reset(); }
    void reset() {
        if (context_ != nullptr) {
            JSValueUnprotect(context_, value_);
            JSGlobalContextRelease(context_);
            context_ = nullptr;
            value_ = nullptr;
        }
    }
    JSValueRef get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    JSGlobalContextRef context_ = nullptr;
    JSValueRef value_ = nullptr;
};

// The UTF-8 of `string` (empty for none). Like the GLib interface, the conversion ends at a
// lone surrogate.
inline std::string utf8Of(JSStringRef string) {
    std::string text;
    if (string == nullptr) {
        return text;
    }
    text.resize(JSStringGetMaximumUTF8CStringSize(string));
    const std::size_t written = JSStringGetUTF8CString(string, text.data(), text.size());
    text.resize(written > 0 ? written - 1 : 0);
    return text;
}

// A value as text, as String(value) gives it; empty when that throws.
inline std::string textOf(JSContextRef context, JSValueRef value) {
    JSValueRef exception = nullptr;
    const ScriptString string = ScriptString::adopt(JSValueToStringCopy(context, value, &exception));
    return exception == nullptr ? utf8Of(string.get()) : std::string();
}

// Logs a thrown `exception` (if any) under `what`.
inline void logException(JSContextRef context, JSValueRef exception, const char* what) {
    if (exception != nullptr) {
        logLine(std::string("web extension: ") + what + ": " + textOf(context, exception));
    }
}

// The script context of `frame`'s document in the page's own world, as the C interface names it
// (the same context webkit_frame_get_js_context wraps); the frame holds it.
inline JSGlobalContextRef pageContext(WebKitFrame* frame) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return webkit_frame_get_javascript_global_context(frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

} // namespace vantel::gtk::webext
