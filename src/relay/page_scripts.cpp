/*
 * Builds the JavaScript source that is run in the door's documents. Both script builders compare
 * location.origin with the text from bareOrigin, and each value they insert first passes through
 * javaScriptString, because it lands inside a single-quoted literal. The relay script is an
 * embedded text with one marker to fill in, and its shape is checked at compile time. Nothing here
 * keeps state, so the calls may come in any order.
 */
#include "relay/page_scripts.hpp"

#include "base/text.hpp"
#include "relay/relay_js.hpp"
#include "rules/config.hpp"

#include <utility>

namespace vantel {

namespace {

// The one place in relay.js where the bare origin goes (inside a single-quoted string).
constexpr std::string_view originMarker = "@VANTEL_BARE_ORIGIN@";

// Index-based, so that it stays a constant expression under the sanitizers too.
constexpr std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    // Adding on the left avoids unsigned wrap-around when part is longer than text. Moving one
    // place at a time counts overlapping matches too.
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        std::size_t matched = 0;
        while (matched < part.size() && text[at + matched] == part[matched]) {
            ++matched;
        }
        count += matched == part.size() ? 1 : 0;
    }
    return count;
}

constexpr std::string_view relayHead = "(function () {\n  if (location.origin !== '@VANTEL_BARE_ORIGIN@'";
// The slice is as long as the head, so one occurrence means an exact match at the very start.
static_assert(occurrences(embedded::relayJs.substr(0, relayHead.size()), relayHead) == 1,
              "relay.js must open with its origin check");
// The head already contains the marker, so this single one is the one in the origin check.
static_assert(occurrences(embedded::relayJs, originMarker) == 1, "relay.js must hold the origin marker once");

constexpr char32_t replacementCharacter = 0xFFFD;

void appendUnicodeEscape(std::string& out, char32_t codePoint) {
    constexpr std::string_view digits = "0123456789abcdef";
    out += "\\u";
    // Four hex digits, highest first: 0x2028 gives 2, 0, 2, 8. Code points above 0xFFFF would lose
    // their upper bits, so callers must not pass them.
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += digits[(codePoint >> shift) & 0xF];
    }
}

} // namespace

std::string javaScriptString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const text::Utf8Step step = text::decodeUtf8(text);
        const char32_t codePoint = step.codePoint;
        // One U+FFFD for each byte of an ill-formed sequence.
        const std::size_t length = step.valid ? step.length : 1;
        switch (codePoint) {
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
            // Before ES2019 these two ended a line even inside a string literal, which made the
            // script a syntax error.
            const bool lineSeparator = codePoint == 0x2028 || codePoint == 0x2029;
            if (control || lineSeparator || codePoint == replacementCharacter) {
                appendUnicodeEscape(out, codePoint);
            } else {
                out.append(text.substr(0, length));
            }
        }
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string bareOrigin(const Url& door) {
    const std::optional<std::string> scheme = door.scheme();
    const std::optional<std::string> host = door.host();
    if (!scheme || !host || scheme->empty() || host->empty()) {
        return {};
    }
    const std::optional<int> port = AppRules::originPort(door);
    return *scheme + "://" + *host + (port ? ":" + std::to_string(*port) : "");
}

std::string relayScript(const Url& door) {
    std::string script(embedded::relayJs);
    const std::size_t at = script.find(originMarker);
    // The find needs no npos check, as the assertions above guarantee the marker.
    script.replace(at, originMarker.size(), javaScriptString(bareOrigin(door)));
    return script;
}

std::string handOverScript(const Url& door, std::string_view port, std::string_view token) {
    // JSON.stringify runs in the page, so port and token need escaping only for JavaScript here.
    // setItem can throw when storage is denied or full; the catch drops that, and nothing is
    // stored.
    return "if (location.origin === '" + javaScriptString(bareOrigin(door)) +
           "') { try { sessionStorage.setItem('vantel.helper', JSON.stringify({port:'" +
           javaScriptString(port) + "', token:'" + javaScriptString(token) + "'})); } catch (e) {} }";
}

} // namespace vantel
