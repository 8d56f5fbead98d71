// The calibration storage record: defaults, libnop form, JSON form and its reading rules; product
// and device names derived from two records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/PythonOracle.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/utility/ProductNames.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Checks both wire forms of the calibration record, then the product and device names derived from
// two such records. Encoded bytes are held against hand-written libnop sequences, and JSON text
// goes through jq so that a second parser judges it. Reading is checked by encoding the result
// again and comparing it with a reference record. A plain read updates its target in place, so the
// reader tests begin with a known record and also look at what stayed unchanged. The name tests
// need no wire form: they fill a user and a factory record and call the parsers directly.
bool startsWith(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}
// Finds the part as one contiguous run at any offset. It does not tell where, so the callers put
// type markers and neighbouring bytes into the part to tie a value to its field.
bool contains(const Bytes& bytes, const Bytes& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// Two records are equal when both of their wire forms are.
void expectSameRecord(const zel::EepromData& a, const zel::EepromData& b) {
    // JSON compares the parsed trees by key and the libnop line below compares raw bytes, so a
    // field that one form lost would still show up in the other.
    EXPECT_EQ(json(a), json(b));
    EXPECT_EQ(zel::utility::serializeNop(a), zel::utility::serializeNop(b));
}

// The values are picked for their encodings: 1280 and 800 need two bytes, 200 is above the
// one-byte limit of 127, and the remaining numbers differ from zero where a dropped field should
// be noticed.
zel::CameraInfo fisheyeCamera() {
    zel::CameraInfo info;
    info.cameraType = zel::CameraModel::FISHEYE;
    info.width = 1280;
    info.height = 800;
    info.lensPosition = 200;
    // 0.1 has no exact binary form, so this field shows how a 32-bit float looks once it is
    // written to JSON as a double.
    info.specHfovDeg = 0.1f;
    info.intrinsicMatrix = {{500.0f, 0.0f, 640.0f}, {0.0f, 500.0f, 400.0f}, {0.0f, 0.0f, 1.0f}};
    // Both coefficients are exact binary fractions, so neither wire form can round them.
    info.distortionCoeff = {0.25f, -0.5f};
    info.extrinsics.toCameraSocket = zel::CameraBoardSocket::CAM_B;
    info.extrinsics.translation = {-7.5f, 0.0f, 0.0f};
    return info;
}
}  // namespace

// These values matter beyond construction: a key absent from the JSON leaves its field as it is,
// so for a fresh record the defaults are what an absent key means.
TEST(EepromData, Defaults) {
    const zel::EepromData data;
    EXPECT_EQ(data.version, 7u);
    EXPECT_EQ(data.stereoRectificationData.leftCameraSocket, zel::CameraBoardSocket::AUTO);
    EXPECT_EQ(data.stereoRectificationData.rightCameraSocket, zel::CameraBoardSocket::AUTO);
    EXPECT_EQ(data.verticalCameraSocket, zel::CameraBoardSocket::AUTO);
    EXPECT_TRUE(data.stereoUseSpecTranslation);
    EXPECT_FALSE(data.stereoEnableDistortionCorrection);
    // Both extrinsics start with the same unit and without a target socket, so one loop covers the
    // pair.
    for(const auto* e : {&data.imuExtrinsics, &data.housingExtrinsics}) {
        EXPECT_EQ(e->lengthUnit, zel::LengthUnit::CENTIMETER);
        EXPECT_EQ(e->toCameraSocket, zel::CameraBoardSocket::AUTO);
    }
    // Three rows of four: ones on the diagonal and a fourth column of zeros, a transform that
    // changes nothing.
    const std::vector<std::vector<float>> identity3x4{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    EXPECT_EQ(data.imuCalibrationParams.accelerometer, identity3x4);
    EXPECT_EQ(data.imuCalibrationParams.gyroscope, identity3x4);
}

TEST(EepromData, LibnopForm) {
    const auto bytes = zel::utility::serializeNop(zel::EepromData{});
    // The size of a default record is fixed; it changes when a member is added or a default needs
    // a longer encoding. The device properties test builds on the same 368.
    EXPECT_EQ(bytes.size(), 368u);
    // B9 opens a structure, 0x14 is its member count of 20, and 07 is the version as a one-byte
    // integer. The JSON form has 20 keys as well.
    Bytes prefix{0xB9, 0x14, 0x07};
    // Eight empty strings in a row, each a string marker BD with length 0.
    for(int i = 0; i < 8; ++i) prefix.insert(prefix.end(), {0xBD, 0x00});
    // Two zero integers, an empty map (BB 00), then the rectification structure of four members:
    // two empty arrays (BA 00) and two sockets at -1, each the single byte FF. B9 06 opens the
    // first extrinsics with its six members.
    prefix.insert(prefix.end(), {0x00, 0x00, 0xBB, 0x00, 0xB9, 0x04, 0xBA, 0x00, 0xBA, 0x00, 0xFF, 0xFF, 0xB9, 0x06});
    EXPECT_TRUE(startsWith(bytes, prefix)) << zel::test::toHex(bytes);
    // Empty strings and byte lists decode without handing a null pointer to the copy.
    expectSameRecord(zel::utility::deserializeNop<zel::EepromData>(bytes.data(), bytes.size()), zel::EepromData{});

    zel::EepromData data;
    data.miscellaneousData = {1, 2, 3};
    data.productName = "P";
    data.hardwareConf = "H";
    data.cameraData[zel::CameraBoardSocket::CAM_C] = fisheyeCamera();
    const auto full = zel::utility::serializeNop(data);
    // BC is the binary marker, followed by the length 3 and the raw bytes. An ordinary array would
    // open with BA, as the float rows do.
    EXPECT_TRUE(contains(full, {0xBC, 0x03, 0x01, 0x02, 0x03})) << "byte list is libnop binary";
    // Libnop writes members by position and without names, so their order is part of the format.
    // Two neighbouring one-letter strings pin it: H must come directly before P.
    EXPECT_TRUE(contains(full, {0xBD, 0x01, 'H', 0xBD, 0x01, 'P'})) << "product name follows the hardware configuration";
    // Map entry: socket 2, then the camera structure led by type 01, width, height, fov, lens 80 C8.
    EXPECT_TRUE(contains(full, {0xBB, 0x01, 0x02, 0xB9, 0x08, 0x01, 0x81, 0x00, 0x05, 0x81, 0x20, 0x03, 0x88}));
    // 80 announces one unsigned byte, C8 = 200. BA 03 is the outer array of three rows, the second
    // BA 03 the first row of three, and 88 the marker of its first float.
    EXPECT_TRUE(contains(full, {0x80, 0xC8, 0xBA, 0x03, 0xBA, 0x03, 0x88})) << "lens position, then an array of float rows";

    const auto back = zel::utility::deserializeNop<zel::EepromData>(full.data(), full.size());
    expectSameRecord(back, data);
}

// Integer edges of the compact libnop forms, through record fields of each signedness.
TEST(EepromData, LibnopIntegerEdges) {
    struct Case {
        std::int32_t value;
        Bytes bytes;
    };
    // The pairs sit on both sides of each limit: 127 is 7F but 128 needs 85 80 00, and -64 is C0
    // but -65 needs 84 BF. 128 and 200 skip the signed one-byte form because that ends at 127.
    const Case signedCases[] = {{200, {0x85, 0xC8, 0x00}}, {127, {0x7F}}, {-64, {0xC0}}, {-65, {0x84, 0xBF}}, {-1, {0xFF}}, {128, {0x85, 0x80, 0x00}}};
    for(const auto& c : signedCases) {
        zel::StereoRectification rectification;
        // The cast stores numbers that name no socket, since the named ones do not reach the
        // limits of the encoding.
        rectification.rightCameraSocket = static_cast<zel::CameraBoardSocket>(c.value);
        auto bytes = zel::utility::serializeNop(rectification);
        // Four members, two empty rotation arrays and the left socket at its default -1. The right
        // socket comes last, so the bytes of the case end the expected sequence.
        Bytes expected{0xB9, 0x04, 0xBA, 0x00, 0xBA, 0x00, 0xFF};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(bytes, expected) << c.value;
    }
    zel::CameraInfo info;
    // The same 200 in an unsigned field takes two bytes, 80 C8, where the signed socket above
    // takes three, 85 C8 00.
    info.lensPosition = 200;
    // Before the lens position come camera type, width and height as single zero bytes, then a
    // zero float: marker 88 and four bytes.
    EXPECT_TRUE(startsWith(zel::utility::serializeNop(info), {0xB9, 0x08, 0x00, 0x00, 0x00, 0x88, 0, 0, 0, 0, 0x80, 0xC8}));
}

TEST(EepromDataJson, DefaultFormWithJq) {
    const auto text = json(zel::EepromData{}).dump();
    // keys_unsorted reports the keys as they stand in the text, whereas jq's keys would sort them
    // and hide a change of order. The alphabetical list comes from nlohmann::json, which keeps
    // object keys sorted.
    EXPECT_EQ(zel::test::runJq("keys_unsorted", text),
              "[\"batchName\",\"batchTime\",\"boardConf\",\"boardCustom\",\"boardName\",\"boardOptions\",\"boardRev\",\"cameraData\","
              "\"deviceName\",\"hardwareConf\",\"housingExtrinsics\",\"imuCalibrationParams\",\"imuExtrinsics\",\"miscellaneousData\","
              "\"productName\",\"stereoEnableDistortionCorrection\",\"stereoRectificationData\",\"stereoUseSpecTranslation\","
              "\"version\",\"verticalCameraSocket\"]\n");
    // The .. operator walks through every value at every depth, so a null inside a nested
    // structure would be counted too.
    EXPECT_EQ(zel::test::runJq("[.. | select(. == null)] | length", text), "0\n") << "a written record holds no null";
    EXPECT_EQ(zel::test::runJq(".imuExtrinsics | keys_unsorted", text),
              "[\"lengthUnit\",\"rotationMatrix\",\"specTranslation\",\"toCameraSocket\",\"toDeviceId\",\"translation\"]\n");
    // Enums are written as their numbers: -1 is AUTO and 1 is CENTIMETER. Index 1 picks the second
    // row of the identity matrix.
    EXPECT_EQ(zel::test::runJq("[.version, .verticalCameraSocket, .imuExtrinsics.lengthUnit, .stereoRectificationData.leftCameraSocket, "
                               ".imuCalibrationParams.noise.gyroscope.y, .imuCalibrationParams.accelerometer[1]]",
                               text),
              "[7,-1,1,-1,{\"biasStability\":0,\"noiseDensity\":0,\"randomWalk\":0},[0,1,0,0]]\n");
}

TEST(EepromDataJson, CameraEntryAndFloatWidening) {
    zel::EepromData data;
    // A JSON object allows only string keys, so the map keyed by socket is written as an array of
    // [socket, camera] pairs. That is why the queries below use [0][0] for the socket and [0][1]
    // for the camera.
    data.cameraData[zel::CameraBoardSocket::CAM_C] = fisheyeCamera();
    data.miscellaneousData = {0, 255};
    const auto text = json(data).dump();
    EXPECT_EQ(zel::test::runJq("[.cameraData[0][0], .cameraData[0][1].cameraType, .cameraData[0][1].lensPosition, .miscellaneousData]", text),
              "[2,1,200,[0,255]]\n");
    EXPECT_EQ(zel::test::runJq(".cameraData[0][1] | keys_unsorted", text),
              "[\"cameraType\",\"distortionCoeff\",\"extrinsics\",\"height\",\"intrinsicMatrix\",\"lensPosition\",\"specHfovDeg\",\"width\"]\n");
    // The raw text is searched here instead of asking jq, which might print the number
    // differently. The digits are those of 0.1f widened to a double.
    EXPECT_NE(text.find("\"specHfovDeg\":0.10000000149011612"), std::string::npos) << text;

    // Reading narrows 0.10000000149011612 back to the same 32-bit float, so the trip loses nothing
    // even though the text looks inexact.
    zel::EepromData back;
    json::parse(text).get_to(back);
    expectSameRecord(back, data);
}

TEST(EepromDataJson, ReadingRules) {
    const zel::EepromData defaults;
    // An empty object changes nothing; anything but an object reads nothing and is no error.
    zel::EepromData empty;
    json::parse("{}").get_to(empty);
    expectSameRecord(empty, defaults);
    for(const auto* text : {"[1, 2]", "\"text\"", "3", "null"}) {
        SCOPED_TRACE(text);
        zel::EepromData data;
        // A name set beforehand shows that such input does not reset the target either. It is
        // cleared again afterwards so that the other fields can be compared with the defaults.
        data.boardName = "kept";
        EXPECT_NO_THROW(json::parse(text).get_to(data));
        EXPECT_EQ(data.boardName, "kept");
        data.boardName.clear();
        expectSameRecord(data, defaults);
    }

    zel::EepromData versionOnly;
    // What counts is the value and not how it is spelled: 5.0 is accepted as 5, while 5.9 is
    // refused and not cut down to 5.
    json::parse(R"({"version": 5.0})").get_to(versionOnly);
    EXPECT_EQ(versionOnly.version, 5u) << "a whole number written as a float";
    EXPECT_THROW(json::parse(R"({"version": 5.9})").get_to(versionOnly), json::type_error) << "a fraction is no version";
    // Putting the version back to its default lets the comparison cover the other fields, which
    // neither read may have touched.
    versionOnly.version = 7;
    expectSameRecord(versionOnly, defaults);

    zel::EepromData idOnly;
    // The rule for absent keys also holds inside a nested object: only the device id changes, and
    // the unit, socket, matrix and vectors keep their defaults.
    json::parse(R"({"housingExtrinsics": {"toDeviceId": "abc"}})").get_to(idOnly);
    EXPECT_EQ(idOnly.housingExtrinsics.toDeviceId, "abc");
    idOnly.housingExtrinsics.toDeviceId.clear();
    expectSameRecord(idOnly, defaults);

    // The first entry of a socket wins.
    zel::EepromData twice;
    auto first = json(fisheyeCamera());
    auto second = first;
    // The two entries differ only in width, 1280 against 640, so the width alone tells which one
    // was kept.
    second["width"] = 640;
    json::parse("{}").get_to(twice);
    // Inner braces holding a string and a value become a key with its value, so this is an object
    // with one key. Both entries name socket 2. Storing each by plain assignment would leave the
    // later 640.
    json{{"cameraData", json::array({json::array({2, first}), json::array({2, second})})}}.get_to(twice);
    ASSERT_EQ(twice.cameraData.size(), 1u);
    EXPECT_EQ(twice.cameraData.at(zel::CameraBoardSocket::CAM_C).width, 1280);
}

// Null empties the optional. Anything else yields a record read into fresh defaults, not into the
// one held before.
TEST(EepromDataJson, OptionalRecord) {
    std::optional<zel::EepromData> value = zel::EepromData{};
    // Version 3 is a marker: were the old record reused, a read that changes nothing would leave 3
    // in place of the default 7.
    value->version = 3;
    json(nullptr).get_to(value);
    EXPECT_FALSE(value.has_value());
    // An array is no object, so no field is read from it, yet the optional ends up holding a
    // default record.
    json::array({1}).get_to(value);
    ASSERT_TRUE(value.has_value()) << "a value other than null is a record, read from nothing";
    EXPECT_EQ(value->version, 7u);
    value.reset();
    json::object().get_to(value);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->version, 7u);

    // A failed read keeps the record held before.
    value->boardName = "kept";
    // The new name is valid and the camera map is not. The optional may take over a record only
    // once it is read completely, unlike a plain read, which can leave its target partly updated.
    EXPECT_THROW(json::parse(R"({"boardName": "new", "cameraData": {}})").get_to(value), json::type_error);
    EXPECT_EQ(value->boardName, "kept");
}

// Each malformed input, the exact error, and what was read before it.
TEST(EepromDataJson, ReadErrors) {
    struct Case {
        const char* why;
        const char* text;
        // Holds the whole message, so the error id, the key path with its indexes and the printed
        // value are all part of what callers can rely on.
        std::string what;
    };
    const auto camera = json(fisheyeCamera());
    auto noHeight = camera;
    noHeight.erase("height");
    // The ids tell the kinds apart: 302 is a wrong type, 304 checked access on a non-object, 401 a
    // missing index, 403 a missing key, 406 a number out of range. The order of reading shows as
    // well: the entry with width -1920 also lacks a height, but the error names the width. Camera
    // model 257 fails the 8-bit check, while 5 passes that and fails the check of the model range.
    const Case cases[] = {
        {"camera map as object", R"({"cameraData": {"2": {}}})",
         "[json.exception.type_error.302] key 'cameraData': type must be array, but is object ({\"2\":{}})"},
        {"entry not an array", R"({"cameraData": [5]})", "[json.exception.type_error.302] key 'cameraData[0]': type must be array, but is number (5)"},
        {"entry too short", R"({"cameraData": [[2]]})", "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"rectification as array: checked access on a non-object", R"({"stereoRectificationData": []})",
         "[json.exception.type_error.304] cannot use at() with array"},
        {"translation without z", R"({"imuExtrinsics": {"translation": {"x": 1, "y": 2}}})", "[json.exception.out_of_range.403] key 'z' not found"},
        {"string as number", R"({"batchTime": "1"})", "[json.exception.type_error.302] key 'batchTime': type must be number, but is string (\"1\")"},
        {"number as string", R"({"boardName": 1})", "[json.exception.type_error.302] key 'boardName': type must be string, but is number (1)"},
        {"flag as number", R"({"stereoUseSpecTranslation": 1})",
         "[json.exception.type_error.302] key 'stereoUseSpecTranslation': type must be boolean, but is number (1)"},
        // Numbers that do not fit their field.
        {"negative width", R"({"cameraData": [[0, {"cameraType": 0, "width": -1920}]]})",
         "[json.exception.out_of_range.406] key 'width': -1920 is out of the range of an unsigned 16-bit integer (0 to 65535)"},
        {"width of 10^10", R"({"cameraData": [[0, {"cameraType": 0, "width": 1e10}]]})",
         "[json.exception.out_of_range.406] key 'width': 10000000000.0 is out of the range of an unsigned 16-bit integer (0 to 65535)"},
        {"socket beyond 32 bits", R"({"cameraData": [[4294967296, {}]]})",
         "[json.exception.out_of_range.406] key 'cameraData[0][0]': 4294967296 is out of the range of a signed 32-bit integer (-2147483648 to 2147483647)"},
        {"byte of 2e66", R"({"miscellaneousData": [1, 2e66]})",
         "[json.exception.out_of_range.406] key 'miscellaneousData[1]': 2e+66 is out of the range of an unsigned 8-bit integer (0 to 255)"},
        {"negative version", R"({"version": -1})",
         "[json.exception.out_of_range.406] key 'version': -1 is out of the range of an unsigned 32-bit integer (0 to 4294967295)"},
        {"translation beyond a float", R"({"imuExtrinsics": {"translation": {"x": 1e39, "y": 0, "z": 0}}})",
         "[json.exception.out_of_range.406] key 'x': 1e+39 is out of the range of a 32-bit float"},
        {"rotation item beyond a float", R"({"housingExtrinsics": {"rotationMatrix": [[1, 0, -1e300]]}})",
         "[json.exception.out_of_range.406] key 'rotationMatrix[0][2]': -1e+300 is out of the range of a 32-bit float"},
        {"extrinsics as a number", R"({"imuExtrinsics": 5})", "[json.exception.type_error.302] key 'extrinsics': type must be object, but is number (5)"},
        // Values the rest of the library could only mis-read: lens models index at most 14
        // coefficients, and models and units are switched on.
        {"15 distortion coefficients", R"({"cameraData": [[0, {"cameraType": 0, "width": 1, "height": 1, "specHfovDeg": 0, "lensPosition": 0,
            "intrinsicMatrix": [], "distortionCoeff": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]}]]})",
         "[json.exception.out_of_range.406] key 'distortionCoeff': [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15] is out of the range of a list of at "
         "most 14 coefficients"},
        {"camera model 5", R"({"cameraData": [[0, {"cameraType": 5}]]})",
         "[json.exception.out_of_range.406] key 'cameraType': 5 is out of the range of a camera model (0 to 4)"},
        {"camera model -1", R"({"cameraData": [[0, {"cameraType": -1}]]})",
         "[json.exception.out_of_range.406] key 'cameraType': -1 is out of the range of a camera model (0 to 4)"},
        {"camera model beyond 8 bits", R"({"cameraData": [[0, {"cameraType": 257}]]})",
         "[json.exception.out_of_range.406] key 'cameraType': 257 is out of the range of a signed 8-bit integer (-128 to 127)"},
        {"length unit 9", R"({"imuExtrinsics": {"lengthUnit": 9}})",
         "[json.exception.out_of_range.406] key 'lengthUnit': 9 is out of the range of a length unit (0 to 5)"},
        {"length unit -1", R"({"housingExtrinsics": {"lengthUnit": -1}})",
         "[json.exception.out_of_range.406] key 'lengthUnit': -1 is out of the range of a length unit (0 to 5)"},
        {"IMU without gyroscope", R"({"imuCalibrationParams": {"noise": {"name": "", "accelerometer": {}, "gyroscope": {}}}})",
         "[json.exception.out_of_range.403] key 'x' not found"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a new record, because a failed read may leave earlier fields changed.
        zel::EepromData data;
        try {
            json::parse(c.text).get_to(data);
            // Reached only when the read did not throw. ADD_FAILURE records the failure without
            // throwing, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch(const json::exception& e) {
            // The common base class is caught for every kind of error; the exact kind is still
            // checked, since the message carries the class name and id.
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }

    // The ends of each range are values like any other.
    auto edges = json(fisheyeCamera());
    // The largest accepted values: model 4, 14 coefficients and unit 5, next to model 5 and 15
    // coefficients, which the table rejects. Unit 0 for the IMU below covers the lower end.
    edges["cameraType"] = 4;
    edges["distortionCoeff"] = std::vector<float>(14, 0.5f);
    edges["extrinsics"]["lengthUnit"] = 5;
    zel::EepromData atEdges;
    json{{"cameraData", json::array({json::array({0, edges})})}, {"imuExtrinsics", {{"lengthUnit", 0}}}}.get_to(atEdges);
    EXPECT_EQ(atEdges.cameraData.at(zel::CameraBoardSocket::CAM_A).cameraType, zel::CameraModel::CYLINDRICAL);
    EXPECT_EQ(atEdges.cameraData.at(zel::CameraBoardSocket::CAM_A).distortionCoeff.size(), 14u);
    EXPECT_EQ(atEdges.cameraData.at(zel::CameraBoardSocket::CAM_A).extrinsics.lengthUnit, zel::LengthUnit::CUSTOM);
    EXPECT_EQ(atEdges.imuExtrinsics.lengthUnit, zel::LengthUnit::METER);

    // This camera is complete except for its height, so the missing key is the only reason for the
    // error. Inside a camera entry an absent key does not fall back to the default.
    json missingHeight{{"cameraData", json::array({json::array({0, noHeight})})}};
    zel::EepromData data;
    EXPECT_THROW(missingHeight.get_to(data), json::out_of_range);

    // Partly updated: fields before the failing key, and the first three rectification fields, hold new values.
    auto text = json(zel::EepromData{});
    text["boardName"] = "B";
    text["cameraData"] = json::array({json::array({1, camera})});
    // rightCameraSocket is left out on purpose. The three fields read before it are already stored
    // when its lookup throws.
    text["stereoRectificationData"] = {{"rectifiedRotationLeft", {{1.0}}}, {"rectifiedRotationRight", {{2.0}}}, {"leftCameraSocket", 1}};
    // The 9 would show up in the record if reading went on after the failure.
    text["miscellaneousData"] = {9};
    try {
        // The previous read may have left values in this record, so it is reset first. The
        // assignment yields the record itself, which is then the target of the read.
        text.get_to(data = zel::EepromData{});
        ADD_FAILURE();
    } catch(const json::out_of_range& e) {
        EXPECT_STREQ(e.what(), "[json.exception.out_of_range.403] key 'rightCameraSocket' not found");
    }
    EXPECT_EQ(data.boardName, "B");
    EXPECT_EQ(data.cameraData.size(), 1u);
    EXPECT_EQ(data.stereoRectificationData.leftCameraSocket, zel::CameraBoardSocket::CAM_B);
    EXPECT_EQ(data.stereoRectificationData.rectifiedRotationRight, (std::vector<std::vector<float>>{{2.0f}}));
    EXPECT_TRUE(data.miscellaneousData.empty()) << "keys after the failure are not read";
}

TEST(EepromData, CopiesAreDeep) {
    zel::EepromData source;
    source.cameraData[zel::CameraBoardSocket::CAM_A] = fisheyeCamera();
    source.cameraData[zel::CameraBoardSocket::CAM_B] = fisheyeCamera();
    auto copy = source;
    expectSameRecord(copy, source);
    // The change goes three levels down, through map, camera and matrix row, so storage shared at
    // any of them would alter the source too. Unlike [], at() throws for an absent socket instead
    // of inserting one.
    copy.cameraData.at(zel::CameraBoardSocket::CAM_A).intrinsicMatrix[0][0] = 1.0f;
    EXPECT_EQ(source.cameraData.at(zel::CameraBoardSocket::CAM_A).intrinsicMatrix[0][0], 500.0f);
}

// A product name is upper-cased, its blanks become dashes, and a known legacy code is replaced by
// its product. A device name is returned as stored if there is one; otherwise it is the product
// name without its sensor and focus tokens.
TEST(ProductNames, ProductAndDeviceNames) {
    struct Case {
        const char* why;
        const char* factoryProduct;
        const char* userProduct;
        const char* userBoard;
        const char* factoryDevice;
        const char* userDevice;
        const char* product;
        const char* device;
    };
    // For example, "zb2051 r2" in the user board name matches its code despite lower case and
    // blank and gives ZEL-S2-POE. FF-ALPHA stays whole as a product, but for the device its FF
    // token goes, and so does the dash behind it. An empty string stands for a name the record
    // does not have.
    const Case cases[] = {
        {"factory product wins, upper-cased, blanks to dashes", "Abc def", "user", "board", "", "", "ABC-DEF", "ABC-DEF"},
        {"falls back to the user board name", "", "", "x y", "", "", "X-Y", "X-Y"},
        {"all empty", "", "", "", "", "", "", ""},
        {"device name returned unchanged", "ALPHA", "", "", "my cam", "other", "ALPHA", "my cam"},
        {"user device name when the factory has none", "ALPHA", "", "", "", "user cam", "ALPHA", "user cam"},
        {"focus token dropped", "ALPHA-BETA-AF", "", "", "", "", "ALPHA-BETA-AF", "ALPHA-BETA"},
        {"sensor token dropped", "ALPHA-OV9782-BETA", "", "", "", "", "ALPHA-OV9782-BETA", "ALPHA-BETA"},
        {"tokens must match whole", "ALPHA-9782X", "", "", "", "", "ALPHA-9782X", "ALPHA-9782X"},
        {"dropped first token leaves no leading dash", "FF-ALPHA", "", "", "", "", "FF-ALPHA", "ALPHA"},
        {"legacy board code of 9 characters", "", "", "zb2051 r2", "", "", "ZEL-S2-POE", "ZEL-S2-POE"},
        {"legacy board code of 6 characters", "zb1092", "", "", "", "", "ZEL-S1", "ZEL-S1"},
        {"codes compare whole", "ZB1092-X", "", "", "", "", "ZB1092-X", "ZB1092-X"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zel::EepromData user;
        zel::EepromData factory;
        factory.productName = c.factoryProduct;
        user.productName = c.userProduct;
        user.boardName = c.userBoard;
        factory.deviceName = c.factoryDevice;
        user.deviceName = c.userDevice;
        // Both parameters are records of the same type, so swapped arguments would still compile.
        // The user record goes first, the factory record second.
        EXPECT_EQ(zel::utility::parseProductName(user, factory), c.product);
        EXPECT_EQ(zel::utility::parseDeviceName(user, factory), c.device);
    }
}

// The result has one piece more than there are separators, and empty pieces are kept.
TEST(ProductNames, Split) {
    using Pieces = std::vector<std::string>;
    // Three commas give four pieces: the doubled comma leaves an empty one in the middle and the
    // trailing comma an empty one at the end.
    EXPECT_EQ(zel::utility::split("a,,b,", ','), (Pieces{"a", "", "b", ""}));
    // Even an empty text yields one piece, so the result is never an empty list here.
    EXPECT_EQ(zel::utility::split("", ','), (Pieces{""}));
    EXPECT_EQ(zel::utility::split("abc", ','), (Pieces{"abc"}));
}
