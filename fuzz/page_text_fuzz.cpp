// A page's text as the web process sends it: any UTF-16 units become valid UTF-8 of exactly the
// announced size, which reads back as the same units with every lone surrogate as U+FFFD.

#include "fuzz_check.hpp"
#include "platform/gtk/webext/utf16.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <glib.h>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::fuzz::check;
    std::vector<std::uint16_t> units(size / 2);
    if (!units.empty()) {
        std::memcpy(units.data(), data, units.size() * 2);
    }
    const std::span<const std::uint16_t> text(units);
    const std::size_t expected = vantel::gtk::utf16::utf8Size(text);
    std::string utf8(expected, '\0');
    char* end = vantel::gtk::utf16::encodeUtf8(text, utf8.data());
    check(end == utf8.data() + utf8.size(), "the encoding has the announced size");

    std::vector<std::uint16_t> wellFormed;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint16_t unit = units[i];
        const bool high = unit >= 0xD800 && unit < 0xDC00;
        const bool low = unit >= 0xDC00 && unit < 0xE000;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            wellFormed.push_back(unit);
            wellFormed.push_back(units[++i]);
        } else {
            wellFormed.push_back(high || low ? 0xFFFD : unit);
        }
    }
    // GLib's checker and decoder refuse U+0000, so the text is checked and read back piece by
    // piece between them.
    std::vector<std::uint16_t> back;
    for (std::size_t at = 0; at <= utf8.size();) {
        const std::size_t nul = std::min(utf8.find('\0', at), utf8.size());
        check(g_utf8_validate_len(utf8.data() + at, nul - at, nullptr) != FALSE,
              "the encoding is valid UTF-8");
        glong length = 0;
        gunichar2* piece =
            g_utf8_to_utf16(utf8.data() + at, static_cast<glong>(nul - at), nullptr, &length, nullptr);
        check(piece != nullptr, "the encoding reads back");
        back.insert(back.end(), piece, piece + length);
        g_free(piece);
        if (nul < utf8.size()) {
            back.push_back(0);
        }
        at = nul + 1;
    }
    check(back == wellFormed, "the encoding reads back as the text, lone surrogates as U+FFFD");
    return 0;
}
