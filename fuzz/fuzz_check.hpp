#pragma once

// What every fuzz target reports when the property it checks does not hold: a line naming the
// property, then an abort, which libFuzzer records with the input that caused it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vantel::fuzz {

inline void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// An input read as a text and a place to split it into two reads: the first two bytes choose the
// place, the rest is the text. Nothing for an input shorter than three bytes.
struct SplitInput {
    std::string text;
    std::size_t cut;
};

inline std::optional<SplitInput> splitInTwo(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return std::nullopt;
    }
    return SplitInput{std::string(reinterpret_cast<const char*>(data + 2), size - 2),
                      (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (size - 1)};
}

} // namespace vantel::fuzz
