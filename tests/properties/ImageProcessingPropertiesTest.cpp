// Settings of the rectification, warp, align, cast, ToF confidence filter and stereo depth nodes:
// optionals, backends, interpolation, embedded configurations without header, and the stereo
// configuration nested seven sections deep.
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/properties/AlignProperties.hpp"
#include "zelvio/properties/CastProperties.hpp"
#include "zelvio/properties/RectificationProperties.hpp"
#include "zelvio/properties/StereoDepthProperties.hpp"
#include "zelvio/properties/ToFDepthConfidenceFilterProperties.hpp"
#include "zelvio/properties/WarpProperties.hpp"

using zel::SerializationType;
using zel::test::encode;
using zel::test::jsonText;
using zel::test::propertiesCase;
using zel::test::toHex;

TEST(ImageProcessingProperties, Table) {
    zel::ToFDepthConfidenceFilterProperties tof;
    tof.initialConfig.confidenceThreshold = 0.1f;
    tof.initialConfig.sequenceNum = 99;  // the header never travels in this configuration

    zel::CastProperties cast;
    cast.numFramesPool = 2;
    cast.outputType = zel::ImgFrame::Type::GRAYF16;
    cast.offset = 0.5f;

    zel::AlignProperties align;
    align.initialConfig.staticDepthPlane = 1000;
    align.numFramesPool = 200;
    align.interpolation = zel::Interpolation::AUTO;

    zel::RectificationProperties sized;
    sized.outputWidth = 1280;
    sized.outputHeight = 800;
    sized.backend = zel::RectificationProperties::Backend::HW;
    sized.alphaScaling = 0.5f;
    sized.enableRectification = false;

    zel::WarpProperties warp;
    warp.outputWidth = 640;
    warp.outputHeight = 480;
    warp.meshWidth = 2;
    warp.meshHeight = 2;
    warp.meshUri = "asset:mesh";
    warp.warpHwIds = {1, 2};
    warp.interpolation = zel::Interpolation::BICUBIC;

    zel::test::checkPropertiesTable({
        propertiesCase("Rectification as a new node has it",
                       zel::RectificationProperties{},
                       "B9 05 BE BE 01 03 BE",
                       R"({"alphaScaling":null,"backend":3,"enableRectification":true,"outputHeight":null,"outputWidth":null})"),
        propertiesCase("Rectification sized", sized, "B9 05 81 00 05 81 20 03 00 01 88 00 00 00 3F", R"({"alphaScaling":0.5,"backend":1,"enableRectification":false,"outputHeight":800,"outputWidth":1280})"),
        propertiesCase("ToF filter 0.1", tof, "B9 01 B9 01 88 CD CC CC 3D", R"({"initialConfig":{"confidenceThreshold":0.10000000149011612}})"),
        propertiesCase("Cast with an offset only", cast, "B9 04 02 1F BE 88 00 00 00 3F", R"({"numFramesPool":2,"offset":0.5,"outputType":31,"scale":null})"),
        propertiesCase("Warp defaults: empty URI and id list",
                       zel::WarpProperties{},
                       "B9 09 00 00 00 04 00 00 BD 00 BC 00 FF",
                       R"({"interpolation":-1,"meshHeight":0,"meshUri":"","meshWidth":0,"numFramesPool":4,"outputFrameSize":0,"outputHeight":0,"outputWidth":0,"warpHwIds":[]})"),
        propertiesCase("Warp with a mesh", warp, "B9 09 85 80 02 85 E0 01 00 04 02 02 BD 0A 61 73 73 65 74 3A 6D 65 73 68 BC 08 01 00 00 00 02 00 00 00 01"),
        propertiesCase("Align automatic interpolation", align, "B9 03 B9 01 81 E8 03 85 C8 00 FF", R"({"initialConfig":{"staticDepthPlane":1000},"interpolation":-1,"numFramesPool":200})"),
        propertiesCase("StereoDepth defaults", zel::StereoDepthProperties{}),
    });
}

TEST(ImageProcessingProperties, StereoDepthDefaults) {
    const zel::StereoDepthProperties properties;
    const auto bytes = encode(properties, SerializationType::LIBNOP);
    EXPECT_EQ(toHex({bytes.begin(), bytes.begin() + 6}), "B9 17 B9 07 B9 0C") << "23 members; configuration of 7 sections; algorithm control of 12";

    const auto json = nlohmann::json::parse(jsonText(properties));
    EXPECT_EQ(json.size(), 23u);
    EXPECT_EQ(json["depthAlignCamera"], -1);
    EXPECT_EQ(json["enableRectification"], true);
    for(const char* key : {"width", "height", "outWidth", "outHeight", "useHomographyRectification", "baseline", "focalLength", "disparityToDepthUseSpecTranslation",
                           "rectificationUseSpecTranslation", "depthAlignmentUseSpecTranslation", "alphaScaling"}) {
        EXPECT_TRUE(json.contains(key) && json[key].is_null()) << key;
    }
    EXPECT_EQ(json["outKeepAspectRatio"], true);
    EXPECT_EQ(json["mesh"], nlohmann::json::parse(R"({"meshLeftUri":"","meshRightUri":"","meshSize":null,"stepHeight":16,"stepWidth":16})"));
    EXPECT_EQ(json["numFramesPool"], 3);
    EXPECT_EQ(json["numPostProcessingShaves"], -1);
    EXPECT_EQ(json["numPostProcessingMemorySlices"], -1);
    EXPECT_EQ(json["focalLengthFromCalibration"], true);
    EXPECT_EQ(json["enableFrameSync"], true);
    EXPECT_EQ(json["initialConfig"].size(), 7u);
    EXPECT_EQ(json["initialConfig"]["postProcessing"]["filteringOrder"].size(), 5u);
    EXPECT_TRUE(json["initialConfig"]["costMatching"]["disparityWidth"].is_number_unsigned());

    // The mesh section is the tenth member: after the 7-section configuration and eight scalars.
    const auto mesh = zel::test::hexBytes("01 B9 05 BD 00 BD 00 BE 10 10 00 03 FF FF 01 BE 01 BE BE BE BE BE BE");
    ASSERT_GE(bytes.size(), mesh.size());
    EXPECT_EQ(toHex({bytes.end() - static_cast<long>(mesh.size()), bytes.end()}), toHex(mesh)) << "outKeepAspectRatio, mesh and the rest";
}

TEST(ImageProcessingProperties, StereoDepthSetValues) {
    zel::StereoDepthProperties properties;
    properties.outWidth = 640;
    properties.outHeight = 400;
    properties.initialConfig.censusTransform.noiseThresholdScale = -40;
    properties.mesh.meshLeftUri = "asset:__left";
    properties.mesh.meshSize = 300;
    properties.baseline = 7.5f;
    properties.useHomographyRectification = false;
    properties.depthAlignCamera = zel::CameraBoardSocket::CAM_A;
    zel::test::checkPropertiesCase(propertiesCase("StereoDepth set", properties));

    const auto json = nlohmann::json::parse(jsonText(properties));
    EXPECT_EQ(json["outWidth"], 640);
    EXPECT_EQ(json["outHeight"], 400);
    EXPECT_EQ(json["initialConfig"]["censusTransform"]["noiseThresholdScale"], -40);
    EXPECT_TRUE(json["initialConfig"]["censusTransform"]["noiseThresholdScale"].is_number_integer());
    EXPECT_EQ(json["useHomographyRectification"], false);
    EXPECT_EQ(json["baseline"], 7.5);
    EXPECT_EQ(json["mesh"]["meshSize"], 300);

    const auto bytes = encode(properties, SerializationType::LIBNOP);
    const auto sizes = zel::test::hexBytes("85 80 02 85 90 01 01 B9 05 BD 0C");  // outWidth, outHeight, outKeepAspectRatio, mesh
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), sizes.begin(), sizes.end()), bytes.end()) << toHex(bytes);
}

TEST(ImageProcessingProperties, StereoRectificationJson) {
    zel::StereoRectification empty;
    nlohmann::json json;
    to_json(json, empty);
    EXPECT_EQ(json["rectifiedRotationLeft"], nlohmann::json::array());
    EXPECT_EQ(json["rectifiedRotationRight"], nlohmann::json::array());
    EXPECT_EQ(json.size(), 4u);

    zel::StereoRectification uneven;
    uneven.rectifiedRotationLeft = {{1.0f, 0.5f}, {0.25f}};
    uneven.leftCameraSocket = zel::CameraBoardSocket::CAM_B;
    uneven.rightCameraSocket = zel::CameraBoardSocket::CAM_C;
    to_json(json, uneven);
    EXPECT_EQ(json.dump(), R"({"leftCameraSocket":1,"rectifiedRotationLeft":[[1.0,0.5],[0.25]],"rectifiedRotationRight":[],"rightCameraSocket":2})");
}
