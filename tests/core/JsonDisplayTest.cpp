// The display text of JSON values.
#include <gtest/gtest.h>

#include "zelvio/utility/JsonDisplay.hpp"

using nlohmann::json;

// Renders JSON values with `jsonDisplay` and compares the whole text, blanks and line ends
// included. The second argument is the nesting level and the third the blanks per level; level 0
// ends its text with a newline.
TEST(JsonDisplay, TextByKind) {
    struct Case {
        const char* why;
        json value;
        std::string text;
    };
    // Narrowing keeps the low 32 bits: 4294967297 is 2^32 + 1 and shows as 1. A key shows what
    // follows its last colon, so "x:" leaves an empty name and prints ": 2".
    const std::vector<Case> cases{
        {"keys sorted, no blanks at level 0", json{{"b", 1}, {"a", true}}, "\na: true\nb: 1\n"},
        {"nested object indents its members", json{{"m", {{"b", 1}, {"a", true}}}}, "\nm: \n    a: true\n    b: 1\n"},
        {"every element keeps its separator", json{1, 2, 3}, "[1, 2, 3, \n]\n"},
        {"empty object", json::object(), "\n"},
        {"empty array", json::array(), "[ ]\n"},
        {"object inside an array starts its own lines", json::array({json{{"k", "v"}}, 5}), "[\n    k: v, 5, \n]\n"},
        {"signed integer narrowed to 32 bits", json(std::int64_t(4294967297LL)), "1\n"},
        {"unsigned integer narrowed to 32 bits", json(std::uint64_t(4294967298ULL)), "2\n"},
        {"float in single precision, six digits", json(0.1), "0.1\n"},
        {"long float", json(3.14159265358979), "3.14159\n"},
        {"strings are copied unchanged", json("say \"hi\"\nnow"), "say \"hi\"\nnow\n"},
        {"null", json(nullptr), "null\n"},
        {"binary is not shown", json::binary({1, 2}), "invalid\n"},
        {"qualified keys show their last part", json{{"a::b::c", 1}, {"x:", 2}}, "\nc: 1\n: 2\n"},
    };
    for(const auto& c : cases) EXPECT_EQ(zel::utility::jsonDisplay(c.value, 0, 4), c.text) << c.why;
}

TEST(JsonDisplay, NestedLevelsAndDeterminism) {
    // Level 2 with two blanks per level puts four blanks before the key.
    EXPECT_EQ(zel::utility::jsonDisplay(json{{"a", 1}}, 2, 2), "\n    a: 1") << "nested renderings get no final newline";
    EXPECT_EQ(zel::utility::jsonDisplay(json{1}, -1, 4), "[1, \n]") << "a negative level indents nothing";
    // Both texts hold the same members in a different order; the rendering must not depend on it.
    const json a = json::parse(R"({"z": [1, {"y": 2.5}], "x": {"w": null}})");
    const json b = json::parse(R"({"x": {"w": null}, "z": [1, {"y": 2.5}]})");
    EXPECT_EQ(zel::utility::jsonDisplay(a, 0, 4), zel::utility::jsonDisplay(b, 0, 4));
}
