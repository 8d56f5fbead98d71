// The time-of-flight block's pictures on the emulated device carry their socket's geometry, as camera
// frames do. Oracle: the calibration the device reports (its intrinsics at the picture's size, its
// extrinsics to the calibration's origin) and the device's own id, for a sensor on the origin socket
// and one on a socket two extrinsics away from it; and the pose from the ToF picture to a stereo
// camera's frame equals the calibration's pose between the two sockets.
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ToFBase.hpp"

namespace zel {
namespace {

// A sensor of one mode of its full size, at up to 30 fps.
nlohmann::json sensor(CameraBoardSocket socket, const char* name, CameraSensorType type, int width, int height) {
    return zel::test::describeCamera({socket, name, type, width, height, 30.0f});
}

template <typename Expected, typename Got>
void expectMatrixNear(const Expected& expected, const Got& got, double tolerance, const char* what) {
    for(std::size_t r = 0; r < 3; ++r) {
        for(std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(got[r][c], expected.at(r).at(c), tolerance) << what << " (" << r << ", " << c << ")";
    }
}

TEST(DeviceToFFrames, CarryTheGeometryOfTheirSocket) {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    struct Case {
        const char* why;
        CameraBoardSocket tof;
        CameraBoardSocket stereo;
    };
    // The built-in calibration chains CAM_B to CAM_C to CAM_A, the origin.
    const Case cases[] = {
        {"a sensor on the origin socket: identity pose", CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_C},
        {"a sensor two extrinsics away from the origin", CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::EmulatorOptions options;
        const CameraBoardSocket mono = c.tof == CameraBoardSocket::CAM_A ? CameraBoardSocket::CAM_B : CameraBoardSocket::CAM_A;
        options.description = {{"platform", "QEL4"},
                               {"cameras",
                                {sensor(c.tof, "tof", CameraSensorType::TOF, 640, 480), sensor(c.stereo, "right", CameraSensorType::MONO, 1280, 800),
                                 sensor(mono, "other", CameraSensorType::MONO, 1280, 800)}}};
        test::Emulator emulator(options);
        auto device = std::make_shared<Device>(emulator.deviceInfo());
        const auto calibration = device->readCalibration();
        const std::string deviceId = device->getDeviceId();
        ASSERT_FALSE(deviceId.empty());

        Pipeline pipeline(device);
        auto tof = pipeline.create<node::ToFBase>();
        tof->build(c.tof, ToFConfig::Profile::PROFILE_0, 10.0f);
        auto camera = pipeline.create<node::Camera>()->build(c.stereo);
        auto cameraFrames = camera->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
        std::vector<std::pair<std::string, std::shared_ptr<MessageQueue>>> outputs;
        for(auto* output : {&tof->depth, &tof->amplitude, &tof->intensity, &tof->confidence, &tof->phase}) {
            outputs.emplace_back(output->getName(), output->createOutputQueue(4, false));
        }
        pipeline.start();
        bool timedOut = false;
        const auto cameraFrame = cameraFrames->get<ImgFrame>(test::patience(), timedOut);
        ASSERT_TRUE(cameraFrame) << "no camera frame\n" << emulator.log();

        CameraBoardSocket origin = CameraBoardSocket::AUTO;
        const auto toOrigin = calibration.getExtrinsicsToOrigin(c.tof, false, origin);
        const auto intrinsics = calibration.getCameraIntrinsics(c.tof, 640, 480);
        for(const auto& [name, queue] : outputs) {
            SCOPED_TRACE(name);
            const auto frame = queue->get<ImgFrame>(test::patience(), timedOut);
            ASSERT_TRUE(frame) << "no frame\n" << emulator.log();
            EXPECT_EQ(frame->getType(), ImgFrame::Type::RAW16);
            const auto& t = frame->transformation;
            EXPECT_TRUE(t.isValid());
            EXPECT_EQ(t.getSize(), std::make_pair(std::size_t{640}, std::size_t{480}));
            const auto k = t.getIntrinsicMatrix();
            for(int i = 0; i < 9; ++i) EXPECT_NEAR(k[i / 3][i % 3], intrinsics[i / 3][i % 3], 1e-3) << "intrinsic element " << i;
            const auto& extrinsics = t.getExtrinsics();
            EXPECT_EQ(extrinsics.toDeviceId, deviceId);
            EXPECT_EQ(extrinsics.toCameraSocket, origin);
            expectMatrixNear(toOrigin, extrinsics.getTransformationMatrix(), 1e-5, "pose to the origin");
            // The pose to the stereo camera, through both frames' extrinsics.
            const auto toCamera = t.getExtrinsicsTransformationMatrixTo(cameraFrame->transformation, false, LengthUnit::CENTIMETER);
            expectMatrixNear(calibration.getCameraExtrinsics(c.tof, c.stereo, false, LengthUnit::CENTIMETER), toCamera, 1e-4, "pose to the camera");
        }
        pipeline.stop();
    }
}

}  // namespace
}  // namespace zel
