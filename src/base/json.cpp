/*
 * Parses JSON in two ways: into Json values, with a limit on nesting, and into a JsonObjectText,
 * which keeps each top-level member as its original text. For the second, Scanner checks the
 * syntax and reports positions, and the text between two positions is stored unparsed. A member
 * becomes a Json value only when value() asks for it, so untouched members are written back with
 * their own spelling of numbers and escapes. Failures in parsing or serialising come back as an
 * empty optional, not as an exception.
 */
#include "base/json.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cstdint>

namespace vantel {

namespace {

// Nesting depth of arrays and objects, counted outside strings.
bool withinDepth(std::string_view text) {
    // Brackets are counted before parsing, so text that is too deep never reaches the parser.
    // Mismatched brackets are not noticed here; the parser rejects those.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // In "a\"]" the escaped quote does not end the string, so the bracket after it is not
            // counted.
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
            // Exactly maxJsonDepth open brackets pass; one more fails.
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

// Any JSON value, scalars included.
std::optional<Json> parseValue(std::string_view text) {
    // The parser takes a NUL byte for the end of the text and would ignore whatever follows;
    // JSON allows none, not even inside a string.
    if (text.find('\0') != std::string_view::npos || !withinDepth(text)) {
        return std::nullopt;
    }
    try {
        // With exceptions turned off, a syntax error gives a discarded value, which is turned into
        // no value below. The whole text must be one value; anything but space after it is an
        // error.
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception&) {
        // Reached by what can still be thrown, such as a failed allocation.
        return std::nullopt;
    }
}

// Checks JSON text without building values; an explicit stack instead of recursion.
class Scanner {
public:
    // Only a view is held, so the text must outlive the scanner.
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t position() const { return at_; }
    bool atEnd() const { return at_ == text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[at_]; }

    bool take(char c) {
        // peek() gives NUL at the end as well as for a real NUL byte, so the end is checked
        // separately before moving on.
        if (peek() != c || atEnd()) {
            return false;
        }
        ++at_;
        return true;
    }

    void skipByteOrderMark() {
        if (text_.substr(at_, 3) == "\xEF\xBB\xBF") {
            at_ += 3;
        }
    }

    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++at_;
        }
    }

    // Expects the opening quote at the current position and stops just after the closing one.
    // Escapes are checked but not decoded. On failure the position is left wherever the error was
    // found, so callers must give up and not try something else.
    bool string() {
        if (!take('"')) {
            return false;
        }
        for (;;) {
            if (atEnd()) {
                return false;
            }
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // JSON requires control characters in strings to be escaped, so a raw line feed or tab
            // fails.
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                ++at_;
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x80) {
                ++at_;
            } else if (!utf8Sequence()) {
                return false;
            }
        }
    }

    bool number() {
        take('-');
        // A leading zero stands alone: for "01" the number ends after the 0, and the caller then
        // fails on the 1, where it expects a comma, a closing bracket or the end.
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        // A point or an exponent needs at least one digit after it, so "1." and "1e+" fail.
        if (take('.') && !digits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        return true;
    }

    // One whole value, however deeply nested.
    bool value() {
        // Holds the kind of each container still open, innermost last. For [1,{"a":2}] it grows to
        // '[' and then '{', and each closing bracket removes one. Memory on the heap, not the call
        // stack, bounds the depth.
        std::vector<char> open;
        for (;;) {
            skipSpace();
            // A value begins here.
            if (take('{')) {
                skipSpace();
                // An empty container is complete at once and is never pushed; it goes on to the
                // closing loop like a scalar.
                if (!take('}')) {
                    open.push_back('{');
                    if (!memberName()) {
                        return false;
                    }
                    continue;
                }
            } else if (take('[')) {
                skipSpace();
                if (!take(']')) {
                    open.push_back('[');
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value ended: close what ends with it, then expect the next element.
            for (;;) {
                // Returning before any space is skipped leaves the position right at the value's
                // end, so the text cut out by the caller has no trailing space.
                if (open.empty()) {
                    return true;
                }
                skipSpace();
                if (take(',')) {
                    // After a comma an object needs another name, while an array goes straight to
                    // its next value. For "[1,]" the outer loop then finds ']' where a value must
                    // begin and fails.
                    if (open.back() == '{' && !memberName()) {
                        return false;
                    }
                    break;
                }
                // The bracket must match the innermost container, so "[1}" fails.
                if (!take(open.back() == '{' ? '}' : ']')) {
                    return false;
                }
                open.pop_back();
            }
        }
    }

    // A member's name and the colon after it.
    bool memberName() {
        skipSpace();
        if (!string()) {
            return false;
        }
        skipSpace();
        return take(':');
    }

private:
    bool digits() {
        const std::size_t start = at_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    bool word(std::string_view expected) {
        // substr() is cut short near the end of the text, so a partial word simply compares
        // unequal.
        if (text_.substr(at_, expected.size()) != expected) {
            return false;
        }
        at_ += expected.size();
        return true;
    }

    bool scalar() {
        switch (peek()) {
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            // The first character decides; anything that cannot start a value, including the end
            // of the text, gives false.
            return (peek() == '-' || (peek() >= '0' && peek() <= '9')) && number();
        }
    }

    std::optional<unsigned> hex4() {
        // The position never passes the end, so this subtraction cannot wrap round.
        if (text_.size() - at_ < 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // After a backslash. Surrogates must come in pairs, as the parser behind value() demands.
    bool escape() {
        if (atEnd()) {
            return false;
        }
        const char c = text_[at_++];
        if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
            return true;
        }
        if (c != 'u') {
            return false;
        }
        const auto unit = hex4();
        // A low surrogate may not come first.
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
            return false;
        }
        if (*unit < 0xD800 || *unit > 0xDBFF) {
            return true;
        }
        if (!word("\\u")) {
            return false;
        }
        const auto low = hex4();
        return low && *low >= 0xDC00 && *low <= 0xDFFF;
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    bool utf8Sequence() {
        const auto step = text::decodeUtf8(text_.substr(at_));
        if (!step.valid) {
            return false;
        }
        at_ += step.length;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// A value serialised as a member of the top-level object: indented one level deeper.
std::string memberText(const Json& value) {
    // The top-level braces are written by serialised(), so nested lines need two more spaces: the
    // inner line of {"a": 1} moves from two spaces to four, and its closing brace from none to
    // two. The first line is not indented because it follows the member's name.
    std::string text = value.dump(2);
    std::string indented;
    indented.reserve(text.size());
    for (char c : text) {
        indented.push_back(c);
        // dump() escapes line feeds inside strings, so each one here is between tokens.
        if (c == '\n') {
            indented += "  ";
        }
    }
    return indented;
}

} // namespace

std::optional<Json> parseJson(std::string_view text) {
    std::optional<Json> value = parseValue(text);
    // A scalar on its own is valid JSON but is refused here.
    if (!value || !(value->is_object() || value->is_array())) {
        return std::nullopt;
    }
    return value;
}

std::optional<Json> parseJsonObject(std::string_view text) {
    std::optional<Json> parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<JsonObjectText> JsonObjectText::parse(std::string_view text) {
    // The scanner has no depth limit, so a member nested deeper than maxJsonDepth is still kept
    // and written back; only value() gives nothing for it.
    Scanner scanner(text);
    scanner.skipByteOrderMark();
    scanner.skipSpace();
    if (!scanner.take('{')) {
        return std::nullopt;
    }
    JsonObjectText object;
    scanner.skipSpace();
    if (!scanner.take('}')) {
        for (;;) {
            scanner.skipSpace();
            const std::size_t nameStart = scanner.position();
            if (!scanner.string()) {
                return std::nullopt;
            }
            const std::string_view nameText = text.substr(nameStart, scanner.position() - nameStart);
            scanner.skipSpace();
            if (!scanner.take(':')) {
                return std::nullopt;
            }
            scanner.skipSpace();
            const std::size_t valueStart = scanner.position();
            if (!scanner.value()) {
                return std::nullopt;
            }
            const std::optional<Json> name = parseValue(nameText);
            if (!name || !name->is_string()) {
                return std::nullopt;
            }
            const std::string valueText(text.substr(valueStart, scanner.position() - valueStart));
            // For a repeated name the last value wins, and names in members_ stay unique.
            if (Member* existing = object.find(name->get_ref<const std::string&>())) {
                existing->text = valueText;
            } else {
                object.members_.push_back(Member{name->get<std::string>(), valueText});
            }
            scanner.skipSpace();
            if (scanner.take(',')) {
                continue;
            }
            if (scanner.take('}')) {
                break;
            }
            return std::nullopt;
        }
    }
    scanner.skipSpace();
    // Anything but space after the closing brace makes the whole text invalid.
    if (!scanner.atEnd()) {
        return std::nullopt;
    }
    return object;
}

JsonObjectText::Member* JsonObjectText::find(std::string_view name) {
    const auto found = std::find_if(members_.begin(), members_.end(),
                                    [&](const Member& member) { return member.name == name; });
    // The pointer goes into members_, so it holds only until a member is added.
    return found == members_.end() ? nullptr : &*found;
}

const JsonObjectText::Member* JsonObjectText::find(std::string_view name) const {
    // The cast is sound because the other overload changes nothing, and the result becomes const
    // again on return.
    return const_cast<JsonObjectText*>(this)->find(name);
}

bool JsonObjectText::contains(std::string_view name) const {
    return find(name) != nullptr;
}

std::optional<Json> JsonObjectText::value(std::string_view name) const {
    const Member* member = find(name);
    // No value means the member is absent, too deep or marked as unserialisable. A member that is
    // null gives a Json null instead, so the two can be told apart.
    return member ? parseValue(member->text) : std::nullopt;
}

void JsonObjectText::set(const std::string& name, const Json& value) {
    // dump() throws on a string that is not UTF-8. No JSON text is empty, so an empty text
    // marks the member as one that cannot be serialised; serialised() then gives nothing.
    std::string text;
    try {
        text = memberText(value);
    } catch (const std::exception&) {
        text.clear();
    }
    if (Member* existing = find(name)) {
        existing->text = std::move(text);
    } else {
        members_.push_back(Member{name, std::move(text)});
    }
}

std::optional<std::string> JsonObjectText::serialised() const {
    std::vector<const Member*> sorted;
    sorted.reserve(members_.size());
    // One marked member fails the whole result, so a caller never gets text with that member
    // silently left out.
    for (const Member& member : members_) {
        if (member.text.empty()) {
            return std::nullopt;
        }
        sorted.push_back(&member);
    }
    // Sorting pointers leaves members_ in its own order and copies no texts. Names compare byte by
    // byte, so "B" comes before "a", and the output does not depend on the order of insertion.
    std::sort(sorted.begin(), sorted.end(),
              [](const Member* a, const Member* b) { return a->name < b->name; });
    if (sorted.empty()) {
        return "{}\n";
    }
    try {
        std::string text = "{\n";
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            // The name is escaped anew by dump(), which throws if set() was given a name that is
            // not UTF-8; the catch below turns that into no result. The value's text goes in as
            // stored.
            text += "  " + Json(sorted[i]->name).dump() + ": " + sorted[i]->text;
            text += i + 1 < sorted.size() ? ",\n" : "\n";
        }
        text += "}\n";
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace vantel
