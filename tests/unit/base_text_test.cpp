/*
 * Fixes the Unicode behaviour of the text helpers: trimming, lower-casing, counting what a reader
 * sees as characters, UTF-8 checking and decoding, character categories and whole-text pattern
 * matching. Most groups are tables of named inputs run through one function. The expected values
 * follow Unicode rules and not byte or ASCII rules, and several inputs are invalid UTF-8 on
 * purpose. The last test calls the matcher from several threads at once.
 */
#include "base/text.hpp"
#include "case_name.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vantel {
namespace {

struct TextCase : testing::NamedCase {
    std::string input;
    std::string expected;
};

class Trim : public ::testing::TestWithParam<TextCase> {};

TEST_P(Trim, RemovesUnicodeSpaceAtBothEndsOnly) {
    EXPECT_EQ(text::trim(GetParam().input), GetParam().expected);
}

// Trimming follows Unicode white space, which takes in U+0085 and the no-break space but not the
// zero width space. An invalid byte is not space: it stops the trimming, so the spaces just inside
// the two \xFF bytes stay.
INSTANTIATE_TEST_SUITE_P(Cases, Trim,
                         ::testing::Values(TextCase{"AsciiSpacesAndBreaks", " \t\r\n a b \n\v\f", "a b"},
                                           TextCase{"NoBreakAndIdeographicSpace", "\u00A0\u3000x\u2003", "x"},
                                           TextCase{"LineAndParagraphSeparators", "\u2028x\u2029\u0085", "x"},
                                           TextCase{"ZeroWidthSpaceIsNotWhiteSpace", "\u200Bx", "\u200Bx"},
                                           TextCase{"OnlySpace", " \n\u00A0 ", ""}, TextCase{"Empty", "", ""},
                                           TextCase{"InvalidBytesStay", "\xFF x \xFF", "\xFF x \xFF"}),
                         testing::CaseName{});

class Lower : public ::testing::TestWithParam<TextCase> {};

TEST_P(Lower, UsesFullMappingWithoutLocale) {
    EXPECT_EQ(text::lower(GetParam().input), GetParam().expected);
}

// Two cases can't be met by mapping one character to one character. U+0130 becomes an i followed
// by a combining dot, so the text gains a scalar. The capital sigma ending the word becomes
// U+03C2, the final form, which depends on the letters around it.
INSTANTIATE_TEST_SUITE_P(Cases, Lower,
                         ::testing::Values(TextCase{"Ascii", "HTTPS://Host", "https://host"},
                                           TextCase{"Latin", "\u00C0\u00C9", "\u00E0\u00E9"},
                                           TextCase{"CapitalIWithDotBecomesTwoScalars", "\u0130", "i\u0307"},
                                           TextCase{"FinalSigma", "\u039F\u0394\u039F\u03A3",
                                                    "\u03BF\u03B4\u03BF\u03C2"},
                                           TextCase{"DigitsUntouched", "ABCDEF0", "abcdef0"}),
                         testing::CaseName{});

struct CountCase : testing::NamedCase {
    std::string input;
    std::size_t expected;
};

class Graphemes : public ::testing::TestWithParam<CountCase> {};

TEST_P(Graphemes, CountsExtendedClusters) {
    EXPECT_EQ(text::graphemeCount(GetParam().input), GetParam().expected);
}

// The count is of extended grapheme clusters, not bytes or scalars. The family is five scalars,
// three people and two joiners, yet counts as 1; two regional indicators make one flag, and CR LF
// is a single cluster.
INSTANTIATE_TEST_SUITE_P(Cases, Graphemes,
                         ::testing::Values(CountCase{"Empty", "", 0}, CountCase{"Ascii", "/app", 4},
                                           CountCase{"CombiningAccent", "e\u0301", 1},
                                           CountCase{"CarriageReturnLineFeed", "\r\n", 1},
                                           CountCase{"Flag", "\U0001F1E9\U0001F1EA", 1},
                                           CountCase{"FamilyJoinedByZwj",
                                                     "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
                                           CountCase{"Hangul", "\u1100\u1161\u11A8", 1}),
                         testing::CaseName{});

TEST(Utf8, ValidityAndLossyDecoding) {
    EXPECT_TRUE(text::isValidUtf8("a\u00E9\U0001F600"));
    EXPECT_FALSE(text::isValidUtf8("a\xFF"));
    EXPECT_FALSE(text::isValidUtf8("\xC0\xAF")); // overlong "/"
    // Long ASCII runs are skipped in words: a fault right after one, or inside, still counts.
    EXPECT_FALSE(text::isValidUtf8(std::string(16, 'a') + "\xFF"));
    // \xE9 opens a three-byte sequence, but a plain b follows. At offset 13 the fault lies inside
    // a word of four or eight bytes, not at its edge.
    EXPECT_FALSE(text::isValidUtf8(std::string(13, 'a') + "\xE9" + std::string(20, 'b')));
    // The same layout with a proper two-byte é is valid, and a NUL at the end counts as an
    // ordinary character.
    EXPECT_TRUE(
        text::isValidUtf8(std::string(13, 'a') + "\u00E9" + std::string(20, 'b') + std::string(1, '\0')));
    EXPECT_FALSE(text::isValidUtf8("\xED\xA0\x80")); // surrogate
    EXPECT_FALSE(text::isValidUtf8("\xE2\x82"));     // truncated
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(text::decodeUtf8Lossy("a\xFF"
                                    "b"),
              "a\uFFFDb");
    // The two bytes of a cut-off sequence become one replacement character, not two, and the x
    // after them is kept.
    EXPECT_EQ(text::decodeUtf8Lossy("\xE2\x82"
                                    "x"),
              "\uFFFDx");
    EXPECT_EQ(text::decodeUtf8Lossy("ok\u00E9"), "ok\u00E9");
    // Seven bytes (1 + 2 + 4) decode to three scalars.
    EXPECT_EQ(text::scalars("a\u00E9\U0001F600"), U"a\u00E9\U0001F600");
}

TEST(Categories, AlphabeticNumericControlFormat) {
    EXPECT_TRUE(text::isAlphabetic(U'\u00E9'));
    EXPECT_FALSE(text::isAlphabetic(U'1'));
    // Numeric here is wider than the digits 0 to 9: other scripts' digits and fractions count, so
    // a true result doesn't mean the character can be parsed as a decimal digit.
    EXPECT_TRUE(text::hasNumericType(U'7'));
    EXPECT_TRUE(text::hasNumericType(U'\u0663')); // Arabic-Indic three
    EXPECT_TRUE(text::hasNumericType(U'\u00BD')); // one half
    EXPECT_FALSE(text::hasNumericType(U'x'));
    EXPECT_TRUE(text::isControlOrFormat(U'\t'));
    // The zero width space and the soft hyphen are format characters, normally invisible, while an
    // ordinary space is neither control nor format.
    EXPECT_TRUE(text::isControlOrFormat(U'\u200B'));
    EXPECT_TRUE(text::isControlOrFormat(U'\u00AD'));
    EXPECT_FALSE(text::isControlOrFormat(U' '));
    EXPECT_FALSE(text::isControlOrFormat(U'\\'));
}

struct MatchCase : testing::NamedCase {
    const char* pattern;
    std::string input;
    bool expected;
};

class Matches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matches, MatchWholeText) {
    EXPECT_EQ(text::matches(GetParam().pattern, GetParam().input), GetParam().expected);
}

// A pattern has to cover the whole text even without anchors, so "b" doesn't match "abc". In many
// regex engines $ also matches just before a final line feed; here "abc\n" must fail. A pattern
// that doesn't compile gives false, so the caller can't tell it from a plain mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, Matches,
    ::testing::Values(MatchCase{"Whole", "^[a-z]{3}$", "abc", true},
                      MatchCase{"AnchoredRefusesLonger", "^[a-z]{3}$", "abcd", false},
                      MatchCase{"FinalLineFeedIsPartOfTheText", "^[a-z]{3}$", "abc\n", false},
                      MatchCase{"DollarNotBeforeTwoLineFeeds", "^[a-z]{3}$", "abc\n\n", false},
                      MatchCase{"UnanchoredPatternStillMatchesWholeText", "b", "abc", false},
                      MatchCase{"CaseSensitive", "^abc$", "ABC", false},
                      MatchCase{"AsciiClassRefusesAccent", "^[A-Za-z]+$", "\u00E9", false},
                      MatchCase{"BadPatternMatchesNothing", "(", "(", false}),
    testing::CaseName{});

TEST(Matches, IsSafeFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it, and wrong by reference
        // because it outlives the threads, which are joined below.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                // i % 17 runs from 0 to 16, giving one or two digits, which is what {1,2} allows.
                // Each thread repeats its own pattern, such as ^x3-[0-9]{1,2}$, so a result mixed
                // up between threads would show as a mismatch.
                const std::string digits = std::to_string(i % 17);
                const std::string pattern = "^x" + std::to_string(t) + "-[0-9]{1,2}$";
                if (!text::matches(pattern, "x" + std::to_string(t) + "-" + digits) ||
                    text::matches(pattern, "y" + digits)) {
                    ++wrong;
                }
            }
        });
    }
    // Every thread must be joined before the count is read, and destroying a thread that is still
    // joinable would end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace vantel
