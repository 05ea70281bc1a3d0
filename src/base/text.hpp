#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode text helpers over ICU. Texts are UTF-8.
namespace vantel::text {

// Removes Unicode white space and line breaks at both ends; the inside is untouched.
std::string trim(std::string_view text);

// Full Unicode lower-case mapping, independent of the user's locale.
std::string lower(std::string_view text);

// The first code point of each user-perceived character (extended grapheme cluster) of valid
// UTF-8 text: a letter followed by a combining mark counts as that letter.
std::u32string graphemeHeads(std::string_view text);
// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// One step of UTF-8 decoding: the first code point of a text and the bytes it takes.
struct Utf8Step {
    char32_t codePoint;
    std::size_t length;
    // False for an ill-formed sequence: then codePoint is U+FFFD and length covers the maximal
    // ill-formed part, the bytes a lossy decoder replaces by one U+FFFD.
    bool valid;
};
// Decodes the code point at the start of `text`, which must not be empty (empty text gives an
// invalid step of length 0). Overlong forms, surrogates and values above U+10FFFF are ill-formed.
Utf8Step decodeUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);

// The Unicode scalars of valid UTF-8 text (an invalid sequence reads as U+FFFD).
std::u32string scalars(std::string_view text);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

bool isAlphabetic(char32_t c);
// Numeric type decimal, digit or numeric.
bool hasNumericType(char32_t c);
// General category Cc or Cf.
bool isControlOrFormat(char32_t c);

// Whether the ICU regular expression `pattern` matches the whole of `text`, case-sensitive, no
// options. Patterns keep their anchors as written; a final line terminator is part of the text,
// so "^[a-z]{3}$" does not match "abc\n".
// A pattern that does not compile matches nothing. Patterns are compiled once and cached;
// safe to call from any thread.
bool matches(std::string_view pattern, std::string_view text);

} // namespace vantel::text
