/*
 * Splits an address into its parts, repairs text the URI parser would refuse, and builds new
 * addresses. Url::parse is the centre: parseEncoding, fromFilePath and appendingPathComponent each
 * prepare a text and pass it through parse, so the stored parts agree with the stored text. Parts
 * stay as written, and decoding happens on the way out, in queryItems and filePath. Two encoders
 * serve different input: percentEncode takes raw text and escapes a "%", while appendEncoded takes
 * an address and keeps the escapes it already has.
 */
#include "base/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <uriparser/Uri.h>

namespace vantel {

namespace {

// A null start means the part is absent, while a part that is present but empty gives an empty
// string. The characters are copied, so the result outlives the parser's structure.
std::optional<std::string> range(const UriTextRangeA& r) {
    if (r.first == nullptr) {
        return std::nullopt;
    }
    return std::string(r.first, r.afterLast);
}

// Gives 0 to 15, or -1 for a character that is no hex digit; 'b' gives 98 - 97 + 10 = 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// "/" passes, so a component "a/b" adds two segments. "?", "#" and "%" do not pass: they would
// start a query or fragment, or read as an escape.
bool isPathCharacter(unsigned char c) {
    static constexpr std::string_view allowed = "!$&'()*+,;=:@/";
    return isUnreserved(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Expects text that is not encoded yet. With the predicates used here "%" is escaped too, so "50%"
// becomes "50%25" and decodes back to what was given.
template <typename Allowed> std::string percentEncode(std::string_view text, Allowed allowed) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Unsigned, because a negative char would give a negative index into hexDigits. Byte 0xC3
        // gives digits 12 and 3, so "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (allowed(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0x0f]);
        }
    }
    return out;
}

bool isSubDelimiter(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHex(char c) {
    return hexValue(c) >= 0;
}

// Appends `part` with every byte outside `allowed` percent-encoded; a "%" stays only when two hex
// digits follow it.
template <typename Allowed> void appendEncoded(std::string& out, std::string_view part, Allowed allowed) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto c = static_cast<unsigned char>(part[i]);
        // The bound makes sure both digits exist: in "%41" the test is 2 < 3, while "%4" at the
        // end fails it and becomes "%254".
        const bool escape = c == '%' && i + 2 < part.size() && isHex(part[i + 1]) && isHex(part[i + 2]);
        if (escape || (c != '%' && allowed(c))) {
            out.push_back(part[i]);
        } else {
            out.push_back('%');
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0x0f]);
        }
    }
}

// Keeps text before a ":" from passing as a scheme unless it starts with a letter. The casts
// matter because the cctype functions are undefined for negative values.
bool isSchemeText(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

std::string encodeInvalidCharacters(std::string_view text) {
    auto pchar = [](unsigned char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@'; };
    std::string out;
    out.reserve(text.size());
    std::string_view rest = text;

    // Only a ":" that comes before any "/", "?" or "#" can end a scheme; in "a/b:c" the first hit
    // is "/", so there is none.
    const std::size_t schemeEnd = rest.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':' &&
        isSchemeText(rest.substr(0, schemeEnd))) {
        out.append(rest.substr(0, schemeEnd + 1));
        rest.remove_prefix(schemeEnd + 1);
    }
    if (rest.substr(0, 2) == "//") {
        out.append("//");
        rest.remove_prefix(2);
        // Without a later delimiter find_first_of gives npos, and min turns that into the end of
        // the text.
        const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
        std::string_view authority = rest.substr(0, authorityEnd);
        rest.remove_prefix(authorityEnd);
        // The user part runs to the last "@"; an "@" inside it is not allowed.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            // "@" is missing from this set, so "a@b@h" becomes "a%40b@h" and the host stays "h".
            appendEncoded(out, authority.substr(0, at),
                          [](unsigned char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; });
            out.push_back('@');
            authority.remove_prefix(at + 1);
        }
        // Brackets belong only around an IP literal at the start of the host.
        if (!authority.empty() && authority.front() == '[') {
            // Without a closing bracket nothing is taken here, and the "[" is escaped as "%5B"
            // with the rest of the host below.
            const std::size_t close = authority.find(']');
            if (close != std::string_view::npos) {
                appendEncoded(out, authority.substr(0, close + 1), [](unsigned char c) {
                    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '[' || c == ']';
                });
                authority.remove_prefix(close + 1);
            }
        }
        // What remains is the host with its port, or just what follows an IP literal. ":" must
        // pass to keep the port apart.
        appendEncoded(out, authority,
                      [](unsigned char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; });
    }
    // The fragment is found before the query, since a "?" after the "#" belongs to the fragment.
    const std::size_t fragmentStart = rest.find('#');
    const std::string_view beforeFragment = rest.substr(0, fragmentStart);
    const std::size_t queryStart = beforeFragment.find('?');
    appendEncoded(out, beforeFragment.substr(0, queryStart),
                  [&](unsigned char c) { return pchar(c) || c == '/'; });
    auto queryOrFragment = [&](unsigned char c) { return pchar(c) || c == '/' || c == '?'; };
    // The "?" is written even when nothing follows it, so an empty query does not turn into an
    // absent one.
    if (queryStart != std::string_view::npos) {
        out.push_back('?');
        appendEncoded(out, beforeFragment.substr(queryStart + 1), queryOrFragment);
    }
    if (fragmentStart != std::string_view::npos) {
        out.push_back('#');
        appendEncoded(out, rest.substr(fragmentStart + 1), queryOrFragment);
    }
    return out;
}

std::optional<Url> Url::parseEncoding(std::string_view text) {
    return parse(encodeInvalidCharacters(text));
}

std::string Url::loggable() const {
    std::string out;
    if (scheme_) {
        out += *scheme_ + ":";
    }
    if (host_) {
        out += "//" + *host_;
        if (port_) {
            out += ":" + std::to_string(*port_);
        }
    }
    out += path_;
    return out;
}

// One pass, so decoded output is not decoded again: "%2541" gives "%41". A "%" without two hex
// digits after it is copied as it stands.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Works in two steps: uriparser judges the syntax and supplies scheme, user, host and port, then a
// plain split supplies authority, path, query and fragment.
std::optional<Url> Url::parse(std::string_view text) {
    UriUriA uri;
    const char* errorAt = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorAt) != URI_SUCCESS) {
        return std::nullopt;
    }
    Url url;
    url.text_ = std::string(text);
    url.scheme_ = range(uri.scheme);
    url.user_ = range(uri.userInfo);
    url.host_ = range(uri.hostText);
    // The parser reports an IP literal without its brackets; they belong to the host as written.
    if (url.host_ && (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr)) {
        url.host_ = "[" + *url.host_ + "]";
    }
    const std::optional<std::string> portText = range(uri.portText);
    // Everything needed from the structure has been copied or tested by now; nothing below may
    // read it.
    uriFreeUriMembersA(&uri);

    if (portText && !portText->empty()) {
        int port = 0;
        const char* end = portText->data() + portText->size();
        auto [stop, error] = std::from_chars(portText->data(), end, port);
        // Overflow shows up as an error from from_chars, and 65536 fails the range test; either
        // one rejects the whole address.
        if (error != std::errc() || stop != end || port < 0 || port > 65535) {
            return std::nullopt;
        }
        url.port_ = port;
    }

    // The parser has checked the syntax, so the plain component split of RFC 3986 (Appendix B)
    // finds the same parts and tells an empty path, query or fragment from an absent one.
    std::string_view rest = text;
    const std::size_t schemeEnd = rest.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':' && url.scheme_) {
        rest.remove_prefix(schemeEnd + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
        url.authority_ = std::string(rest.substr(0, authorityEnd));
        rest.remove_prefix(authorityEnd);
    }
    const std::size_t fragmentStart = rest.find('#');
    if (fragmentStart != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(fragmentStart + 1));
        rest = rest.substr(0, fragmentStart);
    }
    const std::size_t queryStart = rest.find('?');
    if (queryStart != std::string_view::npos) {
        url.query_ = std::string(rest.substr(queryStart + 1));
        rest = rest.substr(0, queryStart);
    }
    url.path_ = std::string(rest);
    return url;
}

Url Url::fromFilePath(const std::filesystem::path& path) {
    const std::string absolute = std::filesystem::absolute(path).string();
    auto allowed = [](unsigned char c) { return isUnreserved(c) || c == '/'; };
    return *parse("file://" + percentEncode(absolute, allowed));
}

// Splits first and decodes afterwards, so an escaped "&" or "=" stays inside its name or value.
// "a=1&b&c=x=y" gives a with "1", b without a value, and c with "x=y".
std::vector<std::pair<std::string, std::optional<std::string>>> Url::queryItems() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    if (!query_ || query_->empty()) {
        return items;
    }
    std::string_view rest = *query_;
    for (;;) {
        const std::size_t end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            items.emplace_back(percentDecode(item), std::nullopt);
        } else {
            items.emplace_back(percentDecode(item.substr(0, equals)), percentDecode(item.substr(equals + 1)));
        }
        if (end == std::string_view::npos) {
            break;
        }
        // After a trailing "&" the rest is empty, and the next round still adds an item with an
        // empty name and no value.
        rest.remove_prefix(end + 1);
    }
    return items;
}

std::optional<std::filesystem::path> Url::filePath() const {
    // Schemes ignore case, but parse keeps them as written, so "FILE" has to be lowered before
    // comparing.
    auto isFileScheme = [](const std::string& scheme) {
        std::string lowered = scheme;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lowered == "file";
    };
    if (!scheme_ || !isFileScheme(*scheme_)) {
        return std::nullopt;
    }
    if (host_ && !host_->empty() && *host_ != "localhost") {
        return std::nullopt;
    }
    if (path_.empty() || path_.front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(percentDecode(path_));
}

Url Url::appendingPathComponent(std::string_view component) const {
    std::string newPath = path_;
    if (newPath.empty() || newPath.back() != '/') {
        newPath.push_back('/');
    }
    // Only the new component is encoded; path_ may already hold escapes, and encoding it again
    // would double them.
    newPath.append(percentEncode(component, isPathCharacter));
    std::string rebuilt;
    if (scheme_) {
        rebuilt += *scheme_ + ":";
    }
    // The whole authority is used, so user and port survive.
    if (authority_) {
        rebuilt += "//" + *authority_;
    } else if (newPath.substr(0, 2) == "//") {
        // Without an authority a path must not begin with "//".
        newPath.insert(0, "/.");
    }
    rebuilt += newPath;
    if (query_) {
        rebuilt += "?" + *query_;
    }
    if (fragment_) {
        rebuilt += "#" + *fragment_;
    }
    // Parsing again refreshes text_, which equality compares, along with the parts. If the rebuilt
    // text is refused, the address comes back unchanged.
    std::optional<Url> result = parse(rebuilt);
    return result ? *result : *this;
}

} // namespace vantel
