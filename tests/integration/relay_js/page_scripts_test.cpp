// The page-side scripts' fixed heads and what only their text shows; how they behave in an
// engine is covered by relay_js_test.

#include "base/url.hpp"
#include "relay/page_scripts.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace vantel {
namespace {

using namespace std::string_literals;

// An address that does not parse is recorded as a failure, and a valid placeholder is returned so
// that the caller never dereferences an empty optional.
Url door(const std::string& text) {
    std::optional<Url> url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : *Url::parse("https://unparsable.invalid");
}

TEST(BareOrigin, SchemeAndHostAsTheDoorGivesThemAndAPortThatIsNotTheDefault) {
    struct Case {
        const char* door;
        const char* origin;
    };
    // A port is dropped only when it is the default of its own scheme: 443 for https, 80 for http.
    // User name, path, query and fragment go, the letter case stays, and an address without a
    // scheme or a host gives an empty origin.
    const Case cases[] = {
        {"https://console.vantel.test", "https://console.vantel.test"},
        {"https://console.vantel.test/", "https://console.vantel.test"},
        {"https://console.vantel.test:8443/app?x=1#top", "https://console.vantel.test:8443"},
        {"https://console.vantel.test:443", "https://console.vantel.test"},
        {"HTTPS://Console.Vantel.TEST/", "HTTPS://Console.Vantel.TEST"},
        {"https://user@console.vantel.test", "https://console.vantel.test"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"mailto:someone@vantel.test", ""},
        {"file:///Users/someone", ""},
        {"//console.vantel.test/app", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bareOrigin(door(c.door)), c.origin) << c.door;
    }
}

TEST(RelayScriptText, OpensWithTheOriginCheckAndIsOneCall) {
    const std::string script = relayScript(door("https://Console.Vantel.test:8443/app"));
    const std::string head = "(function () {\n  if (location.origin !== 'https://Console.Vantel.test:8443'";
    EXPECT_EQ(script.substr(0, head.size()), head);
    EXPECT_EQ(script.find("@VANTEL_BARE_ORIGIN@"), std::string::npos);
    EXPECT_EQ(script.find("https://"), script.rfind("https://"));
    // The last character that is not a newline is the semicolon; four back is the closing brace,
    // so the comparison also proves a single trailing newline.
    EXPECT_EQ(script.substr(script.find_last_not_of('\n') - 4), "})();\n");
}

TEST(RelayScriptText, EscapesTheOrigin) {
    const std::string script = relayScript(door("https://x');pwned=(1);('"));
    // Both quotes of the host must come back with a backslash before them, which keeps the rest of
    // the host inside the literal.
    const std::string head = "(function () {\n  if (location.origin !== 'https://x\\');pwned=(1);(\\''";
    EXPECT_EQ(script.substr(0, head.size()), head);
}

TEST(JavaScriptString, EscapesWhatCouldEndOrBendTheLiteral) {
    struct Case {
        // A std::string, because one case starts with a NUL byte that would end a C string.
        std::string text;
        const char* literal;
    };
    // Invalid UTF-8 gives one U+FFFD for each byte, not for each sequence: the last case is 2 + 3
    // + 4 bytes and yields nine.
    const Case cases[] = {
        {"https://console.vantel.test", "https://console.vantel.test"},
        {R"(a'b"c\d)", R"(a\'b\"c\\d)"},
        {"\n\r\t", R"(\n\r\t)"},
        {"\u2028\u2029", R"(\u2028\u2029)"},
        {"\0\x1f\x7f\u0085"s, R"(\u0000\u001f\u007f\u0085)"},
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
        {"bad\xff\xe2\x80", R"(bad\ufffd\ufffd\ufffd)"},
        {"\xc0\xaf\xed\xbf\xbf\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(javaScriptString(c.text), c.literal) << c.text;
    }
}

} // namespace
} // namespace vantel
