#include "base/json.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

namespace vantel {
namespace {

struct JsonCase {
    const char* name;
    std::string input;
    bool parses;
};

class ParseJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ParseJson, AcceptsOnlyObjectsAndArrays) {
    EXPECT_EQ(parseJson(GetParam().input).has_value(), GetParam().parses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJson,
    ::testing::Values(
        JsonCase{"Object", R"({"door":"https:\/\/h"})", true}, JsonCase{"Array", "[1,2]", true},
        JsonCase{"SpaceAround", " \n{}\n ", true}, JsonCase{"Number", "1", false},
        JsonCase{"String", R"("x")", false}, JsonCase{"Null", "null", false}, JsonCase{"Empty", "", false},
        JsonCase{"Truncated", R"({"a":)", false}, JsonCase{"TrailingGarbage", "{} x", false},
        JsonCase{"InvalidUtf8InString", "{\"a\":\"\xFF\"}", false},
        JsonCase{"DeepButAllowed", std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']'), true},
        JsonCase{"TooDeep", std::string(maxJsonDepth + 1, '[') + std::string(maxJsonDepth + 1, ']'), false},
        JsonCase{"BracketsInsideStringsDoNotCount", "[\"" + std::string(maxJsonDepth + 10, '[') + "\\\"\"]",
                 true}),
    testing::CaseName{});

TEST(ParseJson, ReadsEscapedSlashes) {
    EXPECT_EQ((*parseJson(R"({"d":"a\/b"})"))["d"], "a/b");
}

} // namespace
} // namespace vantel
