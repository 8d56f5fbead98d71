// The shared encoding rules of every settings struct: the selector, append versus replace, optionals,
// float widening, sorted keys, strings that are not UTF-8, and copies.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/properties/BenchmarkOutProperties.hpp"
#include "zelvio/properties/SyncProperties.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"

namespace {
using zel::SerializationType;
using zel::test::Bytes;
using zel::test::encode;
using zel::test::hexBytes;
using zel::test::jsonText;
using zel::test::toHex;

// Small structs that show one rule each, declared the way every node's struct is.
struct OneOptional : zel::PropertiesSerializable<zel::Properties, OneOptional> {
    std::optional<std::int32_t> value;
    ZEL_PROPERTIES_MEMBERS(OneOptional, value);
};

struct OneFloat : zel::PropertiesSerializable<zel::Properties, OneFloat> {
    float value = 0.0f;
    ZEL_PROPERTIES_MEMBERS(OneFloat, value);
};
}  // namespace

TEST(PropertiesFramework, WorkedExamples) {
    zel::test::checkPropertiesTable({
        zel::test::propertiesCase("BenchmarkOut defaults", zel::BenchmarkOutProperties{}, "B9 02 FF 88 00 00 00 00", R"({"fps":0.0,"numMessages":-1})"),
        zel::test::propertiesCase("XLinkIn abc", [] {
            zel::internal::XLinkInProperties p;
            p.streamName = "abc";
            return p;
        }(), "B9 03 BD 03 61 62 63 82 00 06 1A 01 08", R"({"maxDataSize":18482688,"numFrames":8,"streamName":"abc"})"),
        zel::test::propertiesCase("empty optional is nil and null", OneOptional{}, "B9 01 BE", R"({"value":null})"),
        zel::test::propertiesCase("present optional has no marker of its own", [] {
            OneOptional p;
            p.value = 200;
            return p;
        }(), "B9 01 85 C8 00", R"({"value":200})"),
        zel::test::propertiesCase("0.5 is exact", [] {
            OneFloat p;
            p.value = 0.5f;
            return p;
        }(), "B9 01 88 00 00 00 3F", R"({"value":0.5})"),
        zel::test::propertiesCase("0.1 is widened to double", [] {
            OneFloat p;
            p.value = 0.1f;
            return p;
        }(), "B9 01 88 CD CC CC 3D", R"({"value":0.10000000149011612})"),
    });
}

TEST(PropertiesFramework, UnknownSelectorThrowsAndLeavesDataAlone) {
    const zel::BenchmarkOutProperties properties;
    for(const int selector : {3, -1, 255}) {
        Bytes data{1, 2, 3};
        try {
            properties.serialize(data, static_cast<SerializationType>(selector));
            ADD_FAILURE() << "selector " << selector << " was accepted";
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unknown serialization type");
        }
        EXPECT_EQ(data, (Bytes{1, 2, 3}));
    }
}

TEST(PropertiesFramework, LibnopAppendsWhileJsonFormsReplace) {
    const zel::BenchmarkOutProperties properties;
    const Bytes before{0xAA, 0xBB};
    EXPECT_EQ(toHex(encode(properties, SerializationType::LIBNOP, before)), "AA BB B9 02 FF 88 00 00 00 00");

    const auto text = encode(properties, SerializationType::JSON, before);
    EXPECT_EQ(std::string(text.begin(), text.end()), R"({"fps":0.0,"numMessages":-1})") << "no old bytes, no terminating zero";
    EXPECT_EQ(encode(properties, SerializationType::JSON_MSGPACK, before), encode(properties, SerializationType::JSON_MSGPACK));
}

TEST(PropertiesFramework, JsonKeysAreSortedNotInMemberOrder) {
    const zel::internal::XLinkOutProperties properties;
    const auto text = jsonText(properties);
    EXPECT_EQ(text, R"({"bytesPerSecondLimit":-1,"maxFpsLimit":-1.0,"metadataOnly":false,"packetSize":-1,"streamName":""})");
    EXPECT_EQ(toHex(encode(properties, SerializationType::LIBNOP)), "B9 05 88 00 00 80 BF BD 00 00 FF FF") << "libnop keeps member order";
}

TEST(PropertiesFramework, StringsInTheThreeForms) {
    zel::internal::XLinkInProperties properties;
    properties.streamName = "k\xC3\xA4se";  // UTF-8 stays as it is, not escaped
    EXPECT_EQ(jsonText(properties), "{\"maxDataSize\":18482688,\"numFrames\":8,\"streamName\":\"k\xC3\xA4se\"}");
    EXPECT_EQ(zel::test::checkMsgpackAgainstJson(properties), "");

    properties.streamName = "bad\xFF";
    EXPECT_THROW(jsonText(properties), nlohmann::json::type_error) << "the JSON text refuses bytes that are not UTF-8";
    const auto bytes = encode(properties, SerializationType::LIBNOP);
    EXPECT_EQ(toHex(Bytes(bytes.begin() + 2, bytes.begin() + 7)), "BD 04 62 61 64") << "libnop carries the bytes";
    EXPECT_EQ(bytes[7], 0xFF);
    const auto msgpack = encode(properties, SerializationType::JSON_MSGPACK);
    const Bytes raw{0xA4, 'b', 'a', 'd', 0xFF};
    EXPECT_NE(std::search(msgpack.begin(), msgpack.end(), raw.begin(), raw.end()), msgpack.end()) << "MessagePack carries the bytes";
}

TEST(PropertiesFramework, CloneOwnsItsStrings) {
    zel::internal::XLinkInProperties source;
    source.streamName = "camera";
    auto copy = source.clone();
    auto& typed = dynamic_cast<zel::internal::XLinkInProperties&>(*copy);
    EXPECT_EQ(typed.streamName, "camera");
    typed.streamName = "other";
    typed.numFrames = 1;
    EXPECT_EQ(source.streamName, "camera");
    EXPECT_EQ(source.numFrames, 8u);
}

TEST(PropertiesFramework, EnumerationsKeepTheirSignedness) {
    // Values outside the named ones show the form: an unsigned byte enumeration takes the unsigned
    // forms, a signed 32-bit one the signed forms, in libnop and in JSON alike.
    zel::SyncProperties properties;
    properties.processor = static_cast<zel::ProcessorType>(-100);
    properties.timestampSource = static_cast<zel::SyncProperties::TimestampSource>(200);
    const auto bytes = encode(properties, SerializationType::LIBNOP);
    EXPECT_EQ(toHex({bytes.end() - 4, bytes.end()}), "84 9C 80 C8");
    const auto json = nlohmann::json::parse(jsonText(properties));
    EXPECT_TRUE(json["timestampSource"].is_number_unsigned());
    EXPECT_EQ(json["timestampSource"], 200);
    EXPECT_EQ(json["processor"], -100);
    EXPECT_EQ(zel::test::checkMsgpackAgainstJson(properties), "");
}
