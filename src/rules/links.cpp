/*
 * Builds the user-agent mark and moves console paths between links and addresses. mark() relies on
 * commit() to decide whether a build is worth naming; path() takes a console path out of a link,
 * and address() puts one under a door. The last two check independently: path() judges the text
 * itself, address() the address that results from it.
 */
#include "rules/links.hpp"

#include "base/text.hpp"

namespace vantel::AppRules {

std::string mark(const std::optional<std::string>& version, const std::optional<std::string>& build) {
    const std::string given = version.value_or("");
    std::string result = "HXVantelApp/";
    // At most 31 characters, starting with a digit: "1.2.45" is kept, while "v1.2" becomes
    // "0.0.0".
    result += text::matches("^[0-9][0-9A-Za-z.-]{0,30}$", given) ? given : "0.0.0";
    result += " (mac)";
    if (const std::optional<std::string> identifier = commit(build)) {
        result += " HXVantelBuild/" + *identifier;
    }
    return result;
}

std::optional<std::string> commit(const std::optional<std::string>& build) {
    if (!build) {
        return std::nullopt;
    }
    std::string normalised = text::lower(text::trim(*build));
    if (!text::matches("^[0-9a-f]{7,40}$", normalised)) {
        return std::nullopt;
    }
    return normalised;
}

std::optional<Url> address(const Url& door, const std::optional<std::string>& path) {
    if (!path || !door.scheme() || !door.host()) {
        return std::nullopt;
    }
    std::string built = *door.scheme() + "://" + *door.host();
    if (door.port()) {
        built += ":" + std::to_string(*door.port());
    }
    // The console path is text as a user or a link wrote it ("/ä", "/a|b", "/50%"): what RFC 3986
    // does not allow in it is percent-encoded, escapes already in it are kept.
    built += *path;
    // The path is joined on without a check for a leading "/", so it can alter the host: "@other"
    // would turn the door's host into user information, and ".other" would lengthen it. Comparing
    // the parsed host with the door's catches both.
    std::optional<Url> result = Url::parseEncoding(built);
    if (!result || !result->host() || *result->host() != *door.host()) {
        return std::nullopt;
    }
    if (result->scheme() != door.scheme()) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> path(const Url& link, std::string_view scheme) {
    if (!link.scheme() || text::lower(*link.scheme()) != scheme) {
        return std::nullopt;
    }
    if (!link.host() || text::lower(*link.host()) != "open") {
        return std::nullopt;
    }
    if (!(link.path().empty() || link.path() == "/") || !link.query()) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    bool found = false;
    for (auto& [name, itemValue] : link.queryItems()) {
        if (name == "path") {
            // The first "path" item decides, even when its value is then refused; later ones are
            // not tried.
            value = std::move(itemValue);
            found = true;
            break;
        }
    }
    // Decoded bytes that are not UTF-8 are no text at all.
    if (!found || !value || value->empty() || !text::isValidUtf8(*value)) {
        return std::nullopt;
    }
    if (text::graphemeCount(*value) > maxLinkPathLength) {
        return std::nullopt;
    }
    // A reference starting with "//" names a host, not a path.
    if (value->front() != '/' || value->starts_with("//")) {
        return std::nullopt;
    }
    for (char32_t c : text::scalars(*value)) {
        // Browsers read a backslash in web addresses as "/", so "/\" at the start could act like
        // "//".
        if (text::isControlOrFormat(c) || c == U' ' || c == U'\\') {
            return std::nullopt;
        }
    }
    return value;
}

} // namespace vantel::AppRules
