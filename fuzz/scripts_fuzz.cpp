// The script builders: whatever text goes in, the script evaluated in JavaScriptCore hands the
// page the very same string (for text that is valid UTF-8), and nothing else runs.

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "relay/page_scripts.hpp"
#include "rules/updates.hpp"

#include <cstddef>
#include <cstdint>
#include <jsc/jsc.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

JSCContext* context() {
    static JSCContext* shared = [] {
        JSCContext* made = jsc_context_new();
        // The page's functions record what they were called with; anything else a script does
        // shows in __calls too.
        g_object_unref(jsc_context_evaluate(made, R"(
            var window = globalThis;
            function reset() { globalThis.__calls = 0; globalThis.__got = undefined; }
            window.__vantelUpdate = function (reply) { __calls++; __got = reply; };
        )",
                                            -1));
        return made;
    }();
    return shared;
}

std::optional<std::string> stringOf(JSCValue* value) {
    if (value == nullptr || !jsc_value_is_string(value)) {
        return std::nullopt;
    }
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data == nullptr ? "" : data, size);
}

// Evaluates `script`, then `expression`, and gives the latter's string value.
std::optional<std::string> evaluate(const std::string& script, const char* expression) {
    JSCContext* js = context();
    g_object_unref(jsc_context_evaluate(js, "reset()", -1));
    g_object_unref(jsc_context_evaluate(js, script.data(), static_cast<gssize>(script.size())));
    if (jsc_context_get_exception(js) != nullptr) {
        jsc_context_clear_exception(js);
        return std::nullopt;
    }
    g_autoptr(JSCValue) value = jsc_context_evaluate(js, expression, -1);
    return stringOf(value);
}

int calls() {
    g_autoptr(JSCValue) value = jsc_context_evaluate(context(), "__calls", -1);
    return jsc_value_to_int32(value);
}

// Splits the input into up to three texts at NUL-free separators: the byte 0x1f.
std::vector<std::string> pieces(std::string_view input) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() < 2) {
        const std::size_t at = input.find('\x1f', start);
        if (at == std::string_view::npos) {
            break;
        }
        out.emplace_back(input.substr(start, at - start));
        start = at + 1;
    }
    out.emplace_back(input.substr(start));
    while (out.size() < 3) {
        out.emplace_back();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> texts = pieces(input);
    const std::string& a = texts[0];
    const std::string& b = texts[1];
    const std::string& c = texts[2];
    const bool valid =
        vantel::text::isValidUtf8(a) && vantel::text::isValidUtf8(b) && vantel::text::isValidUtf8(c);

    // A single-quoted literal gives back the text itself.
    const auto literal = evaluate("__got = '" + vantel::javaScriptString(a) + "'", "__got");
    check(literal.has_value(), "a string literal evaluates");
    if (vantel::text::isValidUtf8(a)) {
        check(*literal == a, "a string literal gives back its text");
    }

    // An update reply calls the page once with state, message and version unchanged.
    const std::string reply =
        vantel::AppRules::updateReply(a, b, c.empty() ? std::nullopt : std::optional(c));
    evaluate(reply, "''");
    check(calls() == 1, "an update reply calls the page exactly once");
    if (valid) {
        check(evaluate(reply, "__got.state") == a, "an update reply gives back its state");
        check(evaluate(reply, "__got.message") == b, "an update reply gives back its message");
        if (!c.empty()) {
            check(evaluate(reply, "__got.version") == c, "an update reply gives back its version");
        }
    }
    return 0;
}
