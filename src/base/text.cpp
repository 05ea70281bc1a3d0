/*
 * Wraps ICU for trimming, lower-casing, splitting into characters, classifying and matching UTF-8
 * text. decodeUtf8() is the single step on which validation, scalars() and lossy decoding are
 * built: they loop over it, dropping the bytes it reports. trim() and graphemeHeads() use ICU's
 * macros directly on byte offsets. The only state kept between calls is the pattern cache behind
 * matches(), guarded by a mutex.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

// ICU's UTF-8 macros use C-style casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace vantel::text {

namespace {

// ICU's decoding macros give a negative value for ill-formed bytes; these don't count as space, so
// trimming stops at them.
bool isSpaceOrBreak(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

int32_t length32(std::string_view text) {
    return static_cast<int32_t>(text.size());
}

} // namespace

// Both ends move by whole code points, as byte offsets. For a no-break space (two bytes), a space,
// "a b" and a line feed, begin becomes 3 and end 6, leaving "a b".
std::string trim(std::string_view text) {
    const char* s = text.data();
    const int32_t length = length32(text);
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!isSpaceOrBreak(c)) {
            break;
        }
        begin = next;
    }
    int32_t end = length;
    // Going back stops at begin, so text that is all white space skips this loop and gives an
    // empty string.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!isSpaceOrBreak(c)) {
            break;
        }
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no Turkish dotless i or other language-specific mappings.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> caseMap(ucasemap_open("", 0, &status),
                                                                 &ucasemap_close);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    // Lower-casing can lengthen text: U+0130 takes two bytes, its lower-case form three. The spare
    // 16 bytes usually spare a second round.
    std::string result(text.size() + 16, '\0');
    // Twenty U+0130 are 40 bytes and get a buffer of 56, but need 60: the first round overflows
    // and reports 60, the second fits.
    for (int round = 0; round < 2; ++round) {
        // ICU functions do nothing when handed a failed status, so the overflow of the first round
        // must be cleared.
        status = U_ZERO_ERROR;
        int32_t needed =
            ucasemap_utf8ToLower(caseMap.get(), result.data(), static_cast<int32_t>(result.size()),
                                 text.data(), length32(text), &status);
        // Overflow also counts as a failure to U_FAILURE, so it has to be tested first.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            result.assign(static_cast<std::size_t>(needed), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::string(text);
        }
        result.resize(static_cast<std::size_t>(needed));
        return result;
    }
    return std::string(text);
}

std::u32string graphemeHeads(std::string_view text) {
    std::u32string heads;
    if (text.empty()) {
        return heads;
    }
    // The offset is a copy, so the macro's advance doesn't disturb the loop over boundaries.
    const auto headAt = [&](int32_t offset) {
        UChar32 c;
        U8_NEXT_OR_FFFD(text.data(), offset, length32(text), c);
        return static_cast<char32_t>(c);
    };
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break rules every code point stands for itself.
        utext_close(utext);
        return scalars(text);
    }
    breaks->setText(utext, status);
    // Boundaries are byte offsets into the UTF-8 text, and each pair encloses one cluster. "e",
    // U+0301 and "x" give 0, 3 and 4, hence the heads "e" and "x".
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        heads.push_back(headAt(start));
    }
    // The iterator reads through the UText, so it is released before that is closed.
    breaks.reset();
    utext_close(utext);
    return heads;
}

std::size_t graphemeCount(std::string_view text) {
    return graphemeHeads(text).size();
}

Utf8Step decodeUtf8(std::string_view text) {
    constexpr char32_t replacement = 0xFFFD;
    if (text.empty()) {
        return {replacement, 0, false};
    }
    // No sequence is longer than four bytes.
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size(), 4));
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(text.data(), next, length, c);
    // The offset has moved past the ill-formed part: E2 82 41 gives length 2, and the next step
    // reads 41 as "A". Non-empty text thus always yields at least one byte, which is what ends the
    // callers' loops.
    if (c < 0) {
        return {replacement, static_cast<std::size_t>(next), false};
    }
    return {static_cast<char32_t>(c), static_cast<std::size_t>(next), true};
}

bool isValidUtf8(std::string_view text) {
    // The top bit of each of eight bytes; ASCII bytes have it clear, whatever the byte order of
    // the word.
    constexpr std::uint64_t highBits = 0x8080808080808080ULL;
    while (!text.empty()) {
        // Runs of ASCII eight bytes at a time: relayed messages of megabytes are mostly ASCII.
        std::uint64_t word = 0;
        while (text.size() >= sizeof word &&
               (std::memcpy(&word, text.data(), sizeof word), (word & highBits) == 0)) {
            text.remove_prefix(sizeof word);
        }
        if (text.empty()) {
            break;
        }
        // Reached with a non-ASCII byte among the next eight or with fewer than eight left. One
        // code point is decoded, then the fast run is tried again.
        const Utf8Step step = decodeUtf8(text);
        if (!step.valid) {
            return false;
        }
        text.remove_prefix(step.length);
    }
    return true;
}

std::u32string scalars(std::string_view text) {
    std::u32string result;
    while (!text.empty()) {
        const Utf8Step step = decodeUtf8(text);
        result.push_back(step.codePoint);
        text.remove_prefix(step.length);
    }
    return result;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Step step = decodeUtf8(bytes);
        // The literal is U+FFFD in UTF-8. It can be longer than what it replaces, so the result
        // may outgrow the reserved size: a lone FF becomes three bytes.
        result.append(step.valid ? bytes.substr(0, step.length) : "\xEF\xBF\xBD");
        bytes.remove_prefix(step.length);
    }
    return result;
}

bool isAlphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool hasNumericType(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isControlOrFormat(char32_t c) {
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

namespace {

// Compiled patterns are immutable and may be shared between threads; each search makes its own
// matcher. A pattern that fails to compile is cached as null.
const icu::RegexPattern* compiled(std::string_view pattern) {
    static std::mutex lock;
    // Entries are never removed, so the returned pointer stays valid after the lock is released.
    // std::less<> allows lookup by string_view without building a string.
    static std::map<std::string, std::unique_ptr<icu::RegexPattern>, std::less<>> cache;
    // Held during compilation too, so two threads asking for a new pattern don't both compile it.
    std::lock_guard guard(lock);
    auto found = cache.find(pattern);
    if (found != cache.end()) {
        return found->second.get();
    }
    UParseError where;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> made(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), length32(pattern))), 0, where, status));
    if (U_FAILURE(status)) {
        made.reset();
    }
    return cache.emplace(std::string(pattern), std::move(made)).first->second.get();
}

} // namespace

bool matches(std::string_view pattern, std::string_view text) {
    const icu::RegexPattern* regex = compiled(pattern);
    if (regex == nullptr) {
        return false;
    }
    // The matcher refers to this string without copying it, so it must outlive the matcher.
    const icu::UnicodeString subject =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length32(text)));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) {
        return false;
    }
    const bool whole = matcher->matches(status);
    // A search that ICU abandons with an error counts as no match.
    return U_SUCCESS(status) && whole;
}

} // namespace vantel::text
