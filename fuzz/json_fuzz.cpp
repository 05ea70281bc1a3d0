// parseJson: never throws, gives only objects and arrays, and what it gives survives being
// written out and read again unchanged.

#include "base/json.hpp"
#include "fuzz_check.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vantel::parseJson(text);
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
