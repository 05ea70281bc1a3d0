#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vantel {

using Json = nlohmann::json;

// Parses a JSON text whose top level is an object or an array; anything else, malformed text,
// invalid UTF-8 or nesting deeper than maxJsonDepth gives no value. Never throws.
std::optional<Json> parseJson(std::string_view text);

// parseJson for a text whose top level must be an object.
std::optional<Json> parseJsonObject(std::string_view text);

// Deeper documents are refused: parsed values are later serialised and destroyed recursively.
inline constexpr int maxJsonDepth = 512;

} // namespace vantel
