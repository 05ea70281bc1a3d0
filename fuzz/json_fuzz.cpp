// parseJson: never throws, gives only objects and arrays, and what it gives survives being
// written out and read again unchanged. JsonObjectText: accepts every object parseJson accepts,
// gives the same member values, and its own text reads back to the same text.

#include "base/json.hpp"
#include "fuzz_check.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

bool allNumbersFinite(const vantel::Json& value) {
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>());
    }
    if (value.is_structured()) {
        for (const auto& member : value) {
            if (!allNumbersFinite(member)) {
                return false;
            }
        }
    }
    return true;
}

void checkObjectText(std::string_view text, const std::optional<vantel::Json>& parsed) {
    using vantel::fuzz::check;
    const auto object = vantel::JsonObjectText::parse(text);
    if (parsed && parsed->is_object()) {
        check(object.has_value(), "an object parseJson accepts is accepted as object text");
        for (const auto& [name, value] : parsed->items()) {
            check(object->value(name) == value, "each member has the value parseJson gives it");
        }
    }
    if (!object) {
        return;
    }
    const auto written = object->serialised();
    check(written.has_value(), "object text that was read can be written");
    const auto again = vantel::JsonObjectText::parse(*written);
    check(again.has_value(), "written object text reads again");
    check(again->serialised() == written, "written object text reads back to the same text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vantel::parseJson(text);
    checkObjectText(text, parsed);
    if (!parsed) {
        return 0;
    }
    check(parsed->is_object() || parsed->is_array(), "the top level is an object or an array");
    // A number too large for a double has no JSON text of its own to come back as.
    if (!allNumbersFinite(*parsed)) {
        return 0;
    }
    const auto again = vantel::parseJson(parsed->dump());
    check(again.has_value(), "a parsed value's own text parses");
    check(*again == *parsed, "a parsed value comes back unchanged from its own text");
    return 0;
}
