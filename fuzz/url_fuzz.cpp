// Url: parsing keeps the text, an address that parses is left alone by the encoding of engine
// addresses, the encoding makes text that parses as itself, and a loggable address never shows
// a query, a fragment or a user part.

#include "base/url.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantel::Url;
    using vantel::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = Url::parse(text);
    const std::string encoded = vantel::encodeInvalidCharacters(text);
    if (parsed) {
        check(parsed->text() == text, "a parsed address keeps its text");
        check(encoded == text, "encoding leaves a valid address alone");
    }

    const auto judged = Url::parseEncoding(text);
    if (parsed) {
        check(judged && judged->host() == parsed->host(), "a valid address is judged by its own host");
    }
    if (!judged) {
        return 0;
    }
    check(vantel::encodeInvalidCharacters(judged->text()) == judged->text(), "encoding is idempotent");
    if (judged->scheme()) {
        check(text.substr(0, judged->scheme()->size()) == *judged->scheme(), "the scheme is the text's own");
    }

    const std::string logged = judged->loggable();
    check(logged.find('?') == std::string::npos && logged.find('#') == std::string::npos,
          "a logged address has no query and no fragment");
    if (judged->scheme() && judged->host()) {
        check(logged.starts_with(*judged->scheme() + "://" + *judged->host()),
              "a logged address has its host right behind its scheme, no user part");
    }
    return 0;
}
