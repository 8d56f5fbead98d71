// The camera-module handler: its record holds exactly one camera, filed under CBA, and its
// single-camera forms answer as the base does for CBA.
#include <gtest/gtest.h>

#include "calibration/CalibrationFixtures.hpp"
#include "zelvio/calibration/CBACalibrationHandler.hpp"

using namespace caltest;
using zel::CalibrationHandler;
using zel::CBACalibrationHandler;

namespace {
constexpr auto CBA = CameraBoardSocket::CBA;
// Compared as a whole string, so any change of wording in the handler has to be made here too.
const std::string kNotOne = "CBA calibration data must contain exactly one cameraData entry.";
}  // namespace

TEST(CBACalibrationHandler, SingleCameraIsFiledUnderCba) {
    zel::EepromData data;
    // The link points to CAM_C, which has no entry in this record, so construction has to accept a
    // link whose target is missing.
    auto info = camera(C, rotation(5, 0, 1, 0), {1, 2, 3});
    info.lensPosition = 42;
    data.cameraData[B] = info;
    const CBACalibrationHandler handler(data);
    const auto stored = handler.getEepromData();
    ASSERT_EQ(stored.cameraData.size(), 1u);
    ASSERT_EQ(stored.cameraData.count(CBA), 1u);
    // The entry moves unchanged: its link keeps its target.
    EXPECT_EQ(nlohmann::json(stored.cameraData.at(CBA)), nlohmann::json(info));
    EXPECT_TRUE(handler.hasCameraCalibration());
    EXPECT_EQ(handler.getLensPosition(), 42);

    // Already under CBA: taken as it is, also through JSON.
    const auto json = normalized(handler);
    const auto fromJson = CBACalibrationHandler::fromJson(json);
    EXPECT_EQ(normalized(fromJson), json);

    // The rule of exactly one camera holds for a record that is passed in; the default constructor
    // gives a handler with no camera at all.
    EXPECT_FALSE(CBACalibrationHandler().hasCameraCalibration());
    EXPECT_TRUE(CBACalibrationHandler().getEepromData().cameraData.empty());
}

TEST(CBACalibrationHandler, RefusesZeroOrSeveralCameras) {
    zel::EepromData none;
    zel::EepromData two;
    two.cameraData[A] = camera();
    two.cameraData[B] = camera(A);
    // Zero and two entries enclose the one permitted count. In the pair, B links properly to A, so
    // the refusal comes from the count alone.
    for(const auto& data : {none, two}) {
        // The braces matter: with parentheses the statement would declare a new variable called
        // data, default-constructed, and the record would never be passed in.
        EXPECT_EQ(errorOf([&] { CBACalibrationHandler{data}; }), kNotOne);
        // The JSON comes from the base handler, because a CBACalibrationHandler would refuse these
        // records before fromJson could be reached.
        EXPECT_EQ(errorOf([&] { CBACalibrationHandler::fromJson(CalibrationHandler(data).eepromToJson()); }), kNotOne);
    }
    // The JSON library's own type error comes through unchanged, although this object has no
    // camera either and could have met the count message.
    EXPECT_THROW(CBACalibrationHandler::fromJson(nlohmann::json{{"version", "seven"}}), nlohmann::json::type_error);
}

TEST(CBACalibrationHandler, SingleCameraFormsMatchBase) {
    zel::EepromData data;
    data.cameraData[D] = camera();
    CBACalibrationHandler module(data);
    // Seeded from the module's record after the entry has moved from CAM_D to CBA, so both
    // handlers start equal and the base calls can address CBA.
    CalibrationHandler base(module.getEepromData());

    const Matrix k{{640, 0, 320}, {0, 641, 200}, {0, 0, 1}};
    module.setFov(70.0f);
    base.setFov(CBA, 70.0f);
    module.setCameraIntrinsics(k, 640, 400);
    base.setCameraIntrinsics(CBA, k, 640, 400);
    // The Size2f and tuple forms carry the same matrix and size as the call with two integers, so
    // the base needs no matching calls for the records to stay equal.
    module.setCameraIntrinsics(k, zel::Size2f(640, 400));
    module.setCameraIntrinsics(k, std::make_tuple(640, 400));
    module.setDistortionCoefficients({0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    base.setDistortionCoefficients(CBA, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    module.setCameraType(zel::CameraModel::FISHEYE);
    base.setCameraType(CBA, zel::CameraModel::FISHEYE);
    module.setLensPosition(99);
    base.setLensPosition(CBA, 99);
    EXPECT_EQ(normalized(module), normalized(base));

    // Called without an argument, getFov has to match the base's answer for true, which pins its
    // default.
    EXPECT_EQ(module.getFov(), base.getFov(CBA, true));
    EXPECT_EQ(module.getFov(false), base.getFov(CBA, false));
    EXPECT_EQ(module.getSourceWidth(), 640);
    EXPECT_EQ(module.getSourceHeight(), 400);
    EXPECT_EQ(module.getDistortionCoefficients(), base.getDistortionCoefficients(CBA));
    EXPECT_EQ(module.getDistortionModel(), zel::CameraModel::FISHEYE);
    EXPECT_EQ(module.getLensPosition(), 99);
    EXPECT_EQ(module.getDefaultIntrinsics(), base.getDefaultIntrinsics(CBA));
    EXPECT_EQ(module.getCameraIntrinsics(320, 200), base.getCameraIntrinsics(CBA, 320, 200));
    EXPECT_EQ(module.getCameraIntrinsics(zel::Size2f(320, 200)), base.getCameraIntrinsics(CBA, 320, 200));
    EXPECT_EQ(module.getCameraIntrinsics(std::make_tuple(320, 200)), base.getCameraIntrinsics(CBA, 320, 200));
    // A setter that filed its value under another socket would have added a second entry.
    EXPECT_EQ(module.getEepromData().cameraData.size(), 1u) << "the setters stay on CBA";

    // On a handler without a camera the base's errors for a missing camera come through.
    const CBACalibrationHandler empty;
    // The two expected texts differ in their last word, cameraID here and cameraId below, and both
    // are matched exactly.
    EXPECT_EQ(errorOf([&] { empty.getFov(); }), "There is no Camera data available corresponding to the requested cameraID");
    EXPECT_EQ(errorOf([&] { empty.getSourceWidth(); }), "There is no Camera data available corresponding to the requested cameraId");
}
