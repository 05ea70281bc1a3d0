#include "rules/settings.hpp"

#include "base/text.hpp"
#include "rules/config.hpp"

namespace vantel::AppRules {

std::optional<Url> savedDoor(const std::optional<Bytes>& settings) {
    if (!settings) {
        return std::nullopt;
    }
    const std::optional<Json> parsed = parseJsonObject(*settings);
    if (!parsed) {
        return std::nullopt;
    }
    const auto member = parsed->find("door");
    if (member == parsed->end() || !member->is_string()) {
        return std::nullopt;
    }
    std::optional<Url> address = Url::parse(member->get_ref<const std::string&>());
    if (!address || !address->scheme()) {
        return std::nullopt;
    }
    const std::string scheme = text::lower(*address->scheme());
    if (scheme != "https" && scheme != "http") {
        return std::nullopt;
    }
    return address;
}

Url door(const std::optional<Url>& packaged, const std::optional<Bytes>& settings) {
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
    if (own || appName == legacyName || !packaged) {
        return std::nullopt;
    }
    const std::optional<std::string> packagedOrigin = origin(*packaged);
    if (!packagedOrigin || !legacy) {
        return std::nullopt;
    }
    const std::optional<Url> legacyDoor = savedDoor(legacy);
    if (!legacyDoor || origin(*legacyDoor) != packagedOrigin) {
        return std::nullopt;
    }
    return legacy;
}

namespace {

bool isString(const Json& object, const char* key, const std::string& expected) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

std::string withoutTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace

std::optional<Json> healed(const std::optional<Bytes>& settings, const std::optional<Url>& packaged,
                           const std::optional<std::string>& toolsClientId,
                           const std::optional<std::string>& mcpName) {
    if (!packaged) {
        return std::nullopt;
    }
    const std::optional<std::string> wanted = origin(*packaged);
    if (!wanted) {
        return std::nullopt;
    }

    std::optional<Json> parsed = settings ? parseJsonObject(*settings) : std::nullopt;
    if (!parsed) {
        Json fresh = Json::object();
        fresh["door"] = *wanted;
        if (toolsClientId) {
            fresh["toolsClientId"] = *toolsClientId;
        }
        if (mcpName) {
            fresh["mcpName"] = *mcpName;
        }
        return fresh;
    }
    Json& object = *parsed;

    const bool mcpRight = !mcpName || isString(object, "mcpName", *mcpName);
    const bool clientRight = !toolsClientId || isString(object, "toolsClientId", *toolsClientId);

    bool doorRight = false;
    if (const auto member = object.find("door"); member != object.end() && member->is_string()) {
        const std::optional<Url> recorded = Url::parse(member->get_ref<const std::string&>());
        doorRight = recorded && origin(*recorded) == wanted;
    }

    bool originsRight = true;
    if (const auto member = object.find("allowedOrigins"); member != object.end()) {
        originsRight = false;
        if (member->is_array()) {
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
    object["door"] = *wanted;
    if (!originsRight) {
        object["allowedOrigins"] = Json::array({*wanted});
    }
    if (toolsClientId && !clientRight) {
        object["toolsClientId"] = *toolsClientId;
    }
    if (mcpName && !mcpRight) {
        object["mcpName"] = *mcpName;
    }
    return object;
}

} // namespace vantel::AppRules
