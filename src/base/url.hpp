#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantel {

// An address parsed by the generic URI syntax (RFC 3986). Absent and empty parts stay apart:
// "https://h" has an empty path and "https://h/" the path "/"; "https://h?" has an empty query,
// "https://h" none. Parts are kept as written (not decoded, not normalised). Relative references
// parse too; they have no scheme.
class Url {
public:
    // The empty relative reference (what parsing "" gives).
    Url() = default;

    static std::optional<Url> parse(std::string_view text);
    // Parses an address as web engines and link handlers write them: bytes that RFC 3986 does
    // not allow where they stand (non-ASCII, space, "|", "^", a "%" without two hex digits, "[" or
    // "]" outside an IP literal, a second "#") are percent-encoded first, so that such an address
    // still has a host to judge. Valid escapes are kept.
    static std::optional<Url> parseEncoding(std::string_view text);
    // A file: address for an absolute path, each byte outside the unreserved set and "/"
    // percent-encoded.
    static Url fromFilePath(const std::filesystem::path& path);

    const std::optional<std::string>& scheme() const { return scheme_; }
    const std::optional<std::string>& user() const { return user_; }
    // As written in the address; an IP literal keeps its brackets ("[::1]"), so that scheme,
    // "://" and host always form an origin. "mailto:x@y" has no host, "file:///x" an empty one.
    const std::optional<std::string>& host() const { return host_; }
    // Only when the address names a port.
    std::optional<int> port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The query split at "&"; names and values percent-decoded ("+" stays "+"); the value is
    // absent when an item has no "=". An empty query has no items. Decoded bytes are not checked
    // for UTF-8.
    std::vector<std::pair<std::string, std::optional<std::string>>> queryItems() const;

    const std::string& text() const { return text_; }
    // What a log line may show of the address: scheme, host, port and path. User, query and
    // fragment can hold secrets (a sign-in code, the helper's token) and are left out.
    std::string loggable() const;

    // The decoded path of a file: address with an empty or "localhost" host.
    std::optional<std::filesystem::path> filePath() const;

    // The address with `component` added to its path, with exactly one "/" before it; query and
    // fragment stay. Characters not allowed in a path are percent-encoded.
    Url appendingPathComponent(std::string_view component) const;

    // Addresses compare by their text.
    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::optional<std::string> scheme_;
    std::optional<std::string> authority_;
    std::optional<std::string> user_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// `text` with every byte RFC 3986 does not allow where it stands percent-encoded (see
// Url::parseEncoding).
std::string encodeInvalidCharacters(std::string_view text);

// Decodes every "%XX" escape; other bytes are copied.
std::string percentDecode(std::string_view text);

} // namespace vantel
