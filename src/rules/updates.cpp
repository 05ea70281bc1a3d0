/*
 * Chooses an update from a downloaded list and formats the answer for the page. pickUpdate()
 * parses the list, takes the first package for this system and machine, then checks its name,
 * digest, address and version, using updateSource() for the address and newer() for the version.
 * One failed check ends the search with nothing; no later package is tried in its place.
 * shaMatches() compares a digest with an expected one, and updateReply() wraps a state and message
 * in a script call.
 */
#include "rules/updates.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "rules/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace vantel::AppRules {

namespace {

// A SHA-256 digest as the update list gives it, once lower-cased.
constexpr const char* sha256Pattern = "^[0-9a-f]{64}$";

// Whether a list entry is meant for the machine `packages` describes.
bool forThisMachine(const Json& package, const Packages& packages) {
    if (!packages.arch) {
        return true;
    }
    const auto arch = package.find("arch");
    // An entry without "arch" suits every machine, as does one naming "all". "arch" may be a
    // single text or a list in which one fitting name is enough; values of other types match
    // nothing.
    if (arch == package.end()) {
        return true;
    }
    const auto names = [&](const Json& value) {
        return value.is_string() && (value.get_ref<const std::string&>() == *packages.arch ||
                                     value.get_ref<const std::string&>() == "all");
    };
    if (arch->is_array()) {
        return std::any_of(arch->begin(), arch->end(), names);
    }
    return names(*arch);
}

} // namespace

// Compares piece by piece as numbers, so "1.10" is newer than "1.9", and "1.2" equals "1.2.0". If
// either text is missing or malformed the answer is false, which means no update is offered.
bool newer(const std::optional<std::string>& candidate, const std::optional<std::string>& current) {
    // The numeric form of a valid version text.
    auto parts = [](const std::optional<std::string>& version) -> std::optional<std::vector<std::int64_t>> {
        if (!version || version->empty() || version->size() > 40) {
            return std::nullopt;
        }
        std::vector<std::int64_t> numbers;
        std::string_view rest = *version;
        for (;;) {
            const std::size_t dot = rest.find('.');
            const std::string_view piece = rest.substr(0, dot);
            if (piece.empty()) {
                return std::nullopt;
            }
            // from_chars() would accept a leading minus sign, so the digits are checked first.
            for (char c : piece) {
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
            }
            std::int64_t number = 0;
            const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
            // A piece too large for 64 bits, such as one of twenty nines, is reported as an error
            // here and voids the whole version.
            if (error != std::errc() || stop != piece.data() + piece.size()) {
                return std::nullopt;
            }
            numbers.push_back(number);
            if (dot == std::string_view::npos) {
                return numbers;
            }
            rest.remove_prefix(dot + 1);
        }
    };

    const auto mine = parts(candidate);
    if (!mine) {
        return false;
    }
    const auto theirs = parts(current);
    if (!theirs) {
        return false;
    }
    for (std::size_t i = 0; i < std::max(mine->size(), theirs->size()); ++i) {
        const std::int64_t a = i < mine->size() ? (*mine)[i] : 0;
        const std::int64_t b = i < theirs->size() ? (*theirs)[i] : 0;
        if (a != b) {
            return a > b;
        }
    }
    return false;
}

std::optional<Url> updateSource(const Url& door, const std::optional<std::string>& url,
                                const Packages& packages) {
    if (!door.scheme() || text::lower(*door.scheme()) != "https" || !url) {
        return std::nullopt;
    }
    const std::string folder = listPath + "/";
    // The prefix test must come first: it guarantees that substr() starts within the text. What
    // follows the folder has to match the package name pattern as a whole.
    if (!url->starts_with(folder) ||
        !text::matches(packages.words, std::string_view(*url).substr(folder.size()))) {
        return std::nullopt;
    }
    const std::optional<std::string> doorOrigin = origin(door);
    if (!doorOrigin) {
        return std::nullopt;
    }
    std::optional<Url> source = Url::parse(*doorOrigin + *url);
    if (!source || !source->scheme() || *source->scheme() != "https") {
        return std::nullopt;
    }
    // The source was built from the lower-cased origin, while the door's host is compared as it
    // stands, so the door should come in lower case, as packagedDoor() and savedDoor() give it.
    if (source->host() != door.host() || source->port() != door.port()) {
        return std::nullopt;
    }
    return source;
}

std::optional<Offer> pickUpdate(const std::optional<Bytes>& list, const std::optional<std::string>& mine,
                                const Url& door, const Packages& kind) {
    if (!list) {
        return std::nullopt;
    }
    const std::optional<Json> parsed = parseJsonObject(*list);
    if (!parsed) {
        return std::nullopt;
    }
    const auto packages = parsed->find("packages");
    if (packages == parsed->end() || !packages->is_array()) {
        return std::nullopt;
    }
    const Json* chosen = nullptr;
    // The loop runs on after a match because an entry that is not an object voids the whole list
    // wherever it stands. The test for nullptr keeps the first match, so the order of the list
    // matters.
    for (const Json& package : *packages) {
        if (!package.is_object()) {
            return std::nullopt;
        }
        if (chosen == nullptr) {
            const auto os = package.find("os");
            if (os != package.end() && os->is_string() && os->get_ref<const std::string&>() == kind.os &&
                forThisMachine(package, kind)) {
                // Points into parsed, which must stay alive and unchanged until the offer is
                // built.
                chosen = &package;
            }
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    const Json& package = *chosen;
    auto stringMember = [&package](const char* key) -> std::optional<std::string> {
        const auto member = package.find(key);
        if (member == package.end() || !member->is_string()) {
            return std::nullopt;
        }
        return member->get<std::string>();
    };

    const std::optional<std::string> name = stringMember("name");
    if (!name || !text::matches(kind.words, *name)) {
        return std::nullopt;
    }
    std::optional<std::string> digest = stringMember("sha256");
    if (!digest) {
        return std::nullopt;
    }
    // The pattern takes lower-case digits only, so this must come before the match; the offer then
    // carries the form that shaMatches() requires.
    digest = text::lower(*digest);
    if (!text::matches(sha256Pattern, *digest)) {
        return std::nullopt;
    }
    std::optional<Url> source = updateSource(door, stringMember("url"), kind);
    // Ties the address to the name, so an entry cannot name one file and point to another.
    if (!source || !source->path().ends_with("/" + *name)) {
        return std::nullopt;
    }
    const std::optional<std::string> version = stringMember("version");
    if (!version || !newer(version, mine)) {
        return std::nullopt;
    }
    return Offer{*name, *version, *digest, *source};
}

bool shaMatches(std::string_view expected, std::string_view got) {
    // An expected digest that is not 64 lower-case hexadecimal digits never matches, not even an
    // equal text. The computed digest must be in lower case too.
    return text::matches(sha256Pattern, expected) && got == expected;
}

std::string updateReply(std::string_view state, std::string_view message,
                        const std::optional<std::string>& version) {
    std::string json;
    try {
        Json reply = Json::object();
        reply["state"] = std::string(state);
        reply["message"] = std::string(message);
        if (version) {
            reply["version"] = *version;
        }
        json = reply.dump();
    } catch (const std::exception&) {
        // If building the reply throws, the page still gets a valid, though empty, object.
        json = "{}";
    }
    // "</" would end an inline script element early wherever the page embeds the text.
    std::string escaped;
    escaped.reserve(json.size());
    // Turns "</" into "<\/". In JSON "<" occurs only inside strings, where "\/" stands for "/", so
    // the page reads the same text.
    for (std::size_t i = 0; i < json.size(); ++i) {
        escaped.push_back(json[i]);
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
            escaped.push_back('\\');
        }
    }
    // The "&&" makes the script do nothing on a page that has window.__vantelUpdate undefined. The
    // JSON text serves directly as the argument.
    return "window.__vantelUpdate && window.__vantelUpdate(" + escaped + ")";
}

} // namespace vantel::AppRules
