#include "base/json.hpp"

namespace vantel {

namespace {

// Nesting depth of arrays and objects, counted outside strings.
bool withinDepth(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxJsonDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

std::optional<Json> parseJson(std::string_view text) {
    if (!withinDepth(text)) {
        return std::nullopt;
    }
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() || !(value.is_object() || value.is_array())) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> parseJsonObject(std::string_view text) {
    std::optional<Json> parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace vantel
