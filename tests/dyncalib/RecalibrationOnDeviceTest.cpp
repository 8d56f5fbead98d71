// Recalibration end to end on the emulated device with our engine: the device renders its stereo
// pair from a true geometry in which the right camera is turned by a few tenths of a degree, while
// its calibration says both cameras look straight ahead. After loading image groups and one
// search, the found rotation lies within 0.05 degrees of the truth. Independent oracle: rectified
// vertical offsets of features matched by the test itself (OpenCV ORB), measured through
// cv::stereoRectify and cv::undistortPoints under the reported, the found and the true calibration.
// The same recalibration runs with the calibration nodes placed on the emulated device, on each of
// its platforms, checked against the true turn the emulator's description gives its camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include "dyncalib/StereoScene.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"

namespace {

using zel::CameraBoardSocket;
using Matrix = std::vector<std::vector<float>>;

zel::CameraInfo lens(int width, int height, float focal, CameraBoardSocket to, float xCm) {
    zel::CameraInfo info;
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.intrinsicMatrix = {{focal, 0, width / 2.0f}, {0, focal, height / 2.0f}, {0, 0, 1}};
    info.distortionCoeff = std::vector<float>(14, 0.0f);
    info.cameraType = zel::CameraModel::PERSPECTIVE;
    info.specHfovDeg = 80.0f;
    if(to != CameraBoardSocket::AUTO) {
        info.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(xCm, 0, 0), to, zel::LengthUnit::CENTIMETER);
        info.extrinsics.specTranslation = zel::Point3f(xCm, 0, 0);
    }
    return info;
}

// Pinhole lenses, straight-ahead cameras: what the device reports.
zel::EepromData straightCalibration() {
    zel::EepromData record;
    record.productName = "ZEL-S2";
    record.boardName = "ZB2000";
    record.hardwareConf = "F1-FV00-BC000";
    record.cameraData[CameraBoardSocket::CAM_A] = lens(1920, 1080, 1402.5f, CameraBoardSocket::AUTO, 0);
    record.cameraData[CameraBoardSocket::CAM_B] = lens(1280, 800, 762.9f, CameraBoardSocket::CAM_C, -7.5f);
    record.cameraData[CameraBoardSocket::CAM_C] = lens(1280, 800, 762.9f, CameraBoardSocket::CAM_A, 3.75f);
    record.stereoRectificationData.leftCameraSocket = CameraBoardSocket::CAM_B;
    record.stereoRectificationData.rightCameraSocket = CameraBoardSocket::CAM_C;
    record.stereoEnableDistortionCorrection = true;
    return record;
}

cv::Matx33d rotationOf(const Matrix& transform) {
    cv::Matx33d r;
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) r(i, j) = transform[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    }
    return r;
}

// Median |dy| after rectifying the matched points with the pair geometry (R, T: left to right).
double medianRectifiedDy(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right, const cv::Matx33d& k, const cv::Matx33d& r, const cv::Vec3d& t) {
    const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
    cv::Mat r1, r2, p1, p2, q;
    cv::stereoRectify(k, noDistortion, k, noDistortion, cv::Size(1280, 800), cv::Mat(r), cv::Mat(t), r1, r2, p1, p2, q, 0);
    std::vector<cv::Point2f> l, rr;
    cv::undistortPoints(left, l, k, noDistortion, r1, p1);
    cv::undistortPoints(right, rr, k, noDistortion, r2, p2);
    std::vector<double> dy;
    for(std::size_t i = 0; i < l.size(); ++i) dy.push_back(std::abs(l[i].y - rr[i].y));
    std::nth_element(dy.begin(), dy.begin() + static_cast<std::ptrdiff_t>(dy.size() / 2), dy.end());
    return dy[dy.size() / 2];
}


bool sameCalibration(const zel::CalibrationHandler& a, const zel::CalibrationHandler& b) {
    return a.eepromToJson() == b.eepromToJson();
}

// Degrees between the found left-to-right rotation and the true one.
double degreesFromTruth(const zel::CalibrationHandler& calibration, const cv::Matx33d& truth) {
    const auto found = calibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C, false, zel::LengthUnit::METER);
    cv::Vec3d difference;
    cv::Rodrigues(rotationOf(found) * truth.t(), difference);
    return cv::norm(difference) * 180.0 / CV_PI;
}

// The texts the device's nodes logged, as the host receives them.
class DeviceLog {
   public:
    explicit DeviceLog(zel::Device& device) {
        device.addLogCallback([this](zel::LogMessage m) {
            const std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(m.text);
        });
    }
    bool has(const std::string& text) {
        return zel::test::waitUntil([&] {
            const std::lock_guard<std::mutex> lock(mutex_);
            return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
        });
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

void quietDefaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(5000).c_str(), 0);
}

zel::test::EmulatorOptions turnedDevice(const char* platform, const std::array<double, 3>& axis, double degrees) {
    const auto record = straightCalibration();
    zel::test::EmulatorOptions options;
    options.description = {{"platform", platform},
                           {"calibration", {{"running", record}, {"user", record}, {"factory", record}}},
                           {"cameraRotation", {{"2", {{"axis", axis}, {"degrees", degrees}}}}}};
    return options;
}


// An AutoCalibration of the pair on `device`, placed as asked, with the short cycle these tests
// run: two iterations of two validation images, searches of at most four images, no flash.
std::shared_ptr<zel::node::AutoCalibration> shortCycle(zel::Pipeline& pipeline,
                                                       const std::shared_ptr<zel::Device>& device,
                                                       const std::shared_ptr<zel::node::Camera>& left,
                                                       const std::shared_ptr<zel::node::Camera>& right,
                                                       bool onHost) {
    auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
    node->setRunOnHost(onHost);
    auto& config = *node->initialConfig;
    config.maxIterations = 2;
    config.validationSetSize = 2;
    config.maxImagesPerRecalibration = 4;
    config.flashCalibration = false;
    return node;
}

struct Turn {
    const char* name;
    std::array<double, 3> axis;
    double degrees;
};

class RecalibrationOnDevice : public ::testing::TestWithParam<Turn> {};

TEST_P(RecalibrationOnDevice, FoundRotationMatchesTheTruth) {
    const auto& turn = GetParam();
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(5000).c_str(), 0);
    const auto record = straightCalibration();
    zel::test::EmulatorOptions options;
    options.description = {{"calibration", {{"running", record}, {"user", record}, {"factory", record}}},
                           {"cameraRotation", {{"2", {{"axis", turn.axis}, {"degrees", turn.degrees}}}}}};
    zel::test::Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto* leftOut = left->requestOutput({1280, 800}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 5.0f);
    auto* rightOut = right->requestOutput({1280, 800}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 5.0f);
    auto node = pipeline.create<zel::node::DynamicCalibration>();
    leftOut->link(node->left);
    rightOut->link(node->right);
    auto leftFrames = leftOut->createOutputQueue(4, false);
    auto rightFrames = rightOut->createOutputQueue(4, false);
    auto control = node->inputControl.createInputQueue();
    auto coverage = node->coverageOutput.createOutputQueue(4, false);
    auto results = node->calibrationOutput.createOutputQueue(4, false);
    pipeline.start();

    for(int load = 0; load < 8; ++load) {
        control->send(std::make_shared<zel::DynamicCalibrationControl>(zel::DynamicCalibrationControl::LoadImageCommand{}));
        ASSERT_TRUE(zel::test::nextMessage<zel::CoverageData>(*coverage, zel::test::patience() * 3)) << "load " << load << "\n" << emulator.log();
    }
    control->send(std::make_shared<zel::DynamicCalibrationControl>(zel::DynamicCalibrationControl::CalibrateCommand{false, true}));
    const auto result = zel::test::nextMessage<zel::DynamicCalibrationResult>(*results, zel::test::patience() * 3);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->calibrationData) << result->info;

    const cv::Matx33d truth = zel::test::rotationAbout(turn.degrees, {turn.axis[0], turn.axis[1], turn.axis[2]});
    const auto found = result->calibrationData->newCalibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C, false, zel::LengthUnit::METER);
    cv::Vec3d difference;
    cv::Rodrigues(rotationOf(found) * truth.t(), difference);
    EXPECT_LT(cv::norm(difference) * 180.0 / CV_PI, 0.05) << turn.name;

    // The oracle's own matches on one pair of frames with the same sequence number.
    std::shared_ptr<zel::ImgFrame> l, r;
    ASSERT_TRUE(zel::test::waitUntil([&] {
        if(!l) l = leftFrames->tryGet<zel::ImgFrame>();
        if(!r) r = rightFrames->tryGet<zel::ImgFrame>();
        if(l && r && l->getSequenceNum() != r->getSequenceNum()) {
            if(l->getSequenceNum() < r->getSequenceNum()) l.reset(); else r.reset();
        }
        return l && r;
    }));
    auto orb = cv::ORB::create(3000);
    std::vector<cv::KeyPoint> kl, kr;
    cv::Mat dl, dr;
    orb->detectAndCompute(l->getCvFrame(), cv::noArray(), kl, dl);
    orb->detectAndCompute(r->getCvFrame(), cv::noArray(), kr, dr);
    std::vector<cv::DMatch> matches;
    cv::BFMatcher(cv::NORM_HAMMING, true).match(dl, dr, matches);
    std::vector<cv::Point2f> pl, pr;
    for(const auto& m : matches) {
        if(m.distance > 40) continue;
        pl.push_back(kl[static_cast<std::size_t>(m.queryIdx)].pt);
        pr.push_back(kr[static_cast<std::size_t>(m.trainIdx)].pt);
    }
    ASSERT_GT(pl.size(), 100u);
    const cv::Matx33d k(762.9, 0, 640, 0, 762.9, 400, 0, 0, 1);
    const cv::Vec3d t(-0.075, 0, 0);
    const double reported = medianRectifiedDy(pl, pr, k, cv::Matx33d::eye(), t);
    const double recalibrated = medianRectifiedDy(pl, pr, k, rotationOf(found), cv::Vec3d(found[0][3], found[1][3], found[2][3]));
    const double ideal = medianRectifiedDy(pl, pr, k, truth, t);
    EXPECT_LT(recalibrated, ideal + 0.25) << turn.name << ": reported " << reported << ", truth " << ideal;
    // Turns that move points vertically show in the reported calibration's offsets.
    if(turn.axis[0] != 0.0 || turn.axis[2] != 0.0) {
        EXPECT_GT(reported, recalibrated + 0.5) << turn.name;
    }
    pipeline.stop();
}

// The same turned camera under AutoCalibration with its default thresholds (0.85 for the data, 0.9
// for the calibration): the first iteration's validation finds the reported calibration wanting and
// searches, the second validates the found calibration and applies it. The applied calibration lies
// within 0.05 degrees of the truth and reached the device.
TEST(RecalibrationOnDevice, AutoCalibrationAppliesTheFoundRotation) {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(5000).c_str(), 0);
    const auto record = straightCalibration();
    const Turn turn{"0.4 degrees about x", {1, 0, 0}, 0.4};
    zel::test::EmulatorOptions options;
    options.description = {{"calibration", {{"running", record}, {"user", record}, {"factory", record}}},
                           {"cameraRotation", {{"2", {{"axis", turn.axis}, {"degrees", turn.degrees}}}}}};
    zel::test::Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
    auto& config = *node->initialConfig;
    config.maxIterations = 2;
    config.validationSetSize = 2;
    config.maxImagesPerRecalibration = 4;
    config.flashCalibration = false;
    auto results = node->output.createOutputQueue(4, false);
    emulator.control().clearCalls();
    pipeline.start();

    const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 5);
    ASSERT_TRUE(result) << emulator.log();
    ASSERT_TRUE(result->passed) << "data " << result->dataConfidence << ", calibration " << result->calibrationConfidence;
    EXPECT_GT(result->calibrationConfidence, 0.9);
    EXPECT_GT(result->dataConfidence, 0.85);
    const cv::Matx33d truth = zel::test::rotationAbout(turn.degrees, {turn.axis[0], turn.axis[1], turn.axis[2]});
    const auto applied = result->calibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C, false, zel::LengthUnit::METER);
    cv::Vec3d difference;
    cv::Rodrigues(rotationOf(applied) * truth.t(), difference);
    EXPECT_LT(cv::norm(difference) * 180.0 / CV_PI, 0.05);
    EXPECT_TRUE(zel::test::waitUntil([&] {
        const auto calls = emulator.control().callNames();
        return std::find(calls.begin(), calls.end(), "setCalibration") != calls.end();
    }));
    pipeline.stop();
}


// AutoCalibration placed on the device of each platform, its DynamicCalibration with it: the cycle
// drives the calibration node by its commands on the device (remove data, load, metrics, start and
// stop a search, apply with flash), and the host sees what that node answers. The applied calibration
// and the figures the calibration node reports match the turn the device's description gives its
// right camera, and the device uses and stores exactly the calibration the result names.
class DeviceRecalibration : public ::testing::TestWithParam<const char*> {};

TEST_P(DeviceRecalibration, TheDeviceFindsTheTrueTurnAndAppliesIt) {
    quietDefaults();
    const Turn turn{"0.4 degrees about x", {1, 0, 0}, 0.4};
    zel::test::Emulator emulator(turnedDevice(GetParam(), turn.axis, turn.degrees));
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    const auto reportedCalibration = device->getCalibration();
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto frames = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 5.0f)->createOutputQueue(2, false);
    auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
    node->setRunOnHost(false);
    ASSERT_FALSE(node->dynamicCalibration->runOnHost()) << "the calibration node follows its owner";
    auto& config = *node->initialConfig;
    config.maxIterations = 2;
    config.validationSetSize = 2;
    config.maxImagesPerRecalibration = 4;
    config.flashCalibration = true;
    auto results = node->output.createOutputQueue(4, false);
    auto searches = node->dynamicCalibration->calibrationOutput.createOutputQueue(16, false);
    auto coverage = node->dynamicCalibration->coverageOutput.createOutputQueue(16, false);
    auto metrics = node->dynamicCalibration->metricsOutput.createOutputQueue(16, false);
    emulator.control().clearCalls();
    pipeline.start();

    const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 5);
    ASSERT_TRUE(result) << emulator.log();
    ASSERT_TRUE(result->passed) << result->failure << ": data " << result->dataConfidence << ", calibration " << result->calibrationConfidence;
    const cv::Matx33d truth = zel::test::rotationAbout(turn.degrees, {turn.axis[0], turn.axis[1], turn.axis[2]});
    EXPECT_LT(degreesFromTruth(result->calibration, truth), 0.05);
    EXPECT_GT(result->calibrationConfidence, 0.9);
    EXPECT_GT(result->dataConfidence, 0.85);
    // The device took it, and stored it, without a call from the host.
    EXPECT_TRUE(sameCalibration(device->getCalibration(), result->calibration));
    EXPECT_TRUE(sameCalibration(device->readCalibration2(), result->calibration));
    const auto calls = emulator.control().callNames();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setCalibration"), 0) << "the device's own node set it";

    // What the calibration node on the device answered: coverage per load, one search whose figures
    // are the turn, and the metrics of the two validations.
    EXPECT_TRUE(zel::test::nextMessage<zel::CoverageData>(*coverage));
    std::shared_ptr<zel::DynamicCalibrationResult> found;
    while(auto next = searches->tryGet<zel::DynamicCalibrationResult>()) {
        if(next->calibrationData) found = next;
    }
    ASSERT_TRUE(found) << "no search on the device found a calibration";
    const auto& data = *found->calibrationData;
    EXPECT_LT(degreesFromTruth(data.newCalibration, truth), 0.05);
    EXPECT_TRUE(sameCalibration(data.currentCalibration, reportedCalibration));
    const auto& change = data.quality.rotationChange;
    EXPECT_NEAR(std::sqrt(change[0] * change[0] + change[1] * change[1] + change[2] * change[2]), turn.degrees, 0.05);
    EXPECT_LT(data.quality.sampsonErrorNew, data.quality.sampsonErrorCurrent);
    std::vector<std::shared_ptr<zel::CalibrationMetrics>> validations;
    while(auto next = metrics->tryGet<zel::CalibrationMetrics>()) validations.push_back(next);
    ASSERT_EQ(validations.size(), 2u);
    EXPECT_LT(validations[0]->calibrationConfidence, 0.9) << "the reported calibration is found wanting";
    EXPECT_DOUBLE_EQ(validations[1]->calibrationConfidence, result->calibrationConfidence);

    // The application's pipeline runs on.
    frames->tryGetAll<zel::ImgFrame>();
    EXPECT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*frames)) << "the camera stream stopped";
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Platforms, DeviceRecalibration, ::testing::Values("QEL2", "QEL3", "QEL4"), [](const auto& info) { return std::string(info.param); });

// Continuous cycles on the device: each starts from the calibration the device uses, so the cycle
// after the one that applied the found calibration validates that calibration at once and keeps it.
TEST(DeviceRecalibrationCycles, ContinuousCyclesStartFromWhatTheDeviceTook) {
    quietDefaults();
    const Turn turn{"-0.5 degrees about y", {0, 1, 0}, -0.5};
    zel::test::Emulator emulator(turnedDevice("QEL4", turn.axis, turn.degrees));
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
    node->setRunOnHost(false);
    auto& config = *node->initialConfig;
    config.mode = zel::AutoCalibrationConfig::Mode::CONTINUOUS;
    config.sleepingTime = 0;
    config.maxIterations = 2;
    config.validationSetSize = 2;
    config.maxImagesPerRecalibration = 4;
    config.flashCalibration = false;
    auto results = node->output.createOutputQueue(4, false);
    pipeline.start();

    const cv::Matx33d truth = zel::test::rotationAbout(turn.degrees, {turn.axis[0], turn.axis[1], turn.axis[2]});
    const auto first = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 5);
    ASSERT_TRUE(first) << emulator.log();
    ASSERT_TRUE(first->passed);
    EXPECT_LT(degreesFromTruth(first->calibration, truth), 0.05);
    const auto second = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 5);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->passed);
    EXPECT_GT(second->calibrationConfidence, 0.9) << "validated, not searched again";
    EXPECT_TRUE(sameCalibration(second->calibration, first->calibration));
    EXPECT_TRUE(sameCalibration(device->getCalibration(), first->calibration));
    pipeline.stop();
}

// A device that refuses the calibration its own node sets: the cycle does not pass and says why in
// the device's log, the device keeps its calibration, and the application's pipeline runs on.
TEST(DeviceRecalibrationErrors, ARefusedCalibrationDoesNotPass) {
    quietDefaults();
    const Turn turn{"0.4 degrees about x", {1, 0, 0}, 0.4};
    zel::test::Emulator emulator(turnedDevice("QEL4", turn.axis, turn.degrees));
    emulator.control().refuse("setCalibration", "calibration rejected by the EEPROM check");
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    DeviceLog log(*device);
    const auto reportedCalibration = device->getCalibration();
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto frames = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 5.0f)->createOutputQueue(2, false);
    auto node = shortCycle(pipeline, device, left, right, false);
    auto results = node->output.createOutputQueue(4, false);
    pipeline.start();

    const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 5);
    ASSERT_TRUE(result) << emulator.log();
    EXPECT_FALSE(result->passed);
    // The reason stays on the device (the result's link form has no room for it); its log says it.
    EXPECT_TRUE(log.has("AutoCalibration: the cycle failed: the device did not take the calibration: calibration rejected by the EEPROM check"));
    EXPECT_TRUE(sameCalibration(device->getCalibration(), reportedCalibration));
    frames->tryGetAll<zel::ImgFrame>();
    EXPECT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*frames)) << "the camera stream stopped";
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

// Placements a user can ask for that cannot work, and a single camera: each fails with its reason.
TEST(DeviceRecalibrationErrors, ImpossiblePlacementsAreRefusedAtStart) {
    quietDefaults();
    struct Case {
        const char* why;
        std::function<void(zel::Pipeline&, const std::shared_ptr<zel::Device>&)> build;
        std::string reason;
    };
    const auto cameras = [](zel::Pipeline& pipeline) {
        return std::make_pair(pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B), pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C));
    };
    const Case cases[] = {
        {"commands from the host cannot reach a calibration node on the device",
         [&](zel::Pipeline& pipeline, const std::shared_ptr<zel::Device>&) {
             auto [left, right] = cameras(pipeline);
             auto node = pipeline.create<zel::node::DynamicCalibration>();
             node->setRunOnHost(false);
             left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8)->link(node->left);
             right->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8)->link(node->right);
             node->inputControl.createInputQueue();
         },
         "DynamicCalibration placed on the device takes its commands only from nodes on the same device"},
        {"an AutoCalibration on the device whose calibration node stays on the host",
         [&](zel::Pipeline& pipeline, const std::shared_ptr<zel::Device>& device) {
             auto [left, right] = cameras(pipeline);
             auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
             node->setRunOnHost(false);
             node->dynamicCalibration->setRunOnHost(true);
         },
         "AutoCalibration and its DynamicCalibration must run in the same place"},
        {"an AutoCalibration on the host whose calibration node is on the device",
         [&](zel::Pipeline& pipeline, const std::shared_ptr<zel::Device>& device) {
             auto [left, right] = cameras(pipeline);
             auto node = pipeline.create<zel::node::AutoCalibration>(device)->build(left, right);
             node->dynamicCalibration->setRunOnHost(false);
         },
         "AutoCalibration and its DynamicCalibration must run in the same place"},
    };
    zel::test::Emulator emulator(turnedDevice("QEL4", {1, 0, 0}, 0.0));
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
        zel::Pipeline pipeline(device);
        pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        c.build(pipeline, device);
        try {
            pipeline.start();
            ADD_FAILURE() << "the pipeline started";
            pipeline.stop();
        } catch(const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << e.what();
        }
    }
}

// A single camera cannot be recalibrated: the device says so with the node's own words, and the
// application's pipeline runs on.
TEST(DeviceRecalibrationErrors, OneCameraIsRefusedWithTheReason) {
    quietDefaults();
    zel::test::Emulator emulator(turnedDevice("QEL4", {1, 0, 0}, 0.0));
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    DeviceLog log(*device);
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto* leftOut = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 5.0f);
    auto node = pipeline.create<zel::node::DynamicCalibration>();
    node->setRunOnHost(false);
    leftOut->link(node->left);
    auto frames = leftOut->createOutputQueue(2, false);
    pipeline.start();
    EXPECT_TRUE(log.has("DynamicCalibration requires at least 2 connected image inputs.")) << emulator.log();
    EXPECT_TRUE(log.has("DynamicCalibration initialization failed with error code 4"));
    frames->tryGetAll<zel::ImgFrame>();
    EXPECT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*frames)) << "the camera stream stopped";
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

const Turn turns[] = {
    {"0.4 degrees about x", {1, 0, 0}, 0.4},
    {"-0.5 degrees about y", {0, 1, 0}, -0.5},
    {"0.3 degrees about z", {0, 0, 1}, 0.3},
};
INSTANTIATE_TEST_SUITE_P(Turns, RecalibrationOnDevice, ::testing::ValuesIn(turns));

}  // namespace

namespace {

// The application sets a calibration of its own on the device while an AutoCalibration cycle runs,
// on the host or on the device: the cycle, which judged and searched from the calibration it found
// at its start, applies nothing; the device keeps the application's calibration, and the cycle
// ends in a result that did not pass, saying why (on the host in the result, from the device in its
// log record). A device whose right camera is turned, so that the cycle finds a calibration to apply.
class CalibrationSetDuringACycle : public ::testing::TestWithParam<bool> {};

TEST_P(CalibrationSetDuringACycle, TheApplicationsCalibrationIsKept) {
    quietDefaults();
    const bool onHost = GetParam();
    zel::test::Emulator emulator(turnedDevice("QEL4", {1, 0, 0}, 0.4));
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    DeviceLog deviceLog(*device);
    zel::Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    auto left = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<zel::node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto node = shortCycle(pipeline, device, left, right, onHost);
    auto results = node->output.createOutputQueue(4, false);
    auto coverage = node->dynamicCalibration->coverageOutput.createOutputQueue(16, false);
    pipeline.start();

    // The cycle is at work once the calibration node loaded its first images.
    ASSERT_TRUE(zel::test::nextMessage<zel::CoverageData>(*coverage, zel::test::patience())) << emulator.log();
    auto own = straightCalibration();
    auto& rotation = own.cameraData[CameraBoardSocket::CAM_C].extrinsics.rotationMatrix;
    const cv::Matx33d turn = zel::test::rotationAbout(0.2, {0, 1, 0});
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) rotation[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = static_cast<float>(turn(i, j));
    }
    const zel::CalibrationHandler applications(own);
    device->setCalibration(applications);

    const auto result = zel::test::nextMessage<zel::AutoCalibrationResult>(*results, zel::test::patience() * 5);
    ASSERT_TRUE(result) << emulator.log();
    EXPECT_FALSE(result->passed);
    const std::string why = "the device's calibration was changed while the cycle ran; the new one is kept";
    if(onHost) {
        EXPECT_EQ(result->failure, why);
    } else {
        EXPECT_TRUE(deviceLog.has("AutoCalibration: the cycle failed: " + why)) << "the device did not say why";
    }
    EXPECT_TRUE(sameCalibration(device->getCalibration(), applications)) << "the cycle replaced the application's calibration";
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Placements, CalibrationSetDuringACycle, ::testing::Bool(), [](const auto& info) { return info.param ? "OnTheHost" : "OnTheDevice"; });

}  // namespace
