// The stereo pair search over a real calibration handler.
#include <gtest/gtest.h>

#include "calibration/CalibrationFixtures.hpp"
#include "device/StereoPairCalculator.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"

using namespace caltest;

namespace {

zel::CameraFeatures feature(CameraBoardSocket socket, zel::CameraSensorType type, std::string sensor) {
    zel::CameraFeatures f;
    f.socket = socket;
    f.supportedTypes = {type};
    f.sensorName = std::move(sensor);
    return f;
}

}  // namespace

TEST(CalibrationStereoPairs, FoundFromHandler) {
    // Left mono CAM_B -> right mono CAM_C -> colour CAM_A, plus a vertical mono pair D above E.
    zel::EepromData data;
    data.cameraData[A] = camera();
    data.cameraData[C] = camera(A, identity3(), {3.75f, 0, 0});
    // The 0.1 sideways offset makes the full distance about 7.5007, still within the 1e-2 allowed
    // for the 7.5 baseline below.
    data.cameraData[B] = camera(C, rotation(1.0, 0, 1, 0), {-7.5f, 0.1f, 0});
    data.cameraData[E] = camera(A, identity3(), {0, 5, 0});
    // The extra 0.5 in z makes the full distance about 4.03, so the 1e-4 tolerance on 4.0 passes
    // only if the baseline is the y component alone.
    data.cameraData[D] = camera(E, identity3(), {0, -4, 0.5f});
    const zel::CalibrationHandler handler(data);
    const std::vector<zel::CameraFeatures> features{
        feature(A, zel::CameraSensorType::COLOR, "IMX"),
        feature(B, zel::CameraSensorType::MONO, "OV"),
        feature(C, zel::CameraSensorType::MONO, "OV"),
        feature(D, zel::CameraSensorType::MONO, "AR"),
        feature(E, zel::CameraSensorType::MONO, "AR"),
    };
    const auto pairs = zel::detail::StereoPairCalculator::find(handler, features);
    // Stops the test here on a wrong count, since the checks below index both entries. They also
    // fix the order: the horizontal pair comes before the vertical one.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].left, B);
    EXPECT_EQ(pairs[0].right, C);
    EXPECT_NEAR(pairs[0].baseline, 7.5f, 1e-2f);
    EXPECT_FALSE(pairs[0].isVertical);
    EXPECT_EQ(pairs[1].left, D);
    EXPECT_EQ(pairs[1].right, E);
    EXPECT_NEAR(pairs[1].baseline, 4.0f, 1e-4f);
    EXPECT_TRUE(pairs[1].isVertical);

    // Without calibration of CAM_C the horizontal pair is gone.
    auto withoutC = data;
    withoutC.cameraData.erase(C);
    // B was linked to C, so it is relinked to A; otherwise its extrinsics would name an erased
    // camera. The features still list C, so only the calibration differs from the first search.
    withoutC.cameraData[B].extrinsics.toCameraSocket = A;
    const auto fewer = zel::detail::StereoPairCalculator::find(zel::CalibrationHandler(withoutC), features);
    ASSERT_EQ(fewer.size(), 1u);
    EXPECT_EQ(fewer[0].left, D);
}
