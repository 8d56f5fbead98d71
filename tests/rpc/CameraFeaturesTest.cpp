// JSON form of camera features and sensor modes: defaults (checked with jq), reading rules and
// their errors, deep copies, and the features as a remote-call argument read by python3-msgpack.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/PythonOracle.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/RpcCall.hpp"

namespace {
using nlohmann::json;

zel::CameraFeatures sampleFeatures() {
    zel::CameraFeatures features;
    features.socket = zel::CameraBoardSocket::CAM_B;
    features.sensorName = "S1";
    features.width = 1280;
    features.height = 800;
    features.supportedTypes = {zel::CameraSensorType::MONO};
    features.name = "left";
    features.additionalNames = {"l", "first"};
    zel::CameraSensorConfig mode;
    mode.width = 640;
    mode.height = 400;
    mode.minFps = 1.0f;
    mode.maxFps = 0.1f;
    mode.fov = zel::Rect(0.0f, 0.0f, 1280.0f, 800.0f);
    mode.type = zel::CameraSensorType::MONO;
    features.configs = {mode, mode};
    features.calibrationResolution = mode;
    return features;
}
}  // namespace

TEST(CameraFeatures, DefaultForms) {
    const auto text = json(zel::CameraFeatures{}).dump();
    EXPECT_EQ(zel::test::runJq("[keys_unsorted, .socket, .width, .height, .orientation, .sensorName, .name, .supportedTypes, .additionalNames, "
                               ".configs, .hasAutofocusIC, .hasAutofocus, .calibrationResolution]",
                               text),
              "[[\"additionalNames\",\"calibrationResolution\",\"configs\",\"hasAutofocus\",\"hasAutofocusIC\",\"height\",\"name\",\"orientation\","
              "\"sensorName\",\"socket\",\"supportedTypes\",\"width\"],-1,-1,-1,-1,\"\",\"\",[],[],[],false,false,null]\n");
    EXPECT_EQ(json(zel::CameraSensorConfig{}).dump(),
              "{\"fov\":{\"hasNormalized\":false,\"height\":0.0,\"normalized\":false,\"width\":0.0,\"x\":0.0,\"y\":0.0},"
              "\"hdr\":false,\"height\":-1,\"hfr\":false,\"maxFps\":-1.0,\"minFps\":-1.0,\"type\":0,\"width\":-1}");

    for(const auto& features : {zel::CameraFeatures{}, sampleFeatures()}) {
        const json written = features;
        EXPECT_EQ(json(written.get<zel::CameraFeatures>()), written);
    }
    EXPECT_NE(json(sampleFeatures()).dump().find("\"maxFps\":0.10000000149011612"), std::string::npos) << "floats are widened";
}

TEST(CameraFeatures, ReadingRules) {
    // calibrationResolution may be null, but must be present; every key is required.
    auto value = json(zel::CameraFeatures{});
    EXPECT_FALSE(value.get<zel::CameraFeatures>().calibrationResolution.has_value());
    for(const auto& key : {"calibrationResolution", "socket", "additionalNames", "configs"}) {
        auto missing = value;
        missing.erase(key);
        try {
            missing.get<zel::CameraFeatures>();
            ADD_FAILURE() << key;
        } catch(const json::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), std::string("[json.exception.out_of_range.403] key '") + key + "' not found");
        }
    }

    auto unknownTypes = value;
    unknownTypes["supportedTypes"] = {2, 9};
    EXPECT_EQ(unknownTypes.get<zel::CameraFeatures>().supportedTypes,
              (std::vector<zel::CameraSensorType>{zel::CameraSensorType::TOF, static_cast<zel::CameraSensorType>(9)}));

    struct Case {
        const char* why;
        const char* key;
        json value;
        std::string what;
    };
    const Case cases[] = {
        {"boolean socket", "socket", true, "[json.exception.type_error.302] key 'socket': type must be number, but is boolean (true)"},
        {"boolean orientation", "orientation", false, "[json.exception.type_error.302] key 'orientation': type must be number, but is boolean (false)"},
        {"number as name", "name", 3, "[json.exception.type_error.302] key 'name': type must be string, but is number (3)"},
        {"number as flag", "hasAutofocus", 1, "[json.exception.type_error.302] key 'hasAutofocus': type must be boolean, but is number (1)"},
        {"object as list", "supportedTypes", json::object(), "[json.exception.type_error.302] key 'supportedTypes': type must be array, but is object ({})"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto wrong = value;
        wrong[c.key] = c.value;
        try {
            wrong.get<zel::CameraFeatures>();
            ADD_FAILURE() << "accepted";
        } catch(const json::type_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
    // Numbers that do not fit their field.
    const Case ranges[] = {
        {"width of 10^10", "width", 1e10,
         "[json.exception.out_of_range.406] key 'width': 10000000000.0 is out of the range of a signed 32-bit integer (-2147483648 to 2147483647)"},
        {"sensor type beyond 32 bits", "supportedTypes", json::array({4294967296}),
         "[json.exception.out_of_range.406] key 'supportedTypes[0]': 4294967296 is out of the range of a signed 32-bit integer (-2147483648 to "
         "2147483647)"},
    };
    for(const auto& c : ranges) {
        SCOPED_TRACE(c.why);
        auto wrong = value;
        wrong[c.key] = c.value;
        try {
            wrong.get<zel::CameraFeatures>();
            ADD_FAILURE() << "accepted";
        } catch(const json::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
    // A boolean width or height reads as 0 or 1, where the socket, orientation and type refuse one.
    auto boolSize = json(sampleFeatures());
    ASSERT_FALSE(boolSize["configs"].empty());
    boolSize["width"] = true;
    boolSize["height"] = false;
    boolSize["configs"][0]["width"] = true;
    boolSize["configs"][0]["height"] = false;
    const auto read = boolSize.get<zel::CameraFeatures>();
    EXPECT_EQ(read.width, 1);
    EXPECT_EQ(read.height, 0);
    EXPECT_EQ(read.configs[0].width, 1);
    EXPECT_EQ(read.configs[0].height, 0);
    auto boolType = json(zel::CameraSensorConfig{});
    boolType["type"] = true;
    EXPECT_THROW(boolType.get<zel::CameraSensorConfig>(), json::type_error);
    EXPECT_THROW(json::array().get<zel::CameraFeatures>(), json::type_error);
}

TEST(CameraFeatures, FailedListLeavesTargetUnchanged) {
    auto value = json(sampleFeatures());
    value["configs"][1].erase("hfr");
    auto target = sampleFeatures();
    target.configs.resize(1);
    target.configs[0].width = 5;
    EXPECT_THROW(value.get_to(target), json::out_of_range);
    ASSERT_EQ(target.configs.size(), 1u);
    EXPECT_EQ(target.configs[0].width, 5);
}

TEST(CameraFeatures, CopiesAreDeep) {
    const auto source = sampleFeatures();
    auto copy = source;
    copy.configs[1].width = 1;
    copy.additionalNames[0] = "changed";
    EXPECT_EQ(source.configs[1].width, 640);
    EXPECT_EQ(source.additionalNames[0], "l");
}

TEST(CameraFeatures, AsRemoteCallArgument) {
    std::vector<std::uint8_t> lastRequest;
    auto client = std::make_shared<zel::rpc::Client>([&](std::vector<std::uint8_t> request) {
        lastRequest = std::move(request);
        return std::vector<std::uint8_t>{0x94, 0x01, 0x02, 0x01, 0xC0};
    });
    zel::rpc::call(client, "overrideCameraFeatures", std::vector<zel::CameraFeatures>{sampleFeatures()}, std::string("reason"));
    const auto decoded = zel::test::runPython(
        "import json, msgpack, sys\n"
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
        "print(json.dumps(v[3], sort_keys=True, separators=(',', ':')))\n",
        zel::test::toHex(lastRequest));
    EXPECT_EQ(json::parse(decoded), json::array({json::array({sampleFeatures()}), "reason"}));
}
