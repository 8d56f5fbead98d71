// Device-wide and pipeline-wide settings: libnop bytes, JSON (checked with jq), MessagePack (read
// back by python3-msgpack), the JSON reader, and the serializer's append/replace rules.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/PythonOracle.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/GlobalProperties.hpp"

namespace {
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Checks the settings in three encodings: exact libnop bytes, JSON through jq, and MessagePack
// through Python. The two helpers wrap serialize, one returning raw bytes and the other JSON as
// text. The buffer is taken by value, so a caller can pass existing content and compare the result
// with its own unchanged copy. Later tests cover the JSON reader, the handling of existing content
// and cloning through the base class.
Bytes encode(const zel::Properties& properties, zel::SerializationType type, Bytes data = {}) {
    properties.serialize(data, type);
    return data;
}

std::string text(const zel::Properties& properties) {
    const auto bytes = encode(properties, zel::SerializationType::JSON);
    return {bytes.begin(), bytes.end()};
}

zel::MultiDeviceExtrinsics sampleLink() {
    zel::MultiDeviceExtrinsics link;
    link.fromDeviceId = "dev-a";
    link.fromSocket = zel::CameraBoardSocket::CAM_B;
    link.extrinsics.toDeviceId = "dev-b";
    link.extrinsics.toCameraSocket = zel::CameraBoardSocket::CAM_A;
    // The rotation is the identity, while the translation holds 0.1f, which shows the widening to
    // a double in JSON.
    link.extrinsics.rotationMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    link.extrinsics.translation = {0.1f, 2.0f, 3.0f};
    return link;
}
}  // namespace

TEST(GlobalProperties, Forms) {
    zel::GlobalProperties empty;
    // A structure of three members, each the one-byte nil BE because no optional is set.
    EXPECT_EQ(encode(empty, zel::SerializationType::LIBNOP), (Bytes{0xB9, 0x03, 0xBE, 0xBE, 0xBE}));
    EXPECT_EQ(zel::test::runJq("[keys_unsorted, [.[]]]", text(empty)), "[[\"multiDeviceCalibration\",\"pipelineName\",\"pipelineVersion\"],[null,null,null]]\n");

    zel::GlobalProperties full;
    full.pipelineName = "p";
    full.pipelineVersion = "1";
    full.multiDeviceCalibration = std::vector<zel::MultiDeviceExtrinsics>{sampleLink()};
    const auto bytes = encode(full, zel::SerializationType::LIBNOP);
    // After the strings "p" and "1" comes an array with one link (BA 01). The link is a structure
    // of three: the source device id with length 5, socket 1 for CAM_B, and the six-member
    // extrinsics.
    const Bytes prefix{0xB9, 0x03, 0xBD, 0x01, 'p', 0xBD, 0x01, '1', 0xBA, 0x01, 0xB9, 0x03, 0xBD, 0x05, 'd', 'e', 'v', '-', 'a', 0x01, 0xB9, 0x06};
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin())) << zel::test::toHex(bytes);
    EXPECT_EQ(bytes.back(), 'b') << "the extrinsics end with the target device id";
    EXPECT_EQ(zel::test::runJq(".multiDeviceCalibration[0] | [keys_unsorted, .fromSocket, .extrinsics.translation.x, .extrinsics.toDeviceId]", text(full)),
              "[[\"extrinsics\",\"fromDeviceId\",\"fromSocket\"],1,0.10000000149011612,\"dev-b\"]\n");

    // Clearing the list leaves the optional set, so an empty list stays distinct from null, which
    // means no list at all.
    full.multiDeviceCalibration->clear();
    EXPECT_EQ(zel::test::runJq(".multiDeviceCalibration", text(full)), "[]\n") << "an empty list present is an empty array";
}

TEST(DeviceProperties, DefaultLibnopBytes) {
    // Eleven members in 36 bytes. 89 marks a double, and its eight little-endian bytes are
    // 700000000. BE stands for each unset optional, FF is the chunk size -1, and the last two are
    // 0x4800 = 18432 and 0x4000 = 16384.
    const Bytes expected{0xB9, 0x0B, 0x89, 0x00, 0x00, 0x00, 0x80, 0x93, 0xDC, 0xC4, 0x41, 0x89, 0x00, 0x00, 0x00, 0x80, 0x93, 0xDC,
                         0xC4, 0x41, 0xBE, 0xBD, 0x00, 0xBB, 0x00, 0xBB, 0x00, 0xBE, 0x00, 0xFF, 0x81, 0x00, 0x48, 0x81, 0x00, 0x40};
    EXPECT_EQ(encode(zel::DeviceProperties{}, zel::SerializationType::LIBNOP), expected);

    zel::DeviceProperties properties;
    properties.calibData = zel::EepromData{};
    properties.cameraTuningBlobSize = 300;
    const auto bytes = encode(properties, zel::SerializationType::LIBNOP);
    // Worked out: 36 + 368 - 1 + 2 = 405. The record takes the place of a one-byte nil, and so
    // does 300, written as 81 2C 01.
    EXPECT_EQ(bytes.size(), expected.size() + 368 - 1 + 2) << "the record replaces nil; 300 takes three bytes";
    const auto back = zel::utility::deserializeNop<zel::DeviceProperties>(bytes.data(), bytes.size());
    EXPECT_TRUE(back.calibData.has_value());
    EXPECT_EQ(back.cameraTuningBlobSize, 300u);
}

TEST(DeviceProperties, JsonAndMessagePack) {
    zel::DeviceProperties properties;
    // Unset optionals appear as null and empty maps as [], since a map keyed by socket is written
    // as an array of pairs. The closing 11 matches the member count of the libnop form.
    EXPECT_EQ(zel::test::runJq("[.calibData, .cameraTuningBlobSize, .cameraSocketTuningBlobSize, .cameraSocketTuningBlobUri, .cameraTuningBlobUri, "
                               ".eepromId, .xlinkChunkSize, .sippBufferSize, .sippDmaBufferSize, .leonCssFrequencyHz, (keys | length)]",
                               text(properties)),
              "[null,null,[],[],\"\",0,-1,18432,16384,700000000,11]\n");

    // One entry per map shows the pair form: socket 2 first, then the value.
    properties.cameraSocketTuningBlobSize[zel::CameraBoardSocket::CAM_C] = 300;
    properties.cameraSocketTuningBlobUri[zel::CameraBoardSocket::CAM_C] = "asset:/blob";
    properties.calibData = zel::EepromData{};
    properties.calibData->boardName = "board";
    EXPECT_EQ(zel::test::runJq("[.cameraSocketTuningBlobSize, .cameraSocketTuningBlobUri, .calibData.boardName]", text(properties)),
              "[[[2,300]],[[2,\"asset:/blob\"]],\"board\"]\n");

    // python3-msgpack reads the MessagePack form back to the same value as the JSON text.
    const auto msgpack = encode(properties, zel::SerializationType::JSON_MSGPACK);
    const auto viaPython = zel::test::runPython(
        "import json, msgpack, sys\n"
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
        "print(json.dumps(v, sort_keys=True))\n",
        zel::test::toHex(msgpack));
    // Parsed values are compared and not text, so key order, spacing and number spelling may
    // differ between Python and this library.
    EXPECT_EQ(json::parse(viaPython), json::parse(text(properties)));
}

TEST(DeviceProperties, JsonReader) {
    zel::DeviceProperties source;
    source.cameraTuningBlobSize = 7;
    source.cameraSocketTuningBlobSize[zel::CameraBoardSocket::CAM_A] = 1;
    source.calibData = zel::EepromData{};
    source.calibData->deviceName = "dev";
    source.xlinkChunkSize = 4096;
    // Kept constant as the valid starting point; each variation below changes its own copy.
    const json value = source;

    zel::DeviceProperties read;
    value.get_to(read);
    // Encoding the result again compares all fields at once.
    EXPECT_EQ(json(read), value);

    auto cleared = value;
    // Null is a value here and clears the record. Leaving the key out is an error, as the loop
    // below checks for calibData too.
    cleared["calibData"] = nullptr;
    cleared.get_to(read);
    EXPECT_FALSE(read.calibData.has_value()) << "null clears a record held before";

    // Unlike the calibration record, these settings have no optional keys: for each key erased
    // here the read throws instead of keeping a default.
    for(const char* key : {"eepromId", "leonCssFrequencyHz", "calibData", "sippDmaBufferSize"}) {
        auto missing = value;
        missing.erase(key);
        try {
            missing.get<zel::DeviceProperties>();
            ADD_FAILURE() << key;
        } catch(const json::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), std::string("[json.exception.out_of_range.403] key '") + key + "' not found");
        }
    }
    auto wrongKind = value;
    wrongKind["cameraTuningBlobUri"] = 5;
    EXPECT_THROW(wrongKind.get<zel::DeviceProperties>(), json::type_error);
}

TEST(DeviceProperties, SerializeAppendsOrReplacesAndClones) {
    const zel::DeviceProperties properties;
    const Bytes existing{0xAA, 0xBB};
    const auto libnop = encode(properties, zel::SerializationType::LIBNOP, existing);
    // Libnop appends: the two existing bytes stay in front and the 36 of the default settings
    // follow, so the structure marker B9 sits at index 2.
    EXPECT_EQ(libnop.size(), 38u);
    EXPECT_EQ(libnop[0], 0xAA);
    EXPECT_EQ(libnop[2], 0xB9);
    // The JSON forms replace the content. The text begins with the brace, with nothing left of AA
    // BB.
    const auto jsonText = encode(properties, zel::SerializationType::JSON, existing);
    EXPECT_EQ(jsonText.front(), '{');
    EXPECT_EQ(jsonText.back(), '}');
    // A small MessagePack map keeps its size in the low four bits of the first byte: 0x80 + 11 =
    // 0x8B.
    EXPECT_EQ(encode(properties, zel::SerializationType::JSON_MSGPACK, existing).front(), 0x8B) << "a map of eleven entries";

    Bytes untouched = existing;
    try {
        // The value 3 names no known form. The throw must come before the buffer is changed, which
        // the comparison below confirms.
        properties.serialize(untouched, static_cast<zel::SerializationType>(3));
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown serialization type");
    }
    EXPECT_EQ(untouched, existing);

    zel::DeviceProperties source;
    source.cameraTuningBlobUri = "a";
    // The clone is held through the base class. Changing the source afterwards shows that the copy
    // has its own string.
    std::unique_ptr<zel::Properties> copy = source.clone();
    source.cameraTuningBlobUri = "b";
    // The cast gives null unless the clone is really a DeviceProperties, so it also shows that
    // cloning keeps the derived type.
    auto* typed = dynamic_cast<zel::DeviceProperties*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->cameraTuningBlobUri, "a");
}
