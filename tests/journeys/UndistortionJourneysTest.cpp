// Oracle: OpenCV's undistortion (initUndistortRectifyMap and remap, getOptimalNewCameraMatrix for an
// alpha scaling) with the intrinsics and distortion coefficients of the device's calibration read
// through the public API, and the scene rendered as an ideal pinhole through the frame's own
// intrinsics. A device whose lens bends its pictures as its calibration says: a camera output asked
// without undistortion states the calibration's lens and shows the bent picture, one asked with it
// (with or without an alpha scaling) shows the straight picture, and an ImageManip that undistorts
// (on the device and on the host) straightens the bent frames it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace zel {
namespace {

using Type = ImgFrame::Type;

// The emulated colour camera's sensor.
constexpr int SensorWidth = 1920, SensorHeight = 1080;
constexpr float Fps = 5.0f;

cv::Matx33d matrixOf(const std::array<std::array<float, 3>, 3>& k) {
    return cv::Matx33d(k[0][0], k[0][1], k[0][2], k[1][0], k[1][1], k[1][2], k[2][0], k[2][1], k[2][2]);
}

// The calibration's intrinsics at the sensor's size, carried through the centred crop of the
// output's aspect and the scale to the output's size (the frames' convention: a scale multiplies
// the principal point as it stands).
cv::Matx33d calibratedIntrinsics(const CalibrationHandler& calibration, int width, int height) {
    const auto sensor = calibration.getCameraIntrinsics(CameraBoardSocket::CAM_A, SensorWidth, SensorHeight);
    const double aspect = static_cast<double>(width) / height;
    const double cropWidth = aspect > static_cast<double>(SensorWidth) / SensorHeight ? SensorWidth : SensorHeight * aspect;
    const double cropHeight = cropWidth / aspect;
    const double x0 = (SensorWidth - cropWidth) / 2, y0 = (SensorHeight - cropHeight) / 2;
    const double s = width / cropWidth;
    return cv::Matx33d(sensor[0][0] * s, 0, (sensor[0][2] - x0) * s, 0, sensor[1][1] * s, (sensor[1][2] - y0) * s, 0, 0, 1);
}

// The scene at the frame's time through the frame's intrinsics, as an ideal pinhole sees it.
cv::Mat straightScene(const CalibrationHandler& calibration, const ImgFrame& frame, bool grey) {
    auto camera = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, SensorWidth, SensorHeight);
    const auto k = frame.transformation.getIntrinsicMatrix();
    camera.width = static_cast<int>(frame.getWidth());
    camera.height = static_cast<int>(frame.getHeight());
    camera.fx = k[0][0];
    camera.fy = k[1][1];
    camera.cx = k[0][2];
    camera.cy = k[1][2];
    cv::Mat bgr = emulator::Scene::render(camera, emulator::Scene::frameTime(frame.getSequenceNum(), Fps));
    if(grey) cv::cvtColor(bgr, bgr, cv::COLOR_BGR2GRAY);
    return bgr;
}

// OpenCV's undistortion of `bent` (intrinsics `k`, coefficients `d`) into the intrinsics `to`.
cv::Mat straightened(const cv::Mat& bent, const cv::Matx33d& k, const std::vector<float>& d, const cv::Matx33d& to) {
    cv::Mat mapX, mapY, out;
    cv::initUndistortRectifyMap(k, d, cv::noArray(), to, bent.size(), CV_32FC1, mapX, mapY);
    cv::remap(bent, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
}

// Mean absolute difference per channel over `region`, both smoothed over a few pixels first (the
// scene's fine texture, re-sampled once more on one side, agrees only once smoothed).
double difference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& region) {
    cv::Mat sa, sb, diff;
    cv::blur(a, sa, cv::Size(5, 5));
    cv::blur(b, sb, cv::Size(5, 5));
    cv::absdiff(sa(region), sb(region), diff);
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / diff.channels();
}

// The picture without a margin of `m` pixels all round, where remaps reach past the picture.
cv::Rect inner(const cv::Mat& picture, int m) {
    return {m, m, picture.cols - 2 * m, picture.rows - 2 * m};
}

bool allZero(const std::vector<float>& coefficients) {
    return std::all_of(coefficients.begin(), coefficients.end(), [](float c) { return c == 0.0f; });
}

class UndistortionJourneys : public ::testing::Test {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::EmulatorOptions options;
        options.description = {{"lensDistortion", true}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        calibration = device->readCalibration();
        coefficients = calibration.getDistortionCoefficients(CameraBoardSocket::CAM_A);
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    // The next frame of `queue` whose sequence number is `seq`, keeping the others it reads.
    std::shared_ptr<ImgFrame> frameNumber(MessageQueue& queue, std::map<std::int64_t, std::shared_ptr<ImgFrame>>& seen, std::int64_t seq, const std::string& what) {
        while(seen.find(seq) == seen.end()) {
            auto frame = test::expectMessage<ImgFrame>(queue, what + " " + std::to_string(seq));
            seen[frame->getSequenceNum()] = frame;
        }
        return seen.at(seq);
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    CalibrationHandler calibration;
    std::vector<float> coefficients;
};

// The lens of the calibration bends the picture visibly: a device whose lens the test would not see.
TEST_F(UndistortionJourneys, TheCalibrationHasARealLens) {
    ASSERT_FALSE(allZero(coefficients));
    EXPECT_EQ(calibration.getDistortionModel(CameraBoardSocket::CAM_A), CameraModel::PERSPECTIVE);
}

struct Request {
    const char* name;
    const char* why;
    int width, height;
    Type type;
    std::optional<float> alpha;
};

std::ostream& operator<<(std::ostream& out, const Request& r) {
    return out << r.why;
}

const Request Requests[] = {
    {"SameAspectBgr", "the sensor's aspect at a third of its size, BGR", 640, 360, Type::BGR888i, std::nullopt},
    {"CroppedGrey", "a 4:3 crop of the middle, grey", 480, 360, Type::GRAY8, std::nullopt},
    {"AlphaOneKeepsEverySourcePixel", "alpha scaling 1: every pixel the sensor saw, black beyond its view", 640, 360, Type::BGR888i, 1.0f},
    {"AlphaZeroNv12", "alpha scaling 0: only pixels the sensor saw, NV12", 640, 360, Type::NV12, 0.0f},
};

class UndistortedOutputs : public UndistortionJourneys, public ::testing::WithParamInterface<Request> {};

// One output asked without undistortion and one with it, from the same sensor frames.
TEST_P(UndistortedOutputs, BentAndStraightOutputsAgreeWithOpenCvAndTheScene) {
    const Request& r = GetParam();
    const bool grey = r.type == Type::GRAY8;
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    const std::pair<std::uint32_t, std::uint32_t> size{static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)};
    auto bentFrames = camera->requestOutput(size, r.type, ImgResizeMode::CROP, Fps, false)->createOutputQueue(8, false);
    auto straightFrames = camera->requestOutput(size, r.type, ImgResizeMode::CROP, Fps, true, r.alpha)->createOutputQueue(8, false);
    pipeline.start();

    const cv::Matx33d k = calibratedIntrinsics(calibration, r.width, r.height);
    cv::Matx33d target = k;
    if(r.alpha) target = cv::getOptimalNewCameraMatrix(k, coefficients, cv::Size(r.width, r.height), *r.alpha);

    std::map<std::int64_t, std::shared_ptr<ImgFrame>> bentSeen;
    for(int i = 0; i < 2; ++i) {
        auto straight = test::expectMessage<ImgFrame>(*straightFrames, "undistorted frame");
        auto bent = frameNumber(*bentFrames, bentSeen, straight->getSequenceNum(), "distorted frame");
        SCOPED_TRACE("frame " + std::to_string(straight->getSequenceNum()));
        ASSERT_EQ(straight->getWidth(), static_cast<unsigned>(r.width));
        ASSERT_EQ(straight->getHeight(), static_cast<unsigned>(r.height));
        ASSERT_EQ(straight->getType(), r.type);

        // The bent output states the calibration's lens at its own intrinsics; the straight one
        // states none, at the intrinsics the alpha scaling gives.
        EXPECT_EQ(bent->transformation.getDistortionModel(), CameraModel::PERSPECTIVE);
        EXPECT_EQ(bent->transformation.getDistortionCoefficients(), coefficients);
        EXPECT_TRUE(allZero(straight->transformation.getDistortionCoefficients()));
        const cv::Matx33d bentK = matrixOf(bent->transformation.getIntrinsicMatrix());
        const cv::Matx33d straightK = matrixOf(straight->transformation.getIntrinsicMatrix());
        for(int e = 0; e < 9; ++e) {
            EXPECT_NEAR(bentK.val[e], k.val[e], 0.02) << "distorted intrinsics, element " << e;
            EXPECT_NEAR(straightK.val[e], target.val[e], 0.02) << "undistorted intrinsics, element " << e;
        }

        const cv::Mat bentPicture = bent->getCvFrame();
        const cv::Mat straightPicture = straight->getCvFrame();
        const cv::Mat scene = straightScene(calibration, *straight, grey);
        const cv::Rect middle = inner(straightPicture, 8);
        // The lens is there to see: the bent picture is not the straight scene.
        EXPECT_GT(difference(bentPicture, straightScene(calibration, *bent, grey), middle), 8.0) << "the distorted output shows no distortion";
        // OpenCV's undistortion of the bent output, with the calibration, is the straight one.
        EXPECT_LE(difference(straightPicture, straightened(bentPicture, k, coefficients, target), middle), r.type == Type::NV12 ? 3.0 : 2.0);
        // And the straight output is the scene through its own intrinsics, where the sensor saw it.
        if(!r.alpha || *r.alpha == 0.0f) {
            EXPECT_LE(difference(straightPicture, scene, middle), r.type == Type::NV12 ? 5.0 : 4.0);
        }
        // With every source pixel kept, the picture reaches past what the sensor saw (where
        // OpenCV's undistortion of a white picture finds no source), and that is black.
        if(r.alpha && *r.alpha == 1.0f) {
            const cv::Mat white(r.height, r.width, CV_8UC1, cv::Scalar(255));
            cv::Mat seen, unseen;
            cv::threshold(straightened(white, k, coefficients, target), seen, 0, 255, cv::THRESH_BINARY);
            // Away from the outline, where one pixel of rounding decides.
            cv::dilate(seen, seen, cv::Mat(), cv::Point(-1, -1), 2);
            cv::bitwise_not(seen, unseen);
            ASSERT_GT(cv::countNonZero(unseen), 0) << "the sensor's whole view fits the picture: nothing to check";
            cv::Mat level;
            cv::cvtColor(straightPicture, level, cv::COLOR_BGR2GRAY);
            double brightest = 0;
            cv::minMaxLoc(level, nullptr, &brightest, nullptr, nullptr, unseen);
            EXPECT_LE(brightest, 2.0) << "a pixel outside the sensor's view is not black";
        }
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Requests, UndistortedOutputs, ::testing::ValuesIn(Requests), [](const ::testing::TestParamInfo<Request>& info) {
    return std::string(info.param.name);
});

struct ManipCase {
    const char* name;
    const char* why;
    bool onHost;
    Type type;
};

std::ostream& operator<<(std::ostream& out, const ManipCase& c) {
    return out << c.why;
}

const ManipCase ManipCases[] = {
    {"DeviceBgr", "on the device, interleaved BGR frames", false, Type::BGR888i},
    {"HostNv12", "on the host, NV12 frames (chroma through the half-size tables)", true, Type::NV12},
    {"DeviceNv12", "on the device, NV12 frames", false, Type::NV12},
};

class UndistortingManip : public UndistortionJourneys, public ::testing::WithParamInterface<ManipCase> {};

// An ImageManip asked to undistort, fed the bent output, gives what OpenCV makes of the same frame.
TEST_P(UndistortingManip, StraightensTheBentFramesLikeOpenCv) {
    const ManipCase& c = GetParam();
    constexpr int Width = 640, Height = 360;
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto bentOutput = camera->requestOutput({Width, Height}, c.type, ImgResizeMode::CROP, Fps, false);
    auto manip = pipeline.create<node::ImageManip>();
    manip->setRunOnHost(c.onHost);
    manip->initialConfig->setUndistort(true);
    bentOutput->link(manip->inputImage);
    auto bentFrames = bentOutput->createOutputQueue(8, false);
    auto straightFrames = manip->out.createOutputQueue(8, false);
    pipeline.start();

    const cv::Matx33d k = calibratedIntrinsics(calibration, Width, Height);
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> bentSeen;
    for(int i = 0; i < 2; ++i) {
        auto straight = test::expectMessage<ImgFrame>(*straightFrames, "undistorted frame");
        auto bent = frameNumber(*bentFrames, bentSeen, straight->getSequenceNum(), "distorted frame");
        SCOPED_TRACE("frame " + std::to_string(straight->getSequenceNum()));
        ASSERT_EQ(straight->getWidth(), static_cast<unsigned>(Width));
        ASSERT_EQ(straight->getHeight(), static_cast<unsigned>(Height));
        ASSERT_EQ(straight->getType(), c.type);
        EXPECT_TRUE(allZero(straight->transformation.getDistortionCoefficients())) << "an undistorted frame states a lens";
        const cv::Mat straightPicture = straight->getCvFrame();
        const cv::Rect middle = inner(straightPicture, 8);
        EXPECT_LE(difference(straightPicture, straightened(bent->getCvFrame(), k, coefficients, k), middle), c.type == Type::NV12 ? 3.0 : 1.5);
        EXPECT_LE(difference(straightPicture, straightScene(calibration, *straight, false), middle), 6.0);
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Places, UndistortingManip, ::testing::ValuesIn(ManipCases), [](const ::testing::TestParamInfo<ManipCase>& info) {
    return std::string(info.param.name);
});

}  // namespace
}  // namespace zel
