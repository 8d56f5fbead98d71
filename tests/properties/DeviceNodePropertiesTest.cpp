// Settings of the time-of-flight block, the depth-filter node and the stitching node: embedded
// configurations without header, filter variants, and the planar projection records.
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/properties/ImageFiltersProperties.hpp"
#include "zelvio/properties/StitchingProperties.hpp"
#include "zelvio/properties/ToFProperties.hpp"

using zel::SerializationType;
using zel::test::encode;
using zel::test::jsonText;
using zel::test::propertiesCase;
using zel::test::toHex;

namespace {
zel::ImageFiltersProperties temporalChain() {
    zel::ImageFiltersProperties p;
    zel::filters::params::TemporalFilter temporal;
    temporal.enable = true;
    temporal.persistencyMode = zel::filters::params::TemporalFilter::PersistencyMode::VALID_1_OF_LAST_8;
    temporal.alpha = 0.2f;
    temporal.delta = 60;
    p.initialConfig.insertFilter(temporal);
    return p;
}

zel::StitchingProperties planar() {
    zel::StitchingProperties p;
    p.mode = zel::StitchingProperties::Mode::PLANAR;
    p.plane = zel::StitchingProperties::Plane{{0.0f, 0.0f, 150.0f}, {0.0f, 0.0f, 1.0f}, zel::LengthUnit::CENTIMETER};
    zel::StitchingProperties::VirtualCamera view;
    view.intrinsics = {{{500.0f, 0.0f, 320.0f}, {0.0f, 500.0f, 240.0f}, {0.0f, 0.0f, 1.0f}}};
    view.width = 640;
    view.height = 480;
    p.view = view;
    p.numInputs = 3;
    return p;
}
}  // namespace

TEST(DeviceNodeProperties, Table) {
    zel::ToFProperties built;
    built.initialConfig.setProfilePreset(zel::ToFConfig::Profile(2));
    built.initialConfig.enableWiggleCorrection = true;
    built.numShaves = 2;
    built.warpHwIds = {1};
    built.boardSocket = zel::CameraBoardSocket::CAM_C;
    built.cameraName = "tof";
    built.fps = 30.0f;

    zel::ImageFiltersProperties update;
    update.initialConfig.updateFilterAtIndex(2, zel::filters::params::SpatialFilter{});

    zel::ImageFiltersProperties median;
    median.initialConfig.insertFilter(static_cast<zel::filters::params::MedianFilter>(5));

    zel::test::checkPropertiesTable({
        propertiesCase("ToF defaults: 10 members, configuration of 12 without header",
                       zel::ToFProperties{},
                       "B9 0A B9 0C 01 00 01 00 01 BE BE BE BE BE 04 64 04 BE BC 00 00 FF BD 00 FF 88 00 00 00 00 03"),
        propertiesCase("ToF built", built),
        propertiesCase("ImageFilters empty chain", zel::ImageFiltersProperties{}, "B9 01 B9 02 BC 00 BA 00", R"({"initialConfig":{"filterIndices":[],"filterParams":[]}})"),
        propertiesCase("ImageFilters one temporal filter",
                       temporalChain(),
                       "B9 01 B9 02 BC 00 BA 01 B8 03 B9 04 01 07 88 CD CC 4C 3E 3C",
                       R"({"initialConfig":{"filterIndices":[],"filterParams":[{"index":3,"value":{"alpha":0.20000000298023224,"delta":60,"enable":true,"persistencyMode":7}}]}})"),
        propertiesCase("ImageFilters median 5", median, "B9 01 B9 02 BC 00 BA 01 B8 00 05", R"({"initialConfig":{"filterIndices":[],"filterParams":[{"index":0,"value":5}]}})"),
        propertiesCase("ImageFilters update of position 2", update),
        propertiesCase("Stitching defaults", zel::StitchingProperties{}),
        propertiesCase("Stitching planar", planar()),
    });
}

TEST(DeviceNodeProperties, ToFJson) {
    const auto json = nlohmann::json::parse(jsonText(zel::ToFProperties{}));
    EXPECT_EQ(json.size(), 10u);
    EXPECT_TRUE(json["numShaves"].is_null());
    EXPECT_EQ(json["warpHwIds"], nlohmann::json::array());
    EXPECT_EQ(json["boardSocket"], -1);
    EXPECT_EQ(json["imageOrientation"], -1);
    EXPECT_EQ(json["fps"], 0.0);
    EXPECT_EQ(json["numFramesPool"], 4);
    EXPECT_EQ(json["numFramesPoolRaw"], 3);
    const auto& config = json["initialConfig"];
    EXPECT_EQ(config.size(), 12u) << "no message header";
    for(const char* key : {"enableFPPNCorrection", "enableOpticalCorrection", "enableTemperatureCorrection", "enableWiggleCorrection", "enablePhaseUnwrapping"}) {
        EXPECT_TRUE(config[key].is_null()) << key;
    }
    EXPECT_TRUE(config["profile"].is_number_unsigned());
    EXPECT_TRUE(config["phaseUnwrapErrorThreshold"].is_number_unsigned());
}

TEST(DeviceNodeProperties, StitchingForms) {
    const zel::StitchingProperties defaults;
    const auto json = nlohmann::json::parse(jsonText(defaults));
    EXPECT_EQ(json.size(), 16u);
    EXPECT_EQ(json["mode"], 0);
    EXPECT_EQ(json["cameraModel"], 2);
    EXPECT_EQ(json["seamFinder"], 4);
    EXPECT_EQ(json["estimationFrames"], 10);
    EXPECT_EQ(json["maxPanoramaWidth"], 4294967295u);
    EXPECT_EQ(json["maxViewWidth"], 1920);
    EXPECT_EQ(json["maxRange"], 1000.0);
    EXPECT_EQ(json["minIncidenceAngle"], 5.0);
    EXPECT_EQ(json["panoConfidenceThreshold"], 1.0);
    EXPECT_EQ(json["numInputs"], 0);
    EXPECT_EQ(json["useInputCalibration"], true);
    EXPECT_TRUE(json["plane"].is_null());
    EXPECT_TRUE(json["view"].is_null());
    EXPECT_TRUE(json["cameraModel"].is_number_integer());

    // numInputs travels fifteenth, just before the last flag.
    auto counted = defaults;
    counted.numInputs = 3;
    const auto bytes = encode(counted, SerializationType::LIBNOP);
    EXPECT_EQ(toHex({bytes.end() - 2, bytes.end()}), "03 01");
    EXPECT_EQ(toHex({bytes.begin(), bytes.begin() + 6}), "B9 10 00 02 00 0A");

    const auto planarJson = nlohmann::json::parse(jsonText(planar()));
    EXPECT_EQ(planarJson["plane"], nlohmann::json::parse(R"({"normal":{"x":0.0,"y":0.0,"z":1.0},"point":{"x":0.0,"y":0.0,"z":150.0},"unit":1})"));
    EXPECT_EQ(planarJson["view"]["pose"].size(), 4u);
    EXPECT_EQ(planarJson["view"]["pose"][0].size(), 4u);
    EXPECT_EQ(planarJson["view"]["intrinsics"][1][1], 500.0);
    EXPECT_EQ(planarJson["view"]["width"], 640);
    const auto planarBytes = encode(planar(), SerializationType::LIBNOP);
    // The plane: a structure of three, two points of three floats, then the unit.
    const auto plane = zel::test::hexBytes("B9 03 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 16 43 B9 03 88 00 00 00 00 88 00 00 00 00 88 00 00 80 3F 01 B9 05 BA 04 BA 04");
    EXPECT_NE(std::search(planarBytes.begin(), planarBytes.end(), plane.begin(), plane.end()), planarBytes.end()) << toHex(planarBytes);
}
