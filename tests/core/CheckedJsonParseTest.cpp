// The checked JSON parse against the JSON library's own parser with a callback (the oracle): the
// same value, the same events at the same depths, the same errors, for every kind of document.
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utility/CheckedJsonParse.hpp"

namespace {

using nlohmann::json;
using Events = std::vector<std::pair<int, json::parse_event_t>>;

// Value (or error text) and events of the library's callback parser.
std::tuple<std::string, Events> oracle(const std::string& text) {
    Events events;
    try {
        const auto value = json::parse(text, [&](int depth, json::parse_event_t event, json&) {
            events.emplace_back(depth, event);
            return true;
        });
        return {value.dump(), events};
    } catch(const json::exception& e) {
        return {e.what(), events};
    }
}

std::tuple<std::string, Events> checked(const std::string& text) {
    Events events;
    std::istringstream in(text);
    try {
        const auto value = zel::utility::parseJsonChecked(in, [&](int depth, json::parse_event_t event) { events.emplace_back(depth, event); });
        return {value.dump(), events};
    } catch(const json::exception& e) {
        return {e.what(), events};
    }
}

TEST(CheckedJsonParse, GivesTheValueEventsAndErrorsOfTheCallbackParser) {
    struct Case {
        const char* why;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a scalar root", "42"},
        {"a string root", R"("text with \"escapes\" and \u00e9")"},
        {"every scalar kind", R"([null, true, false, -7, 18446744073709551615, 2.5e-3, "s"])"},
        {"objects in arrays in objects", R"({"a": [{"b": {}}, [], {"c": [1, {"d": null}]}], "e": {"f": [[[]]]}})"},
        {"a repeated key takes the later value", R"({"k": 1, "k": {"x": 2}, "j": [3]})"},
        {"empty containers", R"([{}, [], {"": []}])"},
        {"a syntax error inside an array of objects", R"([{"a": 1}, {"b": }])"},
        {"text after the value", R"({"a": 1} x)"},
        {"a cut document", R"({"a": [1, 2)"},
        {"nothing at all", ""},
        {"an invalid escape", R"(["\x"])"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto [expectedValue, expectedEvents] = oracle(c.text);
        const auto [value, events] = checked(c.text);
        EXPECT_EQ(value, expectedValue);
        EXPECT_EQ(events, expectedEvents);
    }
}

// A check that throws ends the parse at the event it refuses, before any later syntax error.
TEST(CheckedJsonParse, AThrowingCheckStopsAtTheEventItRefuses) {
    const std::string text = "[[[1]], [[[2]]], x";
    int seen = 0;
    try {
        zel::utility::parseJsonChecked(text, [&](int depth, json::parse_event_t event) {
            ++seen;
            if(depth >= 3 && event == json::parse_event_t::array_start) throw std::runtime_error("too deep");
        });
        FAIL() << "refused";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "too deep");
    }
    EXPECT_EQ(seen, 9) << "every event up to the first array opened inside three others";
}

// The library's callback parser scans the whole array at the end of every object in it (an array
// of a few hundred thousand objects held it for minutes); this one keeps up with the plain parser.
// The size is what shows it: under the test's time limit only a parse linear in it finishes.
TEST(CheckedJsonParse, AHugeArrayOfObjectsParsesLikeThePlainParser) {
    constexpr std::size_t Objects = 400000;
    std::string text = "[";
    for(std::size_t i = 0; i < Objects; ++i) text += i == 0 ? R"({"i":1})" : R"(,{"i":1})";
    text += "]";
    std::size_t events = 0;
    const auto value = zel::utility::parseJsonChecked(text, [&](int, json::parse_event_t) { ++events; });
    EXPECT_EQ(value, json::parse(text));
    EXPECT_EQ(events, 2 + Objects * 4) << "start and end of the array, and start, key, value and end of each object";
}

}  // namespace
