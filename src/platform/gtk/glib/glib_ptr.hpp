#pragma once

// Owning wrappers for the GLib resources the backend holds: GObject references, GVariant
// references, GError, g_malloc'ed strings and signal connections. Only GLib headers here, so
// the web-process extension can use it as well.

#include <glib-object.h>
#include <glib.h>
#include <string>
#include <utility>

namespace vantel::gtk {

// One strong reference to a GObject (or a derived type).
template <typename T> class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" result). A floating reference
    // is sunk, so the pointer always owns a real one.
    static GObjectPtr adopt(T* object) {
        GObjectPtr ptr;
        if (object != nullptr && g_object_is_floating(object)) {
            g_object_ref_sink(object);
        }
        ptr.object_ = object;
        return ptr;
    }
    // Adds a reference of its own (a "transfer none" result).
    static GObjectPtr retain(T* object) {
        GObjectPtr ptr;
        ptr.object_ = object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr;
        return ptr;
    }

    GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
        if (object_ != nullptr) {
            g_object_ref(object_);
        }
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset() {
        if (object_ != nullptr) {
            g_object_unref(std::exchange(object_, nullptr));
        }
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// A GVariant reference; floating references are sunk.
class GVariantPtr {
public:
    GVariantPtr() = default;
    explicit GVariantPtr(GVariant* variant)
        : variant_(variant != nullptr ? g_variant_ref_sink(variant) : nullptr) {}
    GVariantPtr(const GVariantPtr& other)
        : variant_(other.variant_ != nullptr ? g_variant_ref(other.variant_) : nullptr) {}
    GVariantPtr(GVariantPtr&& other) noexcept : variant_(std::exchange(other.variant_, nullptr)) {}
    GVariantPtr& operator=(GVariantPtr other) noexcept {
        std::swap(variant_, other.variant_);
        return *this;
    }
    ~GVariantPtr() {
        if (variant_ != nullptr) {
            g_variant_unref(variant_);
        }
    }
    GVariant* get() const { return variant_; }
    explicit operator bool() const { return variant_ != nullptr; }

private:
    GVariant* variant_ = nullptr;
};

// An error filled in by a GLib call; pass out() as the GError** argument.
class GErrorPtr {
public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() { g_clear_error(&error_); }

    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    std::string message() const {
        return error_ != nullptr && error_->message != nullptr ? error_->message : "";
    }

private:
    GError* error_ = nullptr;
};

// A string the caller must g_free.
class GCharPtr {
public:
    GCharPtr() = default;
    explicit GCharPtr(gchar* text) : text_(text) {}
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    GCharPtr(GCharPtr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    GCharPtr& operator=(GCharPtr&& other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    ~GCharPtr() { g_free(text_); }

    const gchar* get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }
    std::string str() const { return text_ != nullptr ? std::string(text_) : std::string(); }

private:
    gchar* text_ = nullptr;
};

// A signal handler connection, disconnected when this goes away (unless the instance is
// already gone: the connection holds a weak reference to it).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong handlerId) : handlerId_(handlerId) {
        g_weak_ref_init(&instance_, instance);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept { moveFrom(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            moveFrom(other);
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (handlerId_ == 0) {
            return;
        }
        if (gpointer instance = g_weak_ref_get(&instance_); instance != nullptr) {
            g_signal_handler_disconnect(instance, handlerId_);
            g_object_unref(instance);
        }
        g_weak_ref_clear(&instance_);
        handlerId_ = 0;
    }

private:
    void moveFrom(SignalConnection& other) {
        handlerId_ = std::exchange(other.handlerId_, 0);
        if (handlerId_ != 0) {
            gpointer instance = g_weak_ref_get(&other.instance_);
            g_weak_ref_clear(&other.instance_);
            g_weak_ref_init(&instance_, instance);
            if (instance != nullptr) {
                g_object_unref(instance);
            }
        }
    }

    GWeakRef instance_{};
    gulong handlerId_ = 0;
};

// A plain function as the GCallback GLib's signal and closure functions take.
template <typename R, typename... Args> GCallback toGCallback(R (*function)(Args...)) {
    return reinterpret_cast<GCallback>(function);
}

// Connects `callback` (a plain function taking the signal's arguments and `data` last). The
// callback must not let an exception escape.
template <typename R, typename... Args>
SignalConnection connectSignal(gpointer instance, const char* signal, R (*callback)(Args...), gpointer data) {
    const gulong id =
        g_signal_connect_data(instance, signal, toGCallback(callback), data, nullptr, GConnectFlags{});
    return SignalConnection(instance, id);
}

// Bytes that own `text`, moved in without a copy; one reference, the caller's.
inline GBytes* bytesHolding(std::string&& text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

} // namespace vantel::gtk
