#include "base/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <uriparser/Uri.h>

namespace vantel {

namespace {

std::optional<std::string> range(const UriTextRangeA& r) {
    if (r.first == nullptr) {
        return std::nullopt;
    }
    return std::string(r.first, r.afterLast);
}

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

bool isPathCharacter(unsigned char c) {
    static constexpr std::string_view allowed = "!$&'()*+,;=:@/";
    return isUnreserved(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

template <typename Allowed> std::string percentEncode(std::string_view text, Allowed allowed) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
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

} // namespace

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
    const std::optional<std::string> portText = range(uri.portText);
    uriFreeUriMembersA(&uri);

    if (portText && !portText->empty()) {
        int port = 0;
        const char* end = portText->data() + portText->size();
        auto [stop, error] = std::from_chars(portText->data(), end, port);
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
        rest.remove_prefix(end + 1);
    }
    return items;
}

std::optional<std::filesystem::path> Url::filePath() const {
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
    newPath.append(percentEncode(component, isPathCharacter));
    std::string rebuilt;
    if (scheme_) {
        rebuilt += *scheme_ + ":";
    }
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
    std::optional<Url> result = parse(rebuilt);
    return result ? *result : *this;
}

} // namespace vantel
