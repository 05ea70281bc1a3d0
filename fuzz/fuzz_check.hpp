#pragma once

// What every fuzz target reports when the property it checks does not hold: a line naming the
// property, then an abort, which libFuzzer records with the input that caused it.

#include <cstdio>
#include <cstdlib>

namespace vantel::fuzz {

inline void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

} // namespace vantel::fuzz
