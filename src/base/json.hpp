#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantel {

using Json = nlohmann::json;

// Parses a JSON text whose top level is an object or an array; anything else, malformed text,
// invalid UTF-8, a NUL byte or nesting deeper than maxJsonDepth gives no value. Never throws.
std::optional<Json> parseJson(std::string_view text);

// parseJson for a text whose top level must be an object.
std::optional<Json> parseJsonObject(std::string_view text);

// Deeper documents are refused: parsed values are later serialised and destroyed recursively.
inline constexpr int maxJsonDepth = 512;

// A JSON object held as the text of each member's value, exactly as it was read. A file that
// several programs share can then be rewritten with a few members changed while every other
// member keeps its bytes: numbers beyond a double's range or precision, exponents, escapes
// and nesting of any depth survive, since they are never converted.
class JsonObjectText {
public:
    JsonObjectText() = default;

    // Accepts exactly the JSON texts (RFC 8259, UTF-8, an optional byte order mark) whose top
    // level is an object; a later member of the same name replaces an earlier one. Checking
    // needs no recursion, so no depth is too deep. Never throws.
    static std::optional<JsonObjectText> parse(std::string_view text);

    bool contains(std::string_view name) const;
    // The member's value, or nothing when it is missing or beyond what Json holds (a number
    // out of a double's range, nesting deeper than maxJsonDepth).
    std::optional<Json> value(std::string_view name) const;
    // Replaces the member's value, or adds the member.
    void set(const std::string& name, const Json& value);

    // Pretty-printed, members in sorted order of their names, ending with a line feed. Members
    // that were read keep their text; set ones are serialised. Nothing when a set value cannot
    // be serialised (a string that is not UTF-8).
    std::optional<std::string> serialised() const;

private:
    struct Member {
        std::string name;
        // The member's JSON text, exactly as read, or as serialised when set.
        std::string text;
    };
    Member* find(std::string_view name);
    const Member* find(std::string_view name) const;

    std::vector<Member> members_;
};

} // namespace vantel
