/*
 * Pins down two ways of reading JSON. parseJson yields a value, takes only an object or array at
 * the top level and limits nesting depth. JsonObjectText takes only objects, has no such depth
 * limit, and keeps the source text of members nobody changed so that they can be written back as
 * they were. Tables of named inputs settle what each accepts, and single tests follow decoded
 * values and the rewritten text.
 */
#include "base/json.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

namespace vantel {
namespace {

struct JsonCase : testing::NamedCase {
    std::string input;
    bool parses;
};

class ParseJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ParseJson, AcceptsOnlyObjectsAndArrays) {
    EXPECT_EQ(parseJson(GetParam().input).has_value(), GetParam().parses);
}

// The depth limit is inclusive: maxJsonDepth opening brackets pass and one more fails. The last
// case puts more brackets than that inside a string, followed by an escaped quote, so counting
// must skip strings and must not take \" for the end of one. "{}\0x" needs its length of 4 because
// the literal alone would end at the NUL and look like a valid "{}".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJson,
    ::testing::Values(
        JsonCase{"Object", R"({"door":"https:\/\/h"})", true}, JsonCase{"Array", "[1,2]", true},
        JsonCase{"SpaceAround", " \n{}\n ", true}, JsonCase{"Number", "1", false},
        JsonCase{"String", R"("x")", false}, JsonCase{"Null", "null", false}, JsonCase{"Empty", "", false},
        JsonCase{"Truncated", R"({"a":)", false}, JsonCase{"TrailingGarbage", "{} x", false},
        JsonCase{"GarbageAfterANul", std::string("{}\0x", 4), false},
        JsonCase{"NulInsideAString", std::string("{\"a\":\"\0\"}", 8), false},
        JsonCase{"InvalidUtf8InString", "{\"a\":\"\xFF\"}", false},
        JsonCase{"DeepButAllowed", std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']'), true},
        JsonCase{"TooDeep", std::string(maxJsonDepth + 1, '[') + std::string(maxJsonDepth + 1, ']'), false},
        JsonCase{"BracketsInsideStringsDoNotCount", "[\"" + std::string(maxJsonDepth + 10, '[') + "\\\"\"]",
                 true}),
    testing::CaseName{});

TEST(ParseJson, ReadsEscapedSlashes) {
    EXPECT_EQ((*parseJson(R"({"d":"a\/b"})"))["d"], "a/b");
}

struct ObjectTextCase {
    const char* name;
    std::string input;
    bool parses;
};

class ObjectText : public ::testing::TestWithParam<ObjectTextCase> {};

// The same grammar as the parser behind parseJson, without its limits, and only objects.
TEST_P(ObjectText, AcceptsExactlyJsonObjects) {
    EXPECT_EQ(JsonObjectText::parse(GetParam().input).has_value(), GetParam().parses);
}

// Here 100000 nested arrays must pass, so acceptance can't depend on a nesting limit. Numbers too
// large for a double pass as well, since only their grammar counts. String contents are still
// checked strictly: a lone surrogate is refused both as an escape and as raw bytes, while an
// escaped pair is fine.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectText,
    ::testing::Values(
        ObjectTextCase{"Empty", "{}", true}, ObjectTextCase{"ByteOrderMark", "\xEF\xBB\xBF{}", true},
        ObjectTextCase{"AllKinds", R"( {"a":[true,false,null,-0,1.5e-3,"x"],"b":{},"c":[]} )", true},
        ObjectTextCase{"HugeNumbers", R"({"a":1e400,"b":123456789012345678901234567890})", true},
        ObjectTextCase{"Deep", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", true},
        ObjectTextCase{"Array", "[]", false}, ObjectTextCase{"NotJson", "door", false},
        ObjectTextCase{"TrailingComma", R"({"a":1,})", false},
        ObjectTextCase{"TrailingCommaInside", R"({"a":[1,]})", false},
        ObjectTextCase{"Unclosed", R"({"a":[1})", false}, ObjectTextCase{"Mismatched", R"({"a":[1}])", false},
        ObjectTextCase{"LeadingZero", R"({"a":01})", false}, ObjectTextCase{"BareDot", R"({"a":1.})", false},
        ObjectTextCase{"NulAfter", std::string("{}\0", 3), false},
        ObjectTextCase{"ControlInString", "{\"a\":\"\t\"}", false},
        ObjectTextCase{"BadEscape", R"({"a":"\x"})", false},
        ObjectTextCase{"LoneSurrogate", R"({"a":"\ud800"})", false},
        ObjectTextCase{"PairedSurrogates", R"({"a":"\ud83d\ude00"})", true},
        ObjectTextCase{"InvalidUtf8", "{\"a\":\"\xFF\"}", false},
        ObjectTextCase{"OverlongUtf8", "{\"a\":\"\xC0\xAF\"}", false},
        ObjectTextCase{"EncodedSurrogate", "{\"a\":\"\xED\xA0\x80\"}", false},
        ObjectTextCase{"FourByteUtf8", "{\"a\":\"\xF0\x9F\x98\x80\"}", true},
        ObjectTextCase{"NameNotAString", R"({a:1})", false}),
    testing::CaseName{});

TEST(ObjectText, RewritesChangedMembersAndKeepsTheTextOfTheRest) {
    // The input is awkward on purpose: a number beyond 64 bits, one beyond a double, an escaped
    // slash, a repeated name and a line break inside a nested value. Each would change or vanish
    // if the members were parsed and printed again.
    auto object = JsonObjectText::parse(
        R"({"n": 123456789012345678901234567890, "door": "old", "e": 1E+400, "s": "\u00e9\/", "door": "older",
            "nested": {"x": [1.0,
                             2]}})");
    ASSERT_TRUE(object);
    // Of two members with the same name, the later one wins.
    EXPECT_EQ(object->value("door"), Json("older"));
    // The text 1E+400 is kept, but asking for its value gives nothing. A caller must not take an
    // absent value to mean an absent member.
    EXPECT_FALSE(object->value("e")) << "beyond a double";
    object->set("door", "https://h");
    object->set("added", Json{{"k", Json::array({1, "two"})}});
    // Members come out sorted by name, with the repeated "door" written once. Values that were set
    // are printed afresh, indented by two spaces, while untouched ones are copied byte for byte,
    // down to the odd spacing before 2 in "nested".
    EXPECT_EQ(object->serialised(), R"({
  "added": {
    "k": [
      1,
      "two"
    ]
  },
  "door": "https://h",
  "e": 1E+400,
  "n": 123456789012345678901234567890,
  "nested": {"x": [1.0,
                             2]},
  "s": "\u00e9\/"
}
)");
    // set takes the invalid UTF-8 without complaint; the failure appears only when the object is
    // serialised, so that result has to be checked.
    object->set("bad", std::string("\xFF"));
    EXPECT_FALSE(object->serialised());
}

} // namespace
} // namespace vantel
