// The checked JSON readers: each value from outside either fits its field or is refused with the key
// and the value named. The bounds are the limits of each field's type, tried on both sides.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/JsonHelpers.hpp"

namespace {

using nlohmann::json;

// Only the underlying type bounds a read: 255 is accepted for Small although no enumerator has
// that value.
enum class Small : std::uint8_t { A = 1 };
enum class Signed : std::int32_t { A = -1 };

// What a read gives: the value written back as JSON, or the error text.
template <typename T>
std::string outcome(const json& value) {
    try {
        // Writing the result back as JSON shows the converted value, not the input: 1280.0 read as
        // a 16-bit integer comes out as 1280. Exceptions other than the two caught below escape
        // and fail the test.
        return json(zel::utility::readJson<T>(value, "k")).dump();
    } catch(const json::type_error& e) {
        // The prefix records which exception class was caught, so a row checks the class as well
        // as the message.
        return std::string("type: ") + e.what();
    } catch(const json::out_of_range& e) {
        return std::string("range: ") + e.what();
    }
}

// `read` holds an instance of outcome for the row's type, which lets rows for different C++ types
// share one table.
struct Case {
    const char* why;
    const char* text;
    std::function<std::string(const json&)> read;
    std::string expected;
};

const std::string kU8 = "an unsigned 8-bit integer (0 to 255)";
const std::string kU16 = "an unsigned 16-bit integer (0 to 65535)";
const std::string kI32 = "a signed 32-bit integer (-2147483648 to 2147483647)";
const std::string kI64 = "a signed 64-bit integer (-9223372036854775808 to 9223372036854775807)";
const std::string kU64 = "an unsigned 64-bit integer (0 to 18446744073709551615)";

// Builds the whole message, library prefix included. `value` must be spelled as the JSON library
// prints it, not as the row's input has it: 2e66 becomes 2e+66.
std::string range(const std::string& key, const std::string& value, const std::string& destination) {
    return "range: [json.exception.out_of_range.406] key '" + key + "': " + value + " is out of the range of " + destination;
}
// `kind` is the library's name for the JSON type found, such as "boolean" for true, and the value
// itself follows in parentheses.
std::string type(const std::string& key, const std::string& expected, const std::string& kind, const std::string& value) {
    return "type: [json.exception.type_error.302] key '" + key + "': type must be " + expected + ", but is " + kind + " (" + value + ")";
}

}  // namespace

TEST(CheckedJson, NumbersFitTheirFieldOrAreRefused) {
    // The floats at 2^63 and 2^64 matter because the largest 64-bit integers have no exact double:
    // converted, they round up to those very powers, so a plain "greater than the maximum" test
    // would let them through. -2^63 is exact and is accepted. A whole float such as 1280.0 may
    // fill an integer, while 5.9 is a type error, not a range error. The float row at the top
    // builds its expected text from 3.4e38f, since widening that float to double prints more
    // digits than 3.4e38.
    const Case cases[] = {
        // Integers at and beyond each bound.
        {"byte at its top", "255", outcome<std::uint8_t>, "255"},
        {"byte one past its top", "256", outcome<std::uint8_t>, range("k", "256", kU8)},
        {"byte from a huge float", "2e66", outcome<std::uint8_t>, range("k", "2e+66", kU8)},
        {"negative into unsigned", "-1920", outcome<std::uint16_t>, range("k", "-1920", kU16)},
        {"10^10 into 16 bits", "10000000000", outcome<std::uint16_t>, range("k", "10000000000", kU16)},
        {"32-bit signed at its bottom", "-2147483648", outcome<std::int32_t>, "-2147483648"},
        {"32-bit signed one below", "-2147483649", outcome<std::int32_t>, range("k", "-2147483649", kI32)},
        {"64-bit signed at its top", "9223372036854775807", outcome<std::int64_t>, "9223372036854775807"},
        {"64-bit signed one past", "9223372036854775808", outcome<std::int64_t>, range("k", "9223372036854775808", kI64)},
        {"64-bit unsigned at its top", "18446744073709551615", outcome<std::uint64_t>, "18446744073709551615"},
        {"huge negative float into 64 bits", "-2.66e36", outcome<std::int64_t>, range("k", "-2.66e+36", kI64)},
        {"2^63 as a float", "9223372036854775808.0", outcome<std::int64_t>, range("k", "9.223372036854776e+18", kI64)},
        {"-2^63 as a float", "-9223372036854775808.0", outcome<std::int64_t>, "-9223372036854775808"},
        {"2^64 as a float", "18446744073709551616.0", outcome<std::uint64_t>, range("k", "1.8446744073709552e+19", kU64)},
        {"whole float into an integer", "1280.0", outcome<std::uint16_t>, "1280"},
        {"fraction into an integer", "5.9", outcome<std::uint32_t>, type("k", "whole number", "number", "5.9")},
        {"text into an integer", "\"7\"", outcome<std::int32_t>, type("k", "number", "string", "\"7\"")},
        {"flag into an integer", "true", outcome<std::int32_t>, type("k", "number", "boolean", "true")},
        {"null into an integer", "null", outcome<std::int32_t>, type("k", "number", "null", "null")},
        // Enumerations are checked against their underlying type.
        {"enumeration in range", "255", outcome<Small>, "255"},
        {"enumeration past its type", "256", outcome<Small>, range("k", "256", kU8)},
        {"signed enumeration", "-2147483648", outcome<Signed>, "-2147483648"},
        // Floats: a finite double beyond a float's range has no float value.
        {"float at its top", "3.4e38", outcome<float>, json(3.4e38f).dump()},
        {"float past its top", "1e39", outcome<float>, range("k", "1e+39", "a 32-bit float")},
        {"float past its bottom", "-1e300", outcome<float>, range("k", "-1e+300", "a 32-bit float")},
        {"integer into a float", "-7", outcome<float>, "-7.0"},
        {"text into a float", "\"1.5\"", outcome<float>, type("k", "number", "string", "\"1.5\"")},
        {"double keeps its range", "1e300", outcome<double>, "1e+300"},
        // Flags and text are never converted from other kinds.
        {"number into a flag", "1", outcome<bool>, type("k", "boolean", "number", "1")},
        {"number into text", "1", outcome<std::string>, type("k", "string", "number", "1")},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Parsing from text lets the library choose the number's kind as it does for real input:
        // 255 becomes unsigned, -1920 signed and 1280.0 a float.
        EXPECT_EQ(c.read(json::parse(c.text)), c.expected);
    }
}

// The path grows by [index] for array items and by .key for object members. An optional adds
// nothing, so its error names plain k.
TEST(CheckedJson, ContainersNameThePathToTheFaultyItem) {
    using Bytes = std::vector<std::uint8_t>;
    using Pair = std::pair<std::int32_t, std::string>;
    using SocketNames = std::unordered_map<std::int32_t, std::string>;
    using Named = std::map<std::string, std::uint8_t>;
    using Reply = std::tuple<bool, std::string, std::uint16_t>;
    // A map with integer keys is an array of pairs, so k[0][0] is the key of the first entry;
    // 4294967296 is 2^32, which would turn into 0 if merely cut to 32 bits. A tuple drops items
    // past its last, while an array of fixed size refuses one that is too short. Each map row
    // holds a single entry, so the unordered map's iteration order can't change the text.
    const Case cases[] = {
        {"byte list", "[0, 255]", outcome<Bytes>, "[0,255]"},
        {"third byte too big", "[1, 2, 2e66]", outcome<Bytes>, range("k[2]", "2e+66", kU8)},
        {"byte list as text", "\"ab\"", outcome<Bytes>, type("k", "array", "string", "\"ab\"")},
        {"matrix row item", "[[1.0], [2.0, 1e39]]", outcome<std::vector<std::vector<float>>>, range("k[1][1]", "1e+39", "a 32-bit float")},
        {"fixed array of the right size", "[1, 2]", outcome<std::array<std::int32_t, 2>>, "[1,2]"},
        {"fixed array too short", "[1]", outcome<std::array<std::int32_t, 2>>, type("k", "array of 2 items", "array", "[1]")},
        {"pair", "[-1, \"x\"]", outcome<Pair>, "[-1,\"x\"]"},
        {"tuple item out of range", "[true, \"\", 70000]", outcome<Reply>, range("k[2]", "70000", kU16)},
        {"tuple with an extra trailing item", "[true, \"\", 7, 8]", outcome<Reply>, "[true,\"\",7]"},
        {"tuple not an array", "{}", outcome<Reply>, type("k", "array", "object", "{}")},
        {"map of [key, value] pairs", "[[2, \"b\"]]", outcome<SocketNames>, "[[2,\"b\"]]"},
        {"map key out of range", "[[4294967296, \"b\"]]", outcome<SocketNames>, range("k[0][0]", "4294967296", kI32)},
        {"map with text keys", "{\"a\": 1}", outcome<Named>, "{\"a\":1}"},
        {"text-keyed value out of range", "{\"a\": 300}", outcome<Named>, range("k.a", "300", kU8)},
        {"empty optional", "null", outcome<std::optional<std::uint8_t>>, "null"},
        {"optional out of range", "-1", outcome<std::optional<std::uint8_t>>, range("k", "-1", kU8)},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.read(json::parse(c.text)), c.expected);
    }
}

TEST(CheckedJson, LongValuesAreShortenedInErrors) {
    const json value = std::string(1000, 'x');
    try {
        // The result is dropped because only the exception matters; returning normally reaches the
        // failure below.
        zel::utility::readJson<std::int32_t>(value, "name");
        ADD_FAILURE() << "text read as a number";
    } catch(const json::type_error& e) {
        const std::string what = e.what();
        // Shortening must affect the value alone, since the key is what leads a reader to the
        // faulty field.
        EXPECT_NE(what.find("key 'name'"), std::string::npos);
        // The limit covers the whole message, so the 1000 characters can't have been quoted in
        // full.
        EXPECT_LT(what.size(), 200u) << what;
    }
}

TEST(CheckedJson, KeysOfAnObject) {
    const auto object = json::parse(R"({"width": 1e10, "height": 400})");
    std::uint16_t height = 0;
    zel::utility::readJsonKey(object, "height", height);
    EXPECT_EQ(height, 400);
    // Starts at a value no input here holds, so any write by the calls below would show.
    std::uint16_t width = 7;
    // 1e10 is a whole number but far above 65535, so this is a range error and not a type error.
    EXPECT_THROW(zel::utility::readJsonKey(object, "width", width), json::out_of_range);
    EXPECT_EQ(width, 7) << "a refused value leaves the field";
    // An absent key is no error for this reader, and the field keeps its value.
    zel::utility::readJsonKeyIfPresent(object, "depth", width);
    EXPECT_EQ(width, 7);
    try {
        zel::utility::readJsonKey(object, "depth", width);
        ADD_FAILURE();
    } catch(const json::out_of_range& e) {
        // An absent key and a value that doesn't fit both raise out_of_range. The number in the
        // text tells them apart: 403 here, 406 for a value beyond its field.
        EXPECT_STREQ(e.what(), "[json.exception.out_of_range.403] key 'depth' not found");
    }
}
