/*
 * Decides which door is in effect and what the settings file should hold, working on bytes passed
 * in and returning results without writing anything. judgeSavedDoor() reads and checks the
 * recorded door; savedDoor() and savedDoorRefusal() each hand out one side of its verdict, and
 * door() and adopt() build on savedDoor(). adopt() and healed() compare doors by origin(), so
 * differences in path or letter case of the host do not count there.
 */
#include "rules/settings.hpp"

#include "base/text.hpp"
#include "rules/config.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

namespace vantel::AppRules {

namespace {

// "localhost", an IPv4 address of 127.0.0.0/8 or "[::1]" (lower case).
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    int octets = 0;
    int first = -1;
    std::size_t start = 0;
    for (;;) {
        // find() gives npos after the last dot, and min() turns that into host.size(), which marks
        // the final piece and ends the loop below.
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view octet = std::string_view(host).substr(start, dot - start);
        // An empty piece rejects "127..1" and a trailing dot. The limit of three digits keeps the
        // value at 999 or less, so the sum below cannot overflow.
        if (octet.empty() || octet.size() > 3 ||
            !std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        int value = 0;
        for (const char c : octet) {
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        if (++octets == 1) {
            first = value;
        }
        if (dot == host.size()) {
            break;
        }
        start = dot + 1;
    }
    return octets == 4 && first == 127;
}

} // namespace

namespace {

// The saved door's checks in order: the accepted door, or why it was refused; neither for a file
// that names no door as a text.
std::variant<std::monostate, Url, DoorRefusal> judgeSavedDoor(const std::optional<Bytes>& settings) {
    if (!settings) {
        return {};
    }
    const std::optional<JsonObjectText> parsed = JsonObjectText::parse(*settings);
    const std::optional<Json> member = parsed ? parsed->value("door") : std::nullopt;
    // A missing file, content that is not an object and a "door" that is not a text all count as
    // no door, so no refusal is reported for them.
    if (!member || !member->is_string()) {
        return {};
    }
    std::optional<Url> address = Url::parse(member->get_ref<const std::string&>());
    if (!address) {
        return DoorRefusal{"", "it is not an address"};
    }
    if (!address->scheme() || !address->host() || address->host()->empty()) {
        return DoorRefusal{address->loggable(), "it is not an address with a scheme and a host"};
    }
    const std::string scheme = text::lower(*address->scheme());
    const std::string host = text::lower(*address->host());
    // The helper's port and token go to the door's pages: over plain http only on this machine.
    if (scheme != "https" && !(scheme == "http" && isLoopbackHost(host))) {
        return DoorRefusal{address->loggable(), "it is neither https nor http on this computer"};
    }
    // The engine reports scheme and host in lower case; so must the door it is compared with.
    std::string normalised = scheme + "://";
    // The address is put together again in URL order, with the separators "@", ":", "?" and "#"
    // added back because the parts come without them. Only scheme and host differ from what was
    // written.
    if (address->user()) {
        normalised += *address->user() + "@";
    }
    normalised += host;
    if (address->port()) {
        normalised += ":" + std::to_string(*address->port());
    }
    normalised += address->path();
    if (address->query()) {
        normalised += "?" + *address->query();
    }
    if (address->fragment()) {
        normalised += "#" + *address->fragment();
    }
    std::optional<Url> door = Url::parse(normalised);
    if (!door) {
        return DoorRefusal{address->loggable(), "it is not an address"};
    }
    return *door;
}

} // namespace

std::optional<Url> savedDoor(const std::optional<Bytes>& settings) {
    auto judged = judgeSavedDoor(settings);
    if (auto* door = std::get_if<Url>(&judged)) {
        return std::move(*door);
    }
    return std::nullopt;
}

std::optional<DoorRefusal> savedDoorRefusal(const std::optional<Bytes>& settings) {
    auto judged = judgeSavedDoor(settings);
    if (auto* refusal = std::get_if<DoorRefusal>(&judged)) {
        return std::move(*refusal);
    }
    return std::nullopt;
}

Url door(const std::optional<Url>& packaged, const std::optional<Bytes>& settings) {
    // A packaged door wins before the settings are even parsed. A refused saved door falls through
    // to the default just like a missing one; savedDoorRefusal() is the way to tell them apart.
    if (packaged) {
        return *packaged;
    }
    if (std::optional<Url> saved = savedDoor(settings)) {
        return *saved;
    }
    return defaultDoor();
}

std::optional<Bytes> adopt(const std::optional<Bytes>& own, const std::optional<Bytes>& legacy,
                           const std::optional<Url>& packaged, const std::string& appName) {
    // Any own file blocks adoption, whatever its content, so existing settings are not replaced by
    // legacy ones.
    if (own || appName == legacyName || !packaged) {
        return std::nullopt;
    }
    const std::optional<std::string> packagedOrigin = origin(*packaged);
    if (!packagedOrigin || !legacy) {
        return std::nullopt;
    }
    const std::optional<Url> legacyDoor = savedDoor(legacy);
    // packagedOrigin is known to be present here, so a legacy door without an origin compares as
    // different. On a match the legacy bytes are returned whole, including a door path that the
    // comparison ignored.
    if (!legacyDoor || origin(*legacyDoor) != packagedOrigin) {
        return std::nullopt;
    }
    return legacy;
}

namespace {

bool isString(const JsonObjectText& object, const char* key, const std::string& expected) {
    const std::optional<Json> member = object.value(key);
    // A missing member or one of another type counts as wrong, and the text must match exactly,
    // including letter case.
    return member && member->is_string() && member->get_ref<const std::string&>() == expected;
}

std::string withoutTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

std::optional<JsonObjectText> healed(const std::optional<Bytes>& settings, const std::optional<Url>& packaged,
                                     const std::optional<std::string>& toolsClientId,
                                     const std::optional<std::string>& mcpName) {
    if (!packaged) {
        return std::nullopt;
    }
    const std::optional<std::string> wanted = origin(*packaged);
    if (!wanted) {
        return std::nullopt;
    }

    std::optional<JsonObjectText> parsed = settings ? JsonObjectText::parse(*settings) : std::nullopt;
    // A fresh object gets no "allowedOrigins", since a missing list counts as right further down.
    if (!parsed) {
        JsonObjectText fresh;
        fresh.set("door", *wanted);
        if (toolsClientId) {
            fresh.set("toolsClientId", *toolsClientId);
        }
        if (mcpName) {
            fresh.set("mcpName", *mcpName);
        }
        return fresh;
    }
    JsonObjectText& object = *parsed;

    // A value the caller does not give counts as right, so the file's own member is neither
    // checked nor changed.
    const bool mcpRight = !mcpName || isString(object, "mcpName", *mcpName);
    const bool clientRight = !toolsClientId || isString(object, "toolsClientId", *toolsClientId);

    bool doorRight = false;
    if (const std::optional<Json> member = object.value("door"); member && member->is_string()) {
        const std::optional<Url> recorded = Url::parse(member->get_ref<const std::string&>());
        // Only origins are compared, so a recorded door with a path on the wanted origin is right
        // and does not by itself cause a rewrite.
        doorRight = recorded && origin(*recorded) == wanted;
    }

    bool originsRight = true;
    if (object.contains("allowedOrigins")) {
        // From here the list must prove itself: an empty array, another type or an unreadable
        // value leaves this false. One matching entry is enough, and the other entries then stay.
        originsRight = false;
        // A value beyond what Json holds counts as not an array.
        if (const std::optional<Json> member = object.value("allowedOrigins"); member && member->is_array()) {
            for (const Json& entry : *member) {
                if (entry.is_string() &&
                    text::lower(withoutTrailingSlashes(entry.get<std::string>())) == *wanted) {
                    originsRight = true;
                    break;
                }
            }
        }
    }

    if (mcpRight && clientRight && doorRight && originsRight) {
        return std::nullopt;
    }
    // The door is written on each repair, even when doorRight holds, so a recorded path is
    // replaced by the bare origin once any other member needs fixing.
    object.set("door", *wanted);
    if (!originsRight) {
        // The old list is replaced, not extended: its former entries are dropped and the wanted
        // origin is the only one left.
        object.set("allowedOrigins", Json::array({*wanted}));
    }
    if (toolsClientId && !clientRight) {
        object.set("toolsClientId", *toolsClientId);
    }
    if (mcpName && !mcpRight) {
        object.set("mcpName", *mcpName);
    }
    return object;
}

} // namespace vantel::AppRules
