/*
 * Turns an application bundle on disk into queryable settings: open reads Contents/Info.plist,
 * converts the property list to JSON, lays the organisation's key file over it, and returns either
 * a PlistBundle or an error text. The overlay runs before the bundle is constructed, so the name,
 * scheme and application id are all computed from the merged values. Trouble with the
 * organisation's file never stops a bundle from opening; it becomes a note kept with the bundle.
 * The path helpers work on the text of the path alone and do not touch the disk.
 */
#include "platform/gtk/desktop/bundle.hpp"

#include "base/files.hpp"
#include "platform/gtk/glib/glib_ptr.hpp"
#include "rules/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <glib.h>
#include <limits>
#include <plist/plist.h>

namespace vantel::gtk {

namespace {

// Copies a plist tree into JSON by recursing through arrays and dictionaries. The result keeps no
// pointer into the tree, which lets the caller free the root straight afterwards.
Json toJson(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        // The comparison yields a bool, so the JSON holds true or false; returning the uint8_t
        // itself would store a number.
        return value != 0;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Negative integers come back in two's complement.
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            // For example, 0xFFFFFFFFFFFFFFFF becomes -1. Values up to the int64_t maximum take
            // the unsigned return below.
            return static_cast<int64_t>(value);
        }
        return value;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_STRING: {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        Json text = value != nullptr ? std::string(value) : std::string();
        // libplist hands out its own allocation for a string, so it is freed once the text has
        // been copied.
        std::free(value);
        return text;
    }
    case PLIST_ARRAY: {
        Json array = Json::array();
        const uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i) {
            array.push_back(toJson(plist_array_get_item(node, i)));
        }
        return array;
    }
    case PLIST_DICT: {
        Json object = Json::object();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        // The end of the dictionary shows as a null key or value. Each key is a copy to be freed
        // on every path, while the value still belongs to the tree and must not be freed here.
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            if (key == nullptr || value == nullptr) {
                std::free(key);
                break;
            }
            object[std::string(key)] = toJson(value);
            std::free(key);
        }
        std::free(iter);
        return object;
    }
    default:
        // Node types without a case above, such as dates and raw data, become JSON null. Their key
        // stays in the dictionary, so a lookup finds null and not an absent value.
        return nullptr;
    }
}

// Keeps letters, digits, "_" and "-"; an element must not start with a digit.
std::string idElement(const std::string& text, const std::string& fallback) {
    std::string element;
    for (const char c : text) {
        // isalnum and isdigit are undefined for negative arguments, which a plain char outside
        // ASCII can be.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '_' || c == '-') {
            element += c;
        }
    }
    if (element.empty()) {
        return fallback;
    }
    if (std::isdigit(static_cast<unsigned char>(element.front())) != 0) {
        // "3D View" first loses its space and then gains the prefix, giving "_3DView". The
        // fallback above is returned as it stands, without this check.
        element.insert(element.begin(), '_');
    }
    return element;
}

} // namespace

std::optional<Json> propertyListToJson(const std::string& text) {
    // libplist takes a 32-bit length, so a longer text is refused here before the cast below could
    // cut its size short.
    if (text.empty() || text.size() > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (root == nullptr) {
        return std::nullopt;
    }
    Json json = toJson(root);
    plist_free(root);
    return json;
}

std::optional<std::filesystem::path> systemConfigurationFile(const std::filesystem::path& root) {
    const auto folder = root.lexically_normal().parent_path();
    const auto lib = folder.parent_path();
    if (folder.filename() != "hx-vantel" || lib.filename() != "lib" || !root.is_absolute()) {
        return std::nullopt;
    }
    const auto prefix = lib.parent_path();
    const std::filesystem::path etc = prefix == "/usr" ? std::filesystem::path("/etc") : prefix / "etc";
    return etc / "hx-vantel" / "bundle.conf";
}

// Overwrites entries of info in place and returns messages about what happened. info must already
// be a JSON object, which open checks before calling.
std::vector<std::string> applySystemConfiguration(Json& info, const std::filesystem::path& file) {
    constexpr const char* group = "Bundle";
    std::vector<std::string> notes;
    GKeyFile* keys = g_key_file_new();
    GErrorPtr error;
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, error.out())) {
        // A missing file is the ordinary case and stays silent; any other failure, such as bad
        // syntax or denied access, leaves info untouched and is reported.
        if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            notes.push_back("cannot read " + file.string() + ": " + error.message() +
                            "; the bundle's own configuration is in force");
        }
        g_key_file_free(keys);
        return notes;
    }
    gsize count = 0;
    gchar** names = g_key_file_get_keys(keys, group, &count, nullptr);
    std::string set;
    // names is null when the file has no such group; the loop is then skipped, and g_strfreev
    // accepts null.
    for (gsize i = 0; names != nullptr && i < count; ++i) {
        const std::string key = names[i];
        if (std::find(organisationKeys.begin(), organisationKeys.end(), key) == organisationKeys.end()) {
            notes.push_back(file.string() + " cannot set " + key + "; only " + organisationKeys[0] + ", " +
                            organisationKeys[1] + " and " + organisationKeys[2] + " are read there");
            continue;
        }
        GCharPtr value(g_key_file_get_string(keys, group, key.c_str(), nullptr));
        // An empty value is a key left for later: the bundle's own value stays.
        if (!value || value.str().empty()) {
            continue;
        }
        // The value is stored as a string whatever type the bundle's own entry had.
        info[key] = value.str();
        // Collects only key names for the closing note, as in "A, B"; the values are not repeated
        // there.
        set += (set.empty() ? "" : ", ") + key;
    }
    g_strfreev(names);
    g_key_file_free(keys);
    if (!set.empty()) {
        notes.push_back("the organisation's configuration in " + file.string() + " sets " + set);
    }
    return notes;
}

PlistBundle::PlistBundle(std::filesystem::path root, Json info, std::vector<std::string> arguments,
                         std::filesystem::path executable, std::vector<std::string> notes)
    : root_(std::move(root)), info_(std::move(info)), arguments_(std::move(arguments)),
      executable_(std::move(executable)), notes_(std::move(notes)) {}

std::variant<std::unique_ptr<PlistBundle>, std::string> PlistBundle::open(const std::filesystem::path& root,
                                                                          std::vector<std::string> arguments,
                                                                          std::filesystem::path executable) {
    const auto plistPath = root / "Contents" / "Info.plist";
    const auto bytes = readFile(plistPath);
    if (!bytes) {
        return "cannot read " + plistPath.string();
    }
    auto info = propertyListToJson(std::string(bytes->begin(), bytes->end()));
    // The root must be a dictionary, because the overlay and later lookups address it by key.
    if (!info || !info->is_object()) {
        return plistPath.string() + " is not a property list with a dictionary";
    }
    std::vector<std::string> notes;
    if (const auto file = systemConfigurationFile(root)) {
        notes = applySystemConfiguration(*info, *file);
    }
    return std::unique_ptr<PlistBundle>(new PlistBundle(root, std::move(*info), std::move(arguments),
                                                        std::move(executable), std::move(notes)));
}

// /opt/A.app/Contents/MacOS/run gives /opt/A.app; an executable outside that layout gives nothing.
std::optional<std::filesystem::path> PlistBundle::rootOfExecutable(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") {
        return std::nullopt;
    }
    return contents.parent_path();
}

std::filesystem::path PlistBundle::executablePath() const {
    return executable_.empty() ? root_ / "Contents" / "MacOS" / "hx-vantel" : executable_;
}

std::filesystem::path PlistBundle::resourcesFolder() const {
    return root_ / "Contents" / "Resources";
}

// Returns a copy. An empty optional means the key is absent, whereas a key of an unconverted type
// yields a JSON null.
std::optional<Json> PlistBundle::infoValue(std::string_view key) const {
    const auto found = info_.find(std::string(key));
    if (found == info_.end()) {
        return std::nullopt;
    }
    return *found;
}

std::string PlistBundle::displayName() const {
    const auto name = infoValue("CFBundleName");
    // The type is tested first because reading a non-string as std::string would throw; a wrong
    // type or an empty name falls back like a missing one.
    if (name && name->is_string() && !name->get<std::string>().empty()) {
        return name->get<std::string>();
    }
    return AppRules::legacyName;
}

std::string PlistBundle::scheme() const {
    return AppRules::scheme(AppRules::declaredScheme(infoValue("CFBundleURLTypes")));
}

std::string PlistBundle::applicationId() const {
    // LinuxDesktop.cmake names the installed desktop entry, icon and metainfo the same way.
    std::string product = scheme();
    std::replace(product.begin(), product.end(), '-', '_');
    // A scheme "my-app" with the name "My App" gives "example.vantel.my_app.MyApp". Hyphens are
    // replaced only in the scheme part; idElement keeps those in the name.
    return "example.vantel." + product + "." + idElement(displayName(), "HXVantel");
}

} // namespace vantel::gtk
