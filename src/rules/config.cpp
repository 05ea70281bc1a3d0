/*
 * Turns configuration texts into usable values: appName() and scheme() fall back to a constant,
 * while mcpName(), packagedClient() and declaredScheme() give nothing for input they cannot
 * accept. The packaged door goes through judgePackagedDoor(), whose single result is split by
 * packagedDoor() and packagedDoorRefusal(), so both apply the same checks in the same order. An
 * accepted door is rebuilt from origin(), the text form that other rules also use to compare
 * doors. Only the default door is kept between calls.
 */
#include "rules/config.hpp"

#include "base/text.hpp"

#include <variant>

#if !defined(VANTEL_DEFAULT_DOOR) || !defined(VANTEL_PLACEHOLDER_DOOR)
#error                                                                                                       \
    "VANTEL_DEFAULT_DOOR must name the default console address, VANTEL_PLACEHOLDER_DOOR the project's placeholder"
#endif

namespace vantel::AppRules {

namespace {

// legacyName goes into the pattern as it stands, so a character with a special meaning in patterns
// would change what is accepted. One extra word may follow the name: "HX Vantel Beta2" passes, "HX
// Vantel my app" does not.
const std::string appNamePattern = "^" + legacyName + "( [A-Za-z0-9]{1,20})?$";
const std::string schemePattern = "^" + defaultScheme + "(-[a-z0-9]{1,20})?$";
constexpr const char* mcpNamePattern = "^vantel(-[a-z0-9]{1,20})?$";
constexpr const char* clientPattern =
    "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";

} // namespace

std::optional<int> originPort(const Url& address) {
    if (!address.port() || !address.scheme()) {
        return std::nullopt;
    }
    const std::string scheme = text::lower(*address.scheme());
    const int port = *address.port();
    // Both scheme and port must fit: https with 443 gives nothing, but http with 443 gives 443.
    // origin() makes no such exception and writes out whichever port the address reports.
    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) {
        return std::nullopt;
    }
    return port;
}

const Url& defaultDoor() {
    // CMake refuses to configure with a value that is not an absolute address with a host
    // (cmake/DefaultDoor.cmake), and DefaultDoor.IsAnHttpsOriginWithAHost checks the value built.
    static const Url door = Url::parse(VANTEL_DEFAULT_DOOR).value_or(Url());
    return door;
}

bool defaultDoorIsPlaceholder() {
    // The string_view makes this a comparison of characters; two bare literals would be compared
    // by address.
    return std::string_view(VANTEL_DEFAULT_DOOR) == VANTEL_PLACEHOLDER_DOOR;
}

std::optional<std::string> origin(const Url& address) {
    if (!address.scheme() || !address.host()) {
        return std::nullopt;
    }
    std::string result = text::lower(*address.scheme()) + "://" + text::lower(*address.host());
    if (address.port()) {
        result += ":" + std::to_string(*address.port());
    }
    return result;
}

std::optional<std::string> version(const std::optional<std::string>& shortVersion,
                                   const std::optional<std::string>& build) {
    if (!shortVersion || shortVersion->empty()) {
        return std::nullopt;
    }
    if (!build || build->empty()) {
        return shortVersion;
    }
    // Counts the non-empty pieces between dots. "1.2" has two, so build "45" gives "1.2.45";
    // "1.2.3" has three and stays as it is. "1..2" also counts as two, because the empty piece is
    // skipped.
    int pieces = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = shortVersion->find('.', start);
        const std::size_t end = dot == std::string::npos ? shortVersion->size() : dot;
        if (end > start) {
            ++pieces;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (pieces <= 2) {
        return *shortVersion + "." + *build;
    }
    return shortVersion;
}

std::string appName(const std::optional<std::string>& value) {
    if (!value) {
        return legacyName;
    }
    std::string trimmed = text::trim(*value);
    return text::matches(appNamePattern, trimmed) ? trimmed : legacyName;
}

// The value is lower-cased but not trimmed, unlike in appName(), so a blank at either end leads to
// the default. The lower-case result is what path() needs as its scheme argument.
std::string scheme(const std::optional<std::string>& value) {
    if (!value) {
        return defaultScheme;
    }
    std::string lowered = text::lower(*value);
    return text::matches(schemePattern, lowered) ? lowered : defaultScheme;
}

std::optional<std::string> declaredScheme(const std::optional<Json>& urlTypes) {
    if (!urlTypes || !urlTypes->is_array() || urlTypes->empty()) {
        return std::nullopt;
    }
    // Only the first entry is used, yet one malformed entry anywhere voids the whole declaration.
    // The check also ensures that front() is an object before a key is looked up in it.
    for (const auto& entry : *urlTypes) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
    }
    const auto schemes = urlTypes->front().find("CFBundleURLSchemes");
    if (schemes == urlTypes->front().end() || !schemes->is_array() || schemes->empty()) {
        return std::nullopt;
    }
    for (const auto& scheme : *schemes) {
        if (!scheme.is_string()) {
            return std::nullopt;
        }
    }
    return schemes->front().get<std::string>();
}

std::optional<std::string> mcpName(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    std::string trimmed = text::trim(*value);
    if (!text::matches(mcpNamePattern, trimmed)) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> packagedClient(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    // Either letter case matches, and the result is lower-cased so that one identifier has one
    // spelling in exact comparisons.
    std::string trimmed = text::trim(*value);
    if (!text::matches(clientPattern, trimmed)) {
        return std::nullopt;
    }
    return text::lower(trimmed);
}

namespace {

// The packaged door's checks in order: the accepted door, or why it was refused; neither for a
// value that is absent or blank.
std::variant<std::monostate, Url, DoorRefusal> judgePackagedDoor(const std::optional<std::string>& value) {
    if (!value) {
        return {};
    }
    const std::string trimmed = text::trim(*value);
    if (trimmed.empty()) {
        return {};
    }
    const std::optional<Url> address = Url::parse(trimmed);
    if (!address) {
        return DoorRefusal{"", "it is not an address"};
    }
    const auto refused = [&address](std::string reason) {
        return DoorRefusal{address->loggable(), std::move(reason)};
    };
    // The first failing check supplies the reason, so an http address that also has a path is
    // reported for its scheme only.
    if (!address->scheme() || text::lower(*address->scheme()) != "https") {
        return refused("its scheme is not https");
    }
    if (!address->host() || address->host()->empty()) {
        return refused("it has no host");
    }
    if (address->user()) {
        return refused("it names a user");
    }
    if (!(address->path().empty() || address->path() == "/")) {
        return refused("it has a path");
    }
    if (address->query()) {
        return refused("it has a query");
    }
    if (address->fragment()) {
        return refused("it has a fragment");
    }
    // Rebuilding from the origin lower-cases scheme and host and drops the lone "/" allowed above,
    // so both spellings of a door give the same result.
    const std::optional<std::string> originText = origin(*address);
    std::optional<Url> door = originText ? Url::parse(*originText) : std::nullopt;
    if (!door) {
        return refused("it is not an address");
    }
    return *door;
}

} // namespace

std::optional<Url> packagedDoor(const std::optional<std::string>& value) {
    auto judged = judgePackagedDoor(value);
    if (auto* door = std::get_if<Url>(&judged)) {
        return std::move(*door);
    }
    return std::nullopt;
}

std::optional<DoorRefusal> packagedDoorRefusal(const std::optional<std::string>& value) {
    auto judged = judgePackagedDoor(value);
    if (auto* refusal = std::get_if<DoorRefusal>(&judged)) {
        return std::move(*refusal);
    }
    return std::nullopt;
}

} // namespace vantel::AppRules
