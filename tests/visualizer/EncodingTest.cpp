// Base64 against RFC 4648 section 10 and coreutils base64; JSON forms against python3's json module
// (sort_keys, compact separators); the operation hash against FNV-1a worked by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "visualizer/OperationHash.hpp"
#include "VisualizerFixture.hpp"
#include "zelvio/visualizer/Base64.hpp"
#include "zelvio/visualizer/Parameter.hpp"
#include "zelvio/visualizer/ServerTypes.hpp"

namespace {

using namespace zel::foxglove;
using nlohmann::json;

// Builds the string from the whole range, so zero bytes inside the data are kept and do not end
// it.
std::string bytesText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, Rfc4648Section10Vectors) {
    // The lengths 0 to 6 cover each remainder modulo 3, and so each form of ending: no padding,
    // one "=" and two.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for(const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded) << plain;
        EXPECT_EQ(bytesText(base64Decode(encoded)), plain) << encoded;
    }
}

TEST(Base64, RandomBytesAgainstCoreutils) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(43);
    const zel::test::ScratchDir scratch("b64");
    // 57 bytes encode to 76 characters, one full line at the default width of coreutils. The
    // larger sizes go well beyond one line.
    for(const std::size_t size : {1u, 2u, 3u, 57u, 1000u, 4099u}) {
        std::string bytes(size, '\0');
        for(auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
        // Forces the two ends of the byte range into the data: a zero byte would cut off C string
        // handling, and 0xFF would show a sign extension.
        bytes[0] = '\0';
        if(size > 1) bytes[1] = static_cast<char>(0xFF);
        const std::string path = scratch.write(std::to_string(size), bytes);
        // The option -w0 turns off line wrapping and the final newline, either of which would
        // break the comparison and be refused by the decoder.
        const std::string expected = zel::test::vis::runCommand("base64 -w0 " + path);
        EXPECT_EQ(base64Encode(bytes), expected) << size;
        EXPECT_EQ(bytesText(base64Decode(expected)), bytes) << size;
    }
}

TEST(Base64, DecodeRefusals) {
    struct Case {
        std::string text;
        std::string error;
        const char* why;
    };
    // Apart from the first text, each length is a multiple of four, so the refusal comes from the
    // padding or character check and not from the length. The literal with \x80 is split in two
    // because a hex escape would otherwise take in the 9.
    const std::vector<Case> cases{
        {"Zm9vY", "Invalid base64 length!", "length 5, every character valid"},
        {"=m9v", "Invalid padding in base64!", "padding in the first place"},
        {"Z=9v", "Invalid padding in base64!", "padding in the second place"},
        {"Zm=vZm9v", "Invalid padding in base64!", "padding inside an earlier group"},
        {"Zm9v\nZm8", "Invalid character in base64!", "line break"},
        {"Zm 9", "Invalid character in base64!", "blank"},
        {"Zm-9", "Invalid character in base64!", "URL-safe minus"},
        {"Zm_9", "Invalid character in base64!", "URL-safe underscore"},
        {std::string("Zm\x80" "9"), "Invalid character in base64!", "byte above 0x7F"},
    };
    for(const auto& c : cases) {
        try {
            base64Decode(c.text);
            ADD_FAILURE() << c.why;
        } catch(const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.why;
        }
    }
    // A third-place "=" ends the group: the fourth character is not looked at, spare bits dropped.
    EXPECT_EQ(bytesText(base64Decode("Zg=A")), "f");
    // "Z" is 25 (011001) and "h" is 33 (100001). The first eight bits, 01100110, are "f", and the
    // remaining 0001 is ignored, where "Zg==" has 0000.
    EXPECT_EQ(bytesText(base64Decode("Zh==")), "f");
}

TEST(OperationHash, Fnv1aWithSignedBytes) {
    // With no bytes to mix in, the result is the FNV offset basis itself.
    EXPECT_EQ(operationHash(""), 2166136261u);
    // FNV-1a of "a": (2166136261 ^ 0x61) * 16777619 mod 2^32.
    EXPECT_EQ(operationHash("a"), 0xE40C292Cu);
    // 0xE9 taken as a signed char sets the upper 24 bits before the multiplication.
    const std::uint32_t expected = (2166136261u ^ 0xFFFFFFE9u) * 16777619u;
    EXPECT_EQ(operationHash("\xE9"), expected);
    // This is the result with unsigned bytes. The two forms agree for bytes below 0x80, such as
    // the "a" above, and part only from 0x80 on.
    EXPECT_NE(operationHash("\xE9"), (2166136261u ^ 0xE9u) * 16777619u);
}

TEST(JsonForms, ChannelAndServiceTextMatchPythonSortedCompactDump) {
    // The optional schema encoding is absent in this channel and present but empty in the next,
    // two states the JSON form has to handle.
    Channel channel(3, ChannelWithoutId{"/a", "json", "S", "{}", std::nullopt});
    Channel withEncoding(4, ChannelWithoutId{"/b", "protobuf", "T", "x", std::string("")});
    // This service carries its schemas as plain strings and the next one as request and response
    // definitions, so each optional field occurs both set and unset.
    Service service(ServiceWithoutId{"srv", "T", std::nullopt, std::nullopt, std::string("rq"), std::string("rs")}, 9);
    Service bare(ServiceWithoutId{"b", "U", ServiceRequestDefinition{}, ServiceRequestDefinition{"e", "n", "se", "s"}, std::nullopt, std::nullopt}, 1);
    // An unordered map has no fixed order of its own. The keys come out sorted because the JSON
    // object type orders them.
    Parameter map("m", ParameterValue(std::unordered_map<std::string, ParameterValue>{{"b", ParameterValue(1)}, {"a", ParameterValue(true)}}));
    Parameter bytes("p", ParameterValue(std::vector<std::uint8_t>{0, 255, 7}));
    const std::vector<json> values{json(channel), json(withEncoding), json(service), json(bare), json(map), json(bytes), json(Parameter("e"))};
    for(const auto& value : values) {
        const std::string ours = value.dump();
        // Python reads our own text back, so this proves valid, sorted and compact JSON but not
        // the right field names. The literal texts after the loop pin those down.
        const std::string python = zel::test::vis::pythonSortedDump(ours);
        EXPECT_EQ(ours, python);
    }
    EXPECT_EQ(json(channel).dump(), R"({"encoding":"json","id":3,"schema":"{}","schemaName":"S","topic":"/a"})");
    EXPECT_EQ(json(Parameter("gain", ParameterValue(3))).dump(), R"({"name":"gain","value":3})");
}

TEST(JsonForms, ReadingRefusesWithTheLibraryErrors) {
    struct Case {
        const char* text;
        int id;
        const char* what;
        const char* why;
    };
    // The ids belong to the JSON library: 305 for indexing a non-object by key, 403 for a missing
    // key, 302 for a value of the wrong type.
    const std::vector<Case> channelCases{
        {R"([1])", 305, "cannot use operator[] with a string argument with array", "a channel must be an object"},
        {R"({"encoding":"e","schemaName":"s","schema":"x","id":1})", 403, "key 'topic' not found", "missing topic"},
        {R"({"topic":"t","encoding":"e","schemaName":"s","schema":"x"})", 403, "key 'id' not found", "missing id"},
        {R"({"topic":"t","encoding":"e","schemaName":"s","schema":"x","id":"7"})", 302, "type must be number, but is string", "string id"},
        {R"({"topic":"t","encoding":"e","schemaName":"s","schema":"x","id":1,"schemaEncoding":null})", 302, "type must be string, but is null", "null schema encoding"},
    };
    for(const auto& c : channelCases) {
        // The target starts with recognisable values. Several cases fail only at the id, after
        // valid text fields, so a reader that assigned fields as it went would leave a
        // half-changed channel.
        Channel original(5, ChannelWithoutId{"keep", "k", "k", "k", std::nullopt});
        Channel target = original;
        try {
            from_json(json::parse(c.text), target);
            ADD_FAILURE() << c.why;
        } catch(const json::exception& e) {
            EXPECT_EQ(e.id, c.id) << c.why;
            // Only a part of the text is compared, because the library puts its own prefix with
            // the error id before it.
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << c.why << ": " << e.what();
        }
        EXPECT_EQ(target, original) << c.why;
    }
    Channel parsed;
    // Numbers are converted, not refused: 7.9 is cut to 7, and the boolean below becomes 1.
    from_json(json::parse(R"({"topic":"t","encoding":"e","schemaName":"s","schema":"x","id":7.9})"), parsed);
    EXPECT_EQ(parsed.id, 7u);
    from_json(json::parse(R"({"topic":"t","encoding":"e","schemaName":"s","schema":"x","id":true})"), parsed);
    EXPECT_EQ(parsed.id, 1u);
    // 1e300 fits no integer id. It must be refused before the conversion, which C++ leaves
    // undefined for a value out of range.
    EXPECT_THROW(from_json(json::parse(R"({"topic":"t","encoding":"e","schemaName":"s","schema":"x","id":1e300})"), parsed), json::out_of_range);

    const std::vector<Case> parameterCases{
        {R"([1])", 305, "with array", "a parameter must be an object"},
        {R"({"value":1})", 403, "key 'name' not found", "missing name"},
        {R"({"name":7})", 302, "type must be string, but is number", "numeric name"},
    };
    for(const auto& c : parameterCases) {
        Parameter target;
        try {
            from_json(json::parse(c.text), target);
            ADD_FAILURE() << c.why;
        } catch(const json::exception& e) {
            EXPECT_EQ(e.id, c.id) << c.why;
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << c.why << ": " << e.what();
        }
    }
}

TEST(JsonForms, ParameterValuesReadByJsonType) {
    Parameter p;
    // One element for each JSON kind except an object, with the largest unsigned 64-bit number at
    // the end.
    from_json(json::parse(R"({"name":"p","value":[1,"x",null,[true],3.0,18446744073709551615]})"), p);
    const auto& values = p.getValue().getValue<std::vector<ParameterValue>>();
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[0].getValue<std::int64_t>(), 1);
    EXPECT_EQ(values[1].getValue<std::string>(), "x");
    EXPECT_EQ(values[2].getType(), ParameterValueKind::Empty);
    EXPECT_EQ(values[3].getValue<std::vector<ParameterValue>>().at(0).getValue<bool>(), true);
    // 3.0 stays a double although its value is whole, so the dump below writes 3.0 and not 3.
    EXPECT_EQ(values[4].getType(), ParameterValueKind::Double);
    // 18446744073709551615 is 2^64 - 1, which becomes -1 as a signed 64-bit integer and is written
    // back as -1.
    EXPECT_EQ(values[5].getValue<std::int64_t>(), -1);
    EXPECT_EQ(json(p).dump(), R"({"name":"p","value":[1,"x",null,[true],3.0,-1]})");

    // The four characters stand for 0, 15, 60 and 7. Their bits 000000 001111 111100 000111
    // regroup into the bytes 0, 255 and 7.
    from_json(json::parse(R"({"name":"b","type":"byte_array","value":"AP8H"})"), p);
    EXPECT_EQ(p.getValue().getValue<std::vector<std::uint8_t>>(), (std::vector<std::uint8_t>{0, 255, 7}));
    // The type field matters only for a string value. A number is still read as a number.
    from_json(json::parse(R"({"name":"b","type":"byte_array","value":5})"), p);
    EXPECT_EQ(p.getValue().getValue<std::int64_t>(), 5);
    Parameter kept("k", ParameterValue(1));
    // Three characters are no valid base64 length, so decoding throws. The old name must survive,
    // which means the value is decoded before the target is touched.
    EXPECT_THROW(from_json(json::parse(R"({"name":"p","type":"byte_array","value":"abc"})"), kept), std::runtime_error);
    EXPECT_EQ(kept.getName(), "k");
}

TEST(ServiceBody, FrameSizesAndEncodingLengthBoundary) {
    ServiceResponse response{5, 6, "json", {1, 2, 3}};
    // The caller provides the buffer, and write fills as many bytes as size reports: 12 of header,
    // 4 of encoding and 3 of data make 19.
    std::vector<std::uint8_t> body(response.size());
    response.write(body.data());
    EXPECT_EQ(body.size(), 19u);
    // Bytes 8 to 11 hold the length of the encoding, lowest byte first. Two 4-byte ids stand
    // before it.
    EXPECT_EQ((std::vector<std::uint8_t>(body.begin() + 8, body.begin() + 12)), (std::vector<std::uint8_t>{4, 0, 0, 0}));

    ServiceResponse read;
    read.read(body.data(), body.size());
    EXPECT_EQ(read.encoding, "json");
    EXPECT_EQ(read.data, response.data);

    // 12-byte header alone: empty encoding, empty data.
    const std::vector<std::uint8_t> header{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    // The same object is read into again, so the "json" and the three data bytes from before must
    // be replaced, not kept.
    read.read(header.data(), header.size());
    EXPECT_TRUE(read.encoding.empty());
    EXPECT_TRUE(read.data.empty());
    // Encoding length using the whole rest, then one byte beyond it.
    std::vector<std::uint8_t> exact{1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'};
    read.read(exact.data(), exact.size());
    EXPECT_EQ(read.encoding, "ab");
    EXPECT_TRUE(read.data.empty());
    // The length now claims 3 bytes where 2 remain after the header. The read must throw, or it
    // would run past the end of the buffer.
    exact[8] = 3;
    EXPECT_THROW(read.read(exact.data(), exact.size()), std::runtime_error);
}

}  // namespace
