// The ToF and stereo fusion as a user builds it from the public headers on the device generation that
// has both (QEL4): the fusion group on the user's stereo pair, a StereoDepth beside it on the same
// cameras, the group's ToF depth and amplitude into a ToFDepthConfidenceFilter on the host and its
// twin on the device, and the fused depth into a PointCloud on either side. Oracles: the scene's
// geometry (emulator/scene/Scene.hpp) seen through the device's own calibration, rectified with
// cv::stereoRectify at the fusion's 1024 x 640 and free scaling 0 (not through what the frames
// state); the confidence filter's formula written in numpy float32, step by step; the pinhole
// back-projection of the fused depth for the clouds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "filters/DepthConfidenceReference.hpp"
#include "journeys/DepthResults.hpp"
#include "scene/Scene.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/SceneView.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/ToFStereoFusion.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/ToF.hpp"
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"

namespace zel {
namespace {

constexpr float Fps = 5.0f;
constexpr int FusedWidth = 1024;
constexpr int FusedHeight = 640;

// A QEL4 device with a ToF sensor on CAM_A beside the stereo pair on CAM_B and CAM_C, and the
// models the fusion needs.
nlohmann::json fusionDevice() {
    return {{"platform", "QEL4"},
            {"neuralDepth", true},
            {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
            {"cameras",
             {test::describeCamera(CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 1344, 7244),
              test::describeCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, 1280, 800),
              test::describeCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, 1280, 800)}}};
}

cv::Matx33d matrixOf(const std::vector<std::vector<float>>& m) {
    cv::Matx33d out;
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) out(i, j) = m.at(i).at(j);
    }
    return out;
}

// The rectified left view of the calibrated pair at the fusion's size, as the device's calibration
// gives it: the left camera where the calibration puts it, turned by the rectification, seeing
// through the new intrinsics of cv::stereoRectify (the emulated cameras are ideal pinholes, so
// without distortion).
emulator::PinholeCamera rectifiedLeftOf(const CalibrationHandler& calibration) {
    const cv::Matx33d k1 = matrixOf(calibration.getCameraIntrinsics(CameraBoardSocket::CAM_B, FusedWidth, FusedHeight));
    const cv::Matx33d k2 = matrixOf(calibration.getCameraIntrinsics(CameraBoardSocket::CAM_C, FusedWidth, FusedHeight));
    const auto leftToRight = calibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C);
    cv::Matx33d r;
    cv::Vec3d t;
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) r(i, j) = leftToRight.at(i).at(j);
        t[i] = leftToRight.at(i).at(3);
    }
    cv::Mat r1, r2, p1, p2, q;
    cv::stereoRectify(cv::Mat(k1), cv::noArray(), cv::Mat(k2), cv::noArray(), cv::Size(FusedWidth, FusedHeight), cv::Mat(r), cv::Mat(t), r1, r2, p1, p2, q,
                      cv::CALIB_ZERO_DISPARITY, 0.0, cv::Size(FusedWidth, FusedHeight));
    auto camera = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_B, FusedWidth, FusedHeight);
    camera.fx = p1.at<double>(0, 0);
    camera.fy = p1.at<double>(1, 1);
    camera.cx = p1.at<double>(0, 2);
    camera.cy = p1.at<double>(1, 2);
    // A ray of the rectified view in the left camera's frame is R1ᵀ times it.
    camera.rotation = camera.rotation * cv::Matx33d(r1).t();
    return camera;
}

// Per plane of the card scene (the card 1 m, the wall 3 m away), the share of the pixels seeing it
// whose depth lies within 1 % of the scene's, pixels without depth counted as misses.
struct PlaneShares {
    double card = 0.0;
    double wall = 0.0;
};

PlaneShares withinOnePercent(ImgFrame& depth, const emulator::PinholeCamera& camera) {
    const double t = emulator::Scene::frameTime(depth.getSequenceNum(), depth.cam.fps > 0.0f ? depth.cam.fps : Fps);
    const cv::Mat values = depth.getCvFrame();
    double seen[2] = {0, 0}, within[2] = {0, 0};
    for(int v = 0; v < values.rows; v += 2) {
        for(int u = 0; u < values.cols; u += 2) {
            const double truth = emulator::Scene::depthAt(camera, t, u, v) * 1000.0;
            const int plane = truth < 2000.0 ? 0 : 1;
            ++seen[plane];
            const double z = values.at<std::uint16_t>(v, u);
            if(z > 0 && std::abs(z - truth) <= 0.01 * truth) ++within[plane];
        }
    }
    return {seen[0] > 0 ? within[0] / seen[0] : 0.0, seen[1] > 0 ? within[1] / seen[1] : 0.0};
}

std::vector<std::uint16_t> pixels16(ImgFrame& frame) {
    const cv::Mat m = frame.getCvFrame();
    std::vector<std::uint16_t> out;
    out.reserve(m.total());
    for(int v = 0; v < m.rows; ++v) {
        for(int u = 0; u < m.cols; ++u) out.push_back(m.type() == CV_8UC1 ? m.at<std::uint8_t>(v, u) : m.at<std::uint16_t>(v, u));
    }
    return out;
}

class FusionJourneys : public test::OnEmulatedDevices {};

// The whole fusion pipeline at once. The fused depth is seen from the rectified left view the
// calibration gives (its frames say so too), and puts the card and the wall at their distances
// there; the StereoDepth beside it on the same pictures is coarser. The group's ToF depth and
// amplitude go through the confidence filter on both sides, whose outputs equal numpy's of the very
// pair they were made of, also after a threshold sent while the pipeline runs; and a PointCloud of
// the fused depth on either side holds its back-projection.
TEST_F(FusionJourneys, ToFAndStereoFusedAgainstTheSceneThroughTheCalibration) {
    use("QEL4 fusion", fusionDevice());
    if(HasFatalFailure()) return;
    const CalibrationHandler calibration = device->readCalibration();
    const auto rectifiedLeft = rectifiedLeftOf(calibration);

    Pipeline pipeline(device);
    auto bound = device;
    auto left = pipeline.create<node::Camera>(bound)->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>(bound)->build(CameraBoardSocket::CAM_C);
    auto fusion = pipeline.create<beta::node::ToFStereoFusion>(device);
    fusion->build(left, right, Fps);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({FusedWidth, FusedHeight}, ImgFrame::Type::GRAY8, ImgResizeMode::STRETCH, Fps)->link(stereo->left);
    right->requestOutput({FusedWidth, FusedHeight}, ImgFrame::Type::GRAY8, ImgResizeMode::STRETCH, Fps)->link(stereo->right);
    stereo->setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);

    struct Filter {
        const char* side;
        std::shared_ptr<node::ToFDepthConfidenceFilter> node;
        std::shared_ptr<InputQueue> config;
        std::shared_ptr<MessageQueue> filtered, levels;
    };
    std::vector<Filter> filters;
    for(const bool onHost : {true, false}) {
        auto filter = pipeline.create<node::ToFDepthConfidenceFilter>();
        filter->setRunOnHost(onHost);
        filter->build(fusion->tof->depth, fusion->tof->amplitude, ImageFiltersPresetMode::PRESET_1);
        filters.push_back({onHost ? "host" : "device", filter, filter->inputConfig.createInputQueue(), filter->filteredDepth.createOutputQueue(8, false),
                           filter->confidence.createOutputQueue(8, false)});
    }
    test::NodePairs clouds;
    clouds.add("PointCloud", [&](bool onHost) {
        auto cloud = pipeline.create<node::PointCloud>();
        cloud->setRunOnHost(onHost);
        fusion->depth.link(cloud->inputDepth);
        return &cloud->outputPointCloud;
    });
    auto fusedQueue = fusion->depth.createOutputQueue(8, false);
    auto stereoQueue = stereo->depth.createOutputQueue(4, false);
    test::NumberedFrames tofDepth(fusion->tof->depth.createOutputQueue(16, false));
    test::NumberedFrames tofAmplitude(fusion->tof->amplitude.createOutputQueue(16, false));
    pipeline.start();

    // The fused depth, in the view the calibration gives, and a cloud of it from either side.
    test::NumberedFrames fused(fusedQueue);
    clouds.checkEach(fused, [&](const std::string&, const std::shared_ptr<Buffer>& fromHost, const std::shared_ptr<Buffer>& fromDevice,
                                const std::shared_ptr<ImgFrame>& depth) {
        EXPECT_EQ(depth->getType(), ImgFrame::Type::RAW16);
        ASSERT_EQ(depth->getWidth(), static_cast<unsigned>(FusedWidth));
        ASSERT_EQ(depth->getHeight(), static_cast<unsigned>(FusedHeight));
        const auto stated = test::sceneViewOf(*depth);
        EXPECT_NEAR(stated.fx, rectifiedLeft.fx, 0.5);
        EXPECT_NEAR(stated.fy, rectifiedLeft.fy, 0.5);
        EXPECT_NEAR(stated.cx, rectifiedLeft.cx, 0.5);
        EXPECT_NEAR(stated.cy, rectifiedLeft.cy, 0.5);
        EXPECT_LT(cv::norm(cv::Mat(stated.rotation - rectifiedLeft.rotation), cv::NORM_INF), 1e-3) << "turned as the calibration's rectification turns it";
        EXPECT_NEAR(stated.positionX, rectifiedLeft.positionX, 1e-4);
        const PlaneShares fusedShares = withinOnePercent(*depth, rectifiedLeft);
        auto stereoDepth = test::expectMessage<ImgFrame>(*stereoQueue, "the StereoDepth's depth", 3 * test::patience());
        const PlaneShares stereoShares = withinOnePercent(*stereoDepth, rectifiedLeft);
        std::cout << "within 1 % of the scene: fused card " << fusedShares.card * 100 << " %, wall " << fusedShares.wall * 100 << " %; stereo card "
                  << stereoShares.card * 100 << " %, wall " << stereoShares.wall * 100 << " %" << std::endl;
        // The card faces both sensors (100 % measured); on the 3 m wall the ToF sensor misses the
        // view's sides and the strip the card hides from it (91 %).
        EXPECT_GT(fusedShares.card, 0.95);
        EXPECT_GT(fusedShares.wall, 0.8);
        EXPECT_GT(fusedShares.card, stereoShares.card);
        EXPECT_GT(fusedShares.wall, stereoShares.wall);

        auto host = std::dynamic_pointer_cast<PointCloudData>(fromHost), dev = std::dynamic_pointer_cast<PointCloudData>(fromDevice);
        ASSERT_TRUE(host && dev);
        EXPECT_TRUE(test::sameCloud(*host, *dev)) << "host and device clouds of frame " << depth->getSequenceNum() << " differ";
        const auto [worst, withDepth] = test::backProjectionError(*host, *depth);
        EXPECT_LT(worst, 0.05) << "millimetres between a point and its pixel's back-projection";
        EXPECT_GT(withDepth, static_cast<std::size_t>(FusedWidth) * FusedHeight * 8 / 10);
    });

    // The confidence filter's outputs on both sides against numpy's of the very ToF pair they were
    // made of, at the preset's threshold (0.2, below every level the scene gives) and then at one
    // sent while the pipeline runs: 1000 keeps the card a metre away and drops the wall, whose
    // amplitude is lower at three. Pairs still on their way meet the old threshold.
    const auto checkFilter = [&](Filter& filter, float threshold) {
        SCOPED_TRACE(std::string(filter.side) + ", threshold " + std::to_string(threshold));
        for(const auto deadline = std::chrono::steady_clock::now() + 2 * test::patience(); std::chrono::steady_clock::now() < deadline;) {
            auto kept = test::expectMessage<ImgFrame>(*filter.filtered, "filtered depth");
            // The queues keep the newest frames: a pair whose confidence frame or ToF frames the
            // host dropped while numpy ran is passed over.
            auto levels = test::numbered<ImgFrame>(*filter.levels, kept->getSequenceNum());
            const auto depth = tofDepth.of(kept->getSequenceNum());
            const auto amplitude = tofAmplitude.of(kept->getSequenceNum());
            if(!levels || !depth || !amplitude) continue;
            const auto depthPixels = pixels16(*depth), gotKept = pixels16(*kept), gotLevels = pixels16(*levels);
            ASSERT_EQ(gotKept.size(), depthPixels.size());
            ASSERT_EQ(gotLevels.size(), depthPixels.size());
            std::size_t dropped = 0;
            for(std::size_t i = 0; i < depthPixels.size(); ++i) dropped += depthPixels[i] > 0 && gotKept[i] == 0;
            const bool dropsTheWall = dropped > depthPixels.size() / 2;
            if(dropsTheWall != (threshold > 500.0f)) continue;  // of the threshold before
            EXPECT_EQ(levels->getType(), ImgFrame::Type::RAW16);
            EXPECT_EQ(levels->getTimestampDevice(), depth->getTimestampDevice());
            const auto [wantKept, wantLevels] = test::numpyDepthConfidence(depthPixels, pixels16(*amplitude), threshold);
            EXPECT_EQ(gotKept, wantKept) << "filtered depth unlike numpy's";
            EXPECT_EQ(gotLevels, wantLevels) << "confidence unlike numpy's";
            return;
        }
        ADD_FAILURE() << "no pair filtered at the threshold";
    };
    for(auto& filter : filters) checkFilter(filter, 0.2f);
    for(auto& filter : filters) {
        auto config = std::make_shared<ToFDepthConfidenceFilterConfig>();
        config->confidenceThreshold = 1000.0f;
        filter.config->send(config);
    }
    for(auto& filter : filters) checkFilter(filter, 1000.0f);
    pipeline.stop();
}

}  // namespace
}  // namespace zel
