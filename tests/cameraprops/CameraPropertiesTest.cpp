// Camera, colour-camera and mono-camera settings and image-output capabilities in the three
// encodings: libnop bytes written out by hand from the wire rules, JSON keys and value kinds,
// MessagePack read back by python3-msgpack, decoding with the bounds-checked reader, and copies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/PythonOracle.hpp"
#include "zelvio/properties/CameraProperties.hpp"
#include "zelvio/properties/ColorCameraProperties.hpp"
#include "zelvio/properties/MonoCameraProperties.hpp"

namespace zel {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using test::fromHex;
using test::toHex;

Bytes encode(const Properties& properties, SerializationType type = SerializationType::LIBNOP) {
    // The buffer has to start empty because the libnop form is appended to whatever it already
    // holds.
    Bytes data;
    properties.serialize(data, type);
    return data;
}

std::string text(const Properties& properties) {
    const auto data = encode(properties, SerializationType::JSON);
    return {data.begin(), data.end()};
}

// Joining the parts lets a test place the computed control bytes between stretches written out by
// hand.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for(const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The control's own bytes are the message's business; here they are only embedded.
Bytes controlBytes(const CameraControl& control = {}) {
    return utility::serializeNop(control);
}

ImgFrameCapability sizeRequest(std::uint32_t width, std::uint32_t height) {
    ImgFrameCapability capability;
    // The pair is spelled with its exact element type so that the variant takes its single-size
    // alternative, index 0 on the wire.
    capability.size.value = std::pair<std::uint32_t, std::uint32_t>{width, height};
    // Setting false is not the same as leaving it unset: false is written as 00, an unset value as
    // BE.
    capability.enableUndistortion = false;
    return capability;
}

ImgFrameCapability ispRequest() {
    ImgFrameCapability capability;
    // Size and frame rate stay unset, so both of their wrappers are written as B9 01 BE.
    capability.enableUndistortion = false;
    capability.ispOutput = true;
    return capability;
}

TEST(ImgFrameCapabilityBytes, EveryAlternativeOfSizeAndFrameRate) {
    struct Case {
        const char* why;
        // A function builds the value, so a case can set several fields in place and its
        // description, value and bytes stay together.
        std::function<ImgFrameCapability()> make;
        const char* hex;
    };
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    // B9 07 opens the structure with its seven members, B9 01 each one-member wrapper, B8 is
    // followed by the variant's index and BA by a count. Numbers are little-endian: 640 is 0x0280,
    // written 81 80 02, while 100 fits in the single byte 64. The float 30 is 0x41F00000, hence 88
    // 00 00 F0 41.
    const std::vector<Case> cases = {
        {"640x480: variant index 0, array of two, each as 0x81 and two bytes", [] { return sizeRequest(640, 480); },
         "B9 07  B9 01 B8 00 BA 02 81 80 02 81 E0 01  B9 01 BE  BE 00 00 BE 00"},
        {"ISP output: no size, no rate, undistortion off", ispRequest, "B9 07  B9 01 BE  B9 01 BE  BE 00 00 BE 01"},
        {"nothing set", [] { return ImgFrameCapability{}; }, "B9 07  B9 01 BE  B9 01 BE  BE 00 BE BE 00"},
        {"size range of two pairs, index 1",
         [] {
             ImgFrameCapability c;
             c.size.value = std::pair<Size, Size>{{100, 50}, {1920, 1080}};
             return c;
         },
         "B9 07  B9 01 B8 01 BA 02 BA 02 64 32 BA 02 81 80 07 81 38 04  B9 01 BE  BE 00 BE BE 00"},
        {"size list, index 2, count then each pair",
         [] {
             ImgFrameCapability c;
             c.size.value = std::vector<Size>{{4, 3}, {8, 6}};
             return c;
         },
         "B9 07  B9 01 B8 02 BA 02 BA 02 04 03 BA 02 08 06  B9 01 BE  BE 00 BE BE 00"},
        {"single frame rate 30 as a float; frame type NV12; letterbox; alpha 0.5",
         [] {
             ImgFrameCapability c;
             c.fps.value = 30.0f;
             c.type = ImgFrame::Type::NV12;
             c.resizeMode = ImgResizeMode::LETTERBOX;
             c.enableUndistortion = true;
             c.alphaScaling = 0.5f;
             return c;
         },
         "B9 07  B9 01 BE  B9 01 B8 00 88 00 00 F0 41  16 02 01 88 00 00 00 3F 00"},
        {"frame-rate range and list",
         [] {
             ImgFrameCapability c;
             c.fps.value = std::pair<float, float>{10.0f, 30.0f};
             c.size.value = std::vector<Size>{};
             return c;
         },
         "B9 07  B9 01 B8 02 BA 00  B9 01 B8 01 BA 02 88 00 00 20 41 88 00 00 F0 41  BE 00 BE BE 00"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Passing the expected text through fromHex and toHex removes its spacing and letter case,
        // so only the bytes count and a mismatch prints readably.
        EXPECT_EQ(toHex(utility::serializeNop(c.make())), toHex(fromHex(c.hex)));
    }
}

TEST(ImgFrameCapabilityJson, ShapesOfTheValueAlternatives) {
    ImgFrameCapability c;
    // Unset values stay in the object as null instead of being left out, so a reader finds the
    // same keys whatever is set.
    EXPECT_EQ(json(c).dump(),
              R"({"alphaScaling":null,"enableUndistortion":null,"fps":{"value":null},"ispOutput":false,"resizeMode":0,"size":{"value":null},"type":null})");
    c.size.value = std::pair<std::uint32_t, std::uint32_t>{1920, 1080};
    c.fps.value = std::pair<float, float>{10.0f, 30.0f};
    c.type = ImgFrame::Type::RGB888i;
    c.alphaScaling = 0.1f;
    const auto value = json(c);
    EXPECT_EQ(value["size"].dump(), R"({"value":{"index":0,"value":[1920,1080]}})");
    EXPECT_EQ(value["fps"].dump(), R"({"value":{"index":1,"value":[10.0,30.0]}})");
    // The number kind is tested apart because nlohmann::json treats signed and unsigned numbers of
    // equal value as equal, so comparing values would not notice a change of kind.
    EXPECT_TRUE(value["size"]["value"]["index"].is_number_unsigned());
    EXPECT_TRUE(value["size"]["value"]["value"][0].is_number_unsigned());
    EXPECT_EQ(value["type"], 9);
    // A float widened to double, printed in the shortest form that reads back to that double.
    EXPECT_EQ(value["alphaScaling"].dump(), "0.10000000149011612");
    c.size.value = std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 3}};
    c.fps.value = std::vector<float>{12.0f, 40.0f};
    // A list holding one size keeps its outer brackets and index 2, which tells it apart from a
    // single size with index 0.
    EXPECT_EQ(json(c)["size"].dump(), R"({"value":{"index":2,"value":[[4,3]]}})");
    EXPECT_EQ(json(c)["fps"].dump(), R"({"value":{"index":2,"value":[12.0,40.0]}})");
    EXPECT_STREQ(c.getName(), "zel/img-frame");
}

TEST(CameraPropertiesBytes, DefaultsInWireOrderWithTheControlFirstAndTheRequestsLast) {
    // 0x16 is 22, the number of members. The control's bytes are computed, so this test fixes only
    // their place, and a change inside the control does not disturb the handwritten part. A pool
    // size of 10 MiB is 10485760 or 0x00A00000, written 86 00 00 A0 00.
    const auto expected = cat({fromHex("B9 16"), controlBytes(),
                               fromHex("FF FF BD 00 FF"                    // socket AUTO, sensor type -1, empty name, orientation -1
                                       "FF FF FF FF"                       // sensor and mock-ISP sizes unset
                                       "88 00 00 80 BF 88 00 00 80 BF"     // mock-ISP rate and rate -1.0
                                       "00 03 86 00 00 A0 00 03 86 00 00 A0 00"  // 3A rate, raw and ISP pools of 10 MiB
                                       "04 04 04 BE BE BA 00")});
    CameraProperties properties;
    EXPECT_EQ(toHex(encode(properties)), toHex(expected));
    EXPECT_EQ(controlBytes()[0], 0xB9);
    // The member count of the embedded control is fixed here as well, since the expected bytes
    // above are computed and would follow a change in it unnoticed.
    EXPECT_EQ(controlBytes()[1], 34);
}

TEST(CameraPropertiesBytes, SetFieldsAndRequests) {
    CameraProperties p;
    // The control is changed too, so an encoder that always wrote a default control would fail.
    p.initialControl.setBrightness(3);
    p.boardSocket = CameraBoardSocket::CAM_C;
    p.cameraName = "rgb";
    p.resolutionWidth = 4056;
    p.resolutionHeight = 3040;
    p.fps = 0.5f;
    // 300 no longer fits in one byte and becomes 85 2C 01, whereas -2 is the single byte FE. Both
    // members were written as BE while unset.
    p.numFramesPoolOutputs = 300;
    p.maxSizePoolOutputs = -2;
    p.outputRequests = {sizeRequest(640, 480), ispRequest()};
    // The sizes 4056 and 3040 are signed and so take the prefix 85: 4056 is 0x0FD8, written 85 D8
    // 0F. The sizes inside the requests are unsigned and take 81. BA 02 counts the two requests,
    // which follow in the order they were added.
    const auto expected = cat({fromHex("B9 16"), controlBytes(p.initialControl),
                               fromHex("02 FF BD 03 72 67 62 FF 85 D8 0F 85 E0 0B FF FF 88 00 00 80 BF 88 00 00 00 3F"
                                       "00 03 86 00 00 A0 00 03 86 00 00 A0 00 04 04 04 85 2C 01 FE"
                                       "BA 02"
                                       "B9 07 B9 01 B8 00 BA 02 81 80 02 81 E0 01 B9 01 BE BE 00 00 BE 00"
                                       "B9 07 B9 01 BE B9 01 BE BE 00 00 BE 01")});
    EXPECT_EQ(toHex(encode(p)), toHex(expected));
}

TEST(ColorCameraPropertiesBytes, AllThirtyFourMembersInDeclarationOrder) {
    ColorCameraProperties p;
    p.boardSocket = CameraBoardSocket::CAM_A;
    p.cameraName = "c";
    p.imageOrientation = CameraImageOrientation::ROTATE_180_DEG;
    p.previewType = ImgFrame::Type::RGB888i;
    // Preview height precedes preview width on the wire, unlike video and still, where the width
    // comes first. Different values for the two make a swap visible.
    p.previewHeight = 200;
    p.previewWidth = 300;
    p.videoWidth = 3840;
    p.videoHeight = -1;
    // These two exercise the wider signed forms: -100 needs a byte of its own after a prefix, 84
    // 9C, and 70000 is 0x00011170, written 86 70 11 01 00.
    p.stillWidth = -100;
    p.stillHeight = 70000;
    p.mockIspWidth = 1;
    p.mockIspHeight = 2;
    p.resolution = ColorCameraProperties::SensorResolution::RES_4056X3040;
    p.fps = 0.5f;
    p.isp3aFps = 15;
    p.sensorCropX = -1.0f;
    p.sensorCropY = 0.5f;
    p.previewKeepAspectRatio = false;
    p.ispScale = {1, 3, 1, 3};
    p.numFramesPoolRaw = 1;
    p.numFramesPoolIsp = 2;
    p.numFramesPoolVideo = 3;
    p.numFramesPoolPreview = 4;
    p.numFramesPoolStill = 5;
    p.warpMeshSource = ColorCameraProperties::WarpMeshSource::AUTO;
    p.warpMeshUri = "m";
    p.warpMeshWidth = 6;
    p.warpMeshHeight = 7;
    p.calibAlpha = 0.5f;
    p.warpMeshStepWidth = 8;
    p.warpMeshStepHeight = 9;
    // Event 200 lies beyond a signed byte and is written in two, 85 C8 00, while the unsigned
    // preview height of the same value is 80 C8.
    p.eventFilter = {static_cast<FrameEvent>(1), static_cast<FrameEvent>(200)};
    p.rawPacked = false;
    // 0x22 is 34, the member count. A member that is added, dropped or moved shifts the bytes
    // after it, so this list has to change together with the structure.
    const auto expected = cat({fromHex("B9 22"), controlBytes(),
                               fromHex("00 BD 01 63 03 09"       // socket, name, orientation, preview type
                                       "80 C8 81 2C 01"          // preview height 200 and width 300, unsigned
                                       "85 00 0F FF 84 9C 86 70 11 01 00 01 02"  // video, still, mock ISP
                                       "02 88 00 00 00 3F 0F"    // resolution, fps, 3A rate
                                       "88 00 00 80 BF 88 00 00 00 3F 00"  // crop, keep aspect ratio
                                       "B9 04 01 03 01 03"       // ISP scale
                                       "01 02 03 04 05 FF BD 01 6D 06 07 88 00 00 00 3F 08 09"
                                       "BA 02 01 85 C8 00"       // event filter (1, 200)
                                       "00")});                  // raw packing set to false
    EXPECT_EQ(toHex(encode(p)), toHex(expected));

    // Emptying both members shows how absence looks at the end: an empty list is still written, as
    // BA 00, and an unset packing flag as BE, distinct from the 00 for false.
    p.eventFilter.clear();
    p.rawPacked.reset();
    // The encoding is kept in a variable because both iterators below must come from the same
    // vector.
    const auto tail = encode(p);
    EXPECT_EQ(toHex(Bytes(tail.end() - 3, tail.end())), "ba00be");
}

TEST(MonoCameraPropertiesBytes, MockIspSizeBeforeResolutionAndNoEventFilter) {
    MonoCameraProperties p;
    p.boardSocket = CameraBoardSocket::CAM_B;
    p.resolution = MonoCameraProperties::SensorResolution::RES_640X400;
    p.mockIspWidth = 640;
    p.mockIspHeight = 400;
    p.fps = 60.0f;
    p.numFramesPool = 5;
    p.numFramesPoolRaw = 6;
    // 0x0C is 12, the member count. The mock-ISP size 640 x 400 appears as 85 80 02 85 90 01,
    // ahead of the resolution, whose value is 02. The final BE is the unset raw packing.
    const auto expected = cat({fromHex("B9 0C"), controlBytes(),
                               fromHex("01 BD 00 FF 85 80 02 85 90 01 02 88 00 00 70 42 00 05 06 BE")});
    EXPECT_EQ(toHex(encode(p)), toHex(expected));

    // A frame-event filter never reaches the device: bytes and JSON stay the same, the copy keeps it.
    auto withEvents = p;
    withEvents.eventFilter = {FrameEvent::READOUT_START, FrameEvent::READOUT_END};
    EXPECT_EQ(encode(withEvents), encode(p));
    EXPECT_EQ(text(withEvents), text(p));
    const auto copy = withEvents.clone();
    // The copy must carry the filter although no encoding shows it, so adding a member that is not
    // serialized means looking after clone as well.
    EXPECT_EQ(dynamic_cast<const MonoCameraProperties&>(*copy).eventFilter, withEvents.eventFilter);

    p.rawPacked = true;
    // Raw packing is the last member, so once it is set the BE at the end turns into 01.
    EXPECT_EQ(encode(p).back(), 0x01);
}

TEST(CameraPropertiesJson, KeysSortedAndValueKinds) {
    struct Case {
        const char* name;
        std::unique_ptr<Properties> properties;
        std::size_t keys;
        const char* first;
        const char* last;
    };
    // The cases own their properties through unique_ptr and cannot be copied, which rules out an
    // initializer list; they are moved in one at a time.
    std::vector<Case> cases;
    cases.push_back({"Camera", std::make_unique<CameraProperties>(), 22, "boardSocket", "sensorType"});
    cases.push_back({"ColorCamera", std::make_unique<ColorCameraProperties>(), 34, "boardSocket", "warpMeshWidth"});
    cases.push_back({"MonoCamera", std::make_unique<MonoCameraProperties>(), 12, "boardSocket", "resolution"});
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = json::parse(text(*c.properties));
        // The key counts 22, 34 and 12 equal the member counts at the head of the libnop forms, so
        // the two encodings have to grow together.
        EXPECT_EQ(value.size(), c.keys);
        // A parsed object keeps its keys in alphabetical order, so these are the first and last
        // names by spelling, not by position on the wire.
        EXPECT_EQ(value.begin().key(), c.first);
        EXPECT_EQ((--value.end()).key(), c.last);
        EXPECT_EQ(value["initialControl"].size(), 34u);
        EXPECT_EQ(value["boardSocket"], -1);
        if(std::string(c.name) != "Camera") {
            // at() throws when the key is missing, so this demands a key that is present with the
            // value null.
            EXPECT_TRUE(value.at("rawPacked").is_null());
        }
        // Of the three kinds only the colour camera writes its event filter out; the mono camera
        // has one too but leaves it off the JSON.
        EXPECT_EQ(value.contains("eventFilter"), std::string(c.name) == "ColorCamera");
        const auto dump = text(*c.properties);
        // The default settings contain no text with blanks, so any space or line break would come
        // from the formatting.
        EXPECT_EQ(dump.find(' '), std::string::npos);
        EXPECT_EQ(dump.find('\n'), std::string::npos);
    }

    ColorCameraProperties color;
    color.ispScale = {1, 3, 1, 3};
    color.eventFilter = {FrameEvent::READOUT_START, static_cast<FrameEvent>(200)};
    color.rawPacked = false;
    const auto value = json::parse(text(color));
    EXPECT_EQ(value["ispScale"].dump(), R"({"horizDenominator":3,"horizNumerator":1,"vertDenominator":3,"vertNumerator":1})");
    EXPECT_EQ(value["eventFilter"].dump(), "[1,200]");
    EXPECT_EQ(value["rawPacked"], false);
    EXPECT_TRUE(value["previewWidth"].is_number_unsigned());
    // is_number_integer() is also true for unsigned numbers, hence the second condition. The
    // parser stores a number without a minus sign as unsigned, so this holds because the default
    // width is negative.
    EXPECT_TRUE(value["videoWidth"].is_number_integer() && !value["videoWidth"].is_number_unsigned());
    EXPECT_EQ(value["sensorCropX"].get<double>(), -1.0);

    CameraProperties camera;
    camera.numFramesPoolOutputs = 5;
    camera.outputRequests = {sizeRequest(1920, 1080)};
    const auto cameraJson = json::parse(text(camera));
    EXPECT_EQ(cameraJson["numFramesPoolOutputs"], 5);
    // The two output-pool settings are independent: giving the count leaves the size limit null.
    EXPECT_TRUE(cameraJson["maxSizePoolOutputs"].is_null());
    EXPECT_EQ(cameraJson["outputRequests"][0]["size"].dump(), R"({"value":{"index":0,"value":[1920,1080]}})");
    EXPECT_EQ(cameraJson["maxSizePoolRaw"], 10485760);
}

// The MessagePack form, read by an independent reader, is the same value as the JSON text.
TEST(CameraPropertiesMsgpack, PythonReadsTheSameValueAsTheJsonText) {
    CameraProperties camera;
    camera.initialControl.setMisc("a", 1).setMisc("b", 2).setManualExposure(20000, 400);
    camera.outputRequests = {sizeRequest(640, 480), ispRequest()};
    // 0.1f has no exact binary form, so the test notices if MessagePack and JSON text widen the
    // float to different doubles.
    camera.outputRequests[0].fps.value = std::vector<float>{15.0f, 0.1f};
    camera.numFramesPoolOutputs = 2;
    ColorCameraProperties color;
    color.eventFilter = {FrameEvent::READOUT_END};
    // Four thousand million exceeds the largest signed 32-bit value, 2147483647, and would turn
    // negative if it passed through a signed int.
    color.previewWidth = 4000000000u;
    // The accented letter takes two bytes in UTF-8, which checks that string lengths count bytes.
    // The Python script decodes strings as UTF-8 and prints them unescaped.
    color.cameraName = "caméra";
    MonoCameraProperties mono;
    mono.rawPacked = true;
    mono.initialControl.setBrightness(-4);

    const std::vector<const Properties*> all = {&camera, &color, &mono};
    for(const auto* properties : all) {
        const auto msgpack = encode(*properties, SerializationType::JSON_MSGPACK);
        // The bytes travel to Python as hex, so no text conversion on standard input can alter
        // them.
        const auto viaPython = test::runPython(
            "import json, msgpack, sys\n"
            "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
            "print(json.dumps(v, ensure_ascii=False))\n",
            toHex(msgpack));
        // Both sides are parsed before comparing, because Python's output puts spaces after
        // separators and may order the keys differently.
        EXPECT_EQ(json::parse(viaPython), json::parse(text(*properties)));
    }
}

// Decoding the libnop bytes with the bounds-checked reader and encoding again gives the same
// bytes, so every member list is a complete, well-formed structure.
TEST(CameraPropertiesRoundTrip, PedanticReaderReadsBackEveryStruct) {
    CameraProperties camera;
    camera.initialControl.setMisc("k", "v").setAutoFocusRegion(1, 2, 3, 4);
    camera.cameraName = "left";
    camera.sensorType = CameraSensorType::MONO;
    camera.maxSizePoolOutputs = 1 << 20;
    // The third request starts out unset and is then given a frame-rate range and a size list, so
    // that variant alternatives other than the first are decoded too.
    camera.outputRequests = {sizeRequest(640, 480), ispRequest(), ImgFrameCapability{}};
    camera.outputRequests[2].fps.value = std::pair<float, float>{1.0f, 2.0f};
    camera.outputRequests[2].size.value = std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {3, 4}};
    ColorCameraProperties color;
    color.eventFilter = {FrameEvent::READOUT_START};
    color.rawPacked = true;
    color.warpMeshUri = "asset:mesh";
    color.ispScale = {2, 3, 4, 5};
    MonoCameraProperties mono;
    mono.rawPacked = false;
    mono.resolution = MonoCameraProperties::SensorResolution::RES_4224X3136;

    // The lambda is generic so that each structure is decoded into its own type; decay_t strips
    // the const and the reference, leaving a type that can be default-constructed and written to.
    auto check = [](const auto& original) {
        using T = std::decay_t<decltype(original)>;
        const auto bytes = encode(original);
        T decoded;
        utility::deserializeNop(bytes, decoded);
        EXPECT_EQ(toHex(encode(decoded)), toHex(bytes)) << typeid(T).name();
        // The JSON text is compared as well, so the decoded values are also checked through an
        // encoder that does not share the libnop format.
        EXPECT_EQ(text(decoded), text(original)) << typeid(T).name();
        // One byte short must fail, not read past the end.
        EXPECT_THROW(utility::deserializeNop(bytes.data(), bytes.size() - 1, decoded), utility::NopDecodeError);
    };
    check(camera);
    check(color);
    check(mono);
    CameraProperties decodedCamera;
    utility::deserializeNop(encode(camera), decodedCamera);
    // The requests are compared member by member here, with their nested variants and optionals,
    // and not just through an encoded form.
    EXPECT_EQ(decodedCamera.outputRequests, camera.outputRequests);
}

TEST(CameraPropertiesSerialize, SelectorAppendReplaceAndCopies) {
    CameraProperties p;
    p.outputRequests = {sizeRequest(1, 2), sizeRequest(3, 4), ispRequest()};
    Bytes data = {0xAA, 0xBB};
    // A selector outside the three known forms must be refused before the buffer is touched, which
    // the two bytes placed in it beforehand reveal.
    EXPECT_THROW(p.serialize(data, static_cast<SerializationType>(3)), std::invalid_argument);
    EXPECT_EQ(data, (Bytes{0xAA, 0xBB}));
    // The libnop form goes after the existing bytes, so a caller who reuses a buffer has to clear
    // it first.
    p.serialize(data, SerializationType::LIBNOP);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{0xAA, 0xBB, 0xB9, 0x16}));
    // JSON replaces the whole buffer instead, so neither the first two bytes nor the libnop data
    // remain. MessagePack does the same below, as the comparison of the full contents shows.
    p.serialize(data, SerializationType::JSON);
    EXPECT_EQ(data.front(), '{');
    p.serialize(data, SerializationType::JSON_MSGPACK);
    EXPECT_EQ(data, json::to_msgpack(json::parse(text(p))));

    auto copy = p.clone();
    // A cast to a reference throws std::bad_cast on a mismatch, so this also checks that clone()
    // keeps the concrete type.
    auto& typed = dynamic_cast<CameraProperties&>(*copy);
    EXPECT_EQ(typed.outputRequests, p.outputRequests);
    // Writing to the copy must leave the original as it was: its first request still asks for 1 x
    // 2 and its name is still empty, so the two share neither the list nor the string.
    typed.outputRequests[0].size.value = std::pair<std::uint32_t, std::uint32_t>{9, 9};
    typed.cameraName = "other";
    EXPECT_EQ(p.outputRequests[0], sizeRequest(1, 2));
    EXPECT_EQ(p.cameraName, "");
}

}  // namespace
}  // namespace zel
