// PointCloud end to end against the emulated device: the device's stereo depth of the scene's wall
// (a plane 3 m in front of the rig) and card (1 m) becomes a cloud that fits those planes (fitted
// with cv::PCA) and whose points are those of cv::rgbd::depthTo3d on the very depth frame the node
// passed on, on the host and on the device alike. The calibration revision the device reports, and a
// calibration set on the device between groups making the node initialise its stream once more with
// the new calibration, on the host and on the device.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

constexpr int Width = 640;
constexpr int Height = 400;
constexpr float Fps = 10.0f;

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<MessageQueue>& queue) {
    auto message = test::nextMessage<T>(*queue, 2 * test::patience());
    if(!message) throw std::runtime_error("nothing of the expected type arrived before the deadline");
    return message;
}

class DevicePointCloud : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
    }
    void start(nlohmann::json description) {
        test::EmulatorOptions options;
        options.description = std::move(description);
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// The stereo pair's depth, seen from the left camera.
node::StereoDepth& stereoOf(Pipeline& pipeline) {
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);
    stereo->setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
    return *stereo;
}

struct Plane {
    cv::Vec3d normal;   // unit, pointing away from the camera
    double distance;    // from the origin, in the cloud's unit
    std::size_t points;
};

// The plane through the points whose z lies in [zMin, zMax], fitted by principal components: the
// normal is the direction of least spread.
Plane fitPlane(const std::vector<cv::Vec3d>& all, double zMin, double zMax) {
    std::vector<cv::Vec3d> selected;
    for(const auto& p : all) {
        if(p[2] >= zMin && p[2] <= zMax) selected.push_back(p);
    }
    if(selected.size() < 3) return {{0, 0, 0}, 0.0, selected.size()};
    cv::Mat data(static_cast<int>(selected.size()), 3, CV_64F, selected.data());
    const cv::PCA pca(data, cv::Mat(), cv::PCA::DATA_AS_ROW);
    cv::Vec3d normal(pca.eigenvectors.at<double>(2, 0), pca.eigenvectors.at<double>(2, 1), pca.eigenvectors.at<double>(2, 2));
    if(normal[2] < 0) normal = -normal;
    const cv::Vec3d centre(pca.mean.at<double>(0), pca.mean.at<double>(1), pca.mean.at<double>(2));
    return {normal, normal.dot(centre), selected.size()};
}

std::vector<cv::Vec3d> pointsOf(const PointCloudData& cloud) {
    std::vector<cv::Vec3d> points;
    if(cloud.isColor()) {
        for(const auto& p : cloud.getPointsRGB()) points.emplace_back(p.x, p.y, p.z);
    } else {
        for(const auto& p : cloud.getPoints()) points.emplace_back(p.x, p.y, p.z);
    }
    return points;
}

// cv::rgbd::depthTo3d of a RAW16 millimetre frame with its own intrinsics (metres), moved by the
// frame's extrinsics (into its reference camera, as the node does by default), in millimetres.
std::vector<cv::Vec3d> oraclePoints(ImgFrame& depth) {
    const cv::Mat mm = depth.getFrame().clone();
    const auto k = depth.transformation.getIntrinsicMatrix();
    const cv::Matx33f K(k[0][0], 0, k[0][2], 0, k[1][1], k[1][2], 0, 0, 1);
    cv::Mat xyz;
    cv::rgbd::depthTo3d(mm, cv::Mat(K), xyz);
    const auto t = depth.transformation.getExtrinsics().getTransformationMatrix(false, LengthUnit::MILLIMETER);
    std::vector<cv::Vec3d> points;
    for(int v = 0; v < xyz.rows; ++v) {
        for(int u = 0; u < xyz.cols; ++u) {
            const cv::Vec3f p = xyz.at<cv::Vec3f>(v, u) * 1000.0f;
            if(mm.at<std::uint16_t>(v, u) == 0) {
                points.emplace_back(0, 0, 0);
                continue;
            }
            cv::Vec3d q;
            for(int r = 0; r < 3; ++r) q[r] = t[r][0] * p[0] + t[r][1] * p[1] + t[r][2] * p[2] + t[r][3];
            points.push_back(q);
        }
    }
    return points;
}

// The node on the host, and on the device, which gets its settings (an organized cloud here, not the
// default) in its libnop properties and runs the same engine.
TEST_F(DevicePointCloud, WallOfTheSceneFitsItsPlaneAndMatchesDepthTo3d) {
    struct Case {
        const char* why;
        const char* platform;
        bool onHost;
    };
    const std::vector<Case> cases = {
        {"on the host, beside a QEL2 device", "QEL2", true},
        {"on a QEL3 device", "QEL3", false},
        {"on a QEL4 device", "QEL4", false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        start({{"platform", c.platform}});
        Pipeline pipeline(device);
        auto& stereo = stereoOf(pipeline);
        auto pc = pipeline.create<node::PointCloud>();
        pc->setRunOnHost(c.onHost);
        pc->initialConfig->setOrganized(true);
        stereo.depth.link(pc->inputDepth);
        auto clouds = pc->outputPointCloud.createOutputQueue(4, false);
        auto depths = pc->passthroughDepth.createOutputQueue(4, false);
        pipeline.start();

        // The cloud and the depth frame it was made of leave the device together; a later pair is taken
        // if the two queues are out of step.
        std::shared_ptr<PointCloudData> cloud;
        std::shared_ptr<ImgFrame> depth;
        for(int attempt = 0; attempt < 5; ++attempt) {
            cloud = next<PointCloudData>(clouds);
            depth = next<ImgFrame>(depths);
            if(cloud->getSequenceNum() == depth->getSequenceNum()) break;
        }
        pipeline.stop();
        ASSERT_EQ(cloud->getSequenceNum(), depth->getSequenceNum());
        EXPECT_EQ(cloud->getWidth(), static_cast<unsigned>(Width));
        EXPECT_EQ(cloud->getHeight(), static_cast<unsigned>(Height)) << "organized, as the configuration asks";
        EXPECT_FALSE(cloud->isColor());

        const auto points = pointsOf(*cloud);
        ASSERT_EQ(points.size(), static_cast<std::size_t>(Width * Height));
        // The wall: 3 m away, facing the rig. The pair's calibration turns each camera by a few tenths of a
        // degree, which the emulated rendering leaves out and the rectification does not: the device's
        // depth shows the wall turned by about 1.5 degrees.
        const double wallMm = emulator::Scene::WallDepth * 1000.0;
        const Plane wall = fitPlane(points, wallMm - 400.0, wallMm + 400.0);
        ASSERT_GT(wall.points, 20000u) << "the wall fills much of the picture";
        EXPECT_NEAR(wall.distance, wallMm, 0.02 * wallMm) << "millimetres";
        EXPECT_GT(wall.normal[2], std::cos(2.5 * CV_PI / 180.0)) << "normal within 2.5 degrees of the optical axis: " << wall.normal;
        // The card in front of it: 1 m.
        const double cardMm = emulator::Scene::CardDepth * 1000.0;
        const Plane card = fitPlane(points, cardMm - 200.0, cardMm + 200.0);
        ASSERT_GT(card.points, 2000u);
        EXPECT_NEAR(card.distance, cardMm, 0.02 * cardMm);

        // Point by point against cv::rgbd::depthTo3d (zero depth keeps its place at the origin).
        const auto expected = oraclePoints(*depth);
        ASSERT_EQ(expected.size(), points.size());
        double worst = 0.0;
        for(std::size_t i = 0; i < points.size(); ++i) worst = std::max(worst, cv::norm(points[i] - expected[i]));
        EXPECT_LT(worst, 0.5) << "millimetres";
        device.reset();
        emulator.reset();
    }
}

// Depth aligned to the colour camera (through ImageAlign on the device) and that camera's frames
// colour the device's cloud: the points carry the colours the scene renders for the colour camera.
TEST_F(DevicePointCloud, ColourFromTheAlignedColourCameraIsTheScenesColour) {
    start({{"platform", "QEL4"}});
    Pipeline pipeline(device);
    auto& stereo = stereoOf(pipeline);
    auto colourCamera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* colour = colourCamera->requestOutput({Width, Height}, ImgFrame::Type::RGB888i, ImgResizeMode::CROP, Fps);
    auto align = pipeline.create<node::ImageAlign>();
    stereo.depth.link(align->input);
    colour->link(align->inputAlignTo);
    auto pc = pipeline.create<node::PointCloud>();
    pc->setRunOnHost(false);
    pc->initialConfig->setOrganized(true);
    align->outputAligned.link(pc->inputDepth);
    colour->link(pc->getColorInput());
    auto clouds = pc->outputPointCloud.createOutputQueue(4, false);
    auto depths = pc->passthroughDepth.createOutputQueue(4, false);
    pipeline.start();
    std::shared_ptr<PointCloudData> cloud;
    std::shared_ptr<ImgFrame> depth;
    for(int attempt = 0; attempt < 5; ++attempt) {
        cloud = next<PointCloudData>(clouds);
        depth = next<ImgFrame>(depths);
        if(cloud->getSequenceNum() == depth->getSequenceNum()) break;
    }
    const CalibrationHandler calibration = device->readCalibration();
    pipeline.stop();
    ASSERT_EQ(cloud->getSequenceNum(), depth->getSequenceNum());
    ASSERT_TRUE(cloud->isColor());
    EXPECT_EQ(depth->getInstanceNum(), static_cast<unsigned>(CameraBoardSocket::CAM_A)) << "depth aligned to the colour camera";
    const auto points = cloud->getPointsRGB();
    ASSERT_EQ(points.size(), static_cast<std::size_t>(Width * Height));

    // The colour camera's picture as the scene renders it at the frame's time, with the frame's own intrinsics.
    auto camera = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, Width, Height);
    const auto k = depth->transformation.getIntrinsicMatrix();
    camera.fx = k[0][0];
    camera.fy = k[1][1];
    camera.cx = k[0][2];
    camera.cy = k[1][2];
    const cv::Mat bgr = emulator::Scene::render(camera, emulator::Scene::frameTime(depth->getSequenceNum(), Fps));
    std::size_t same = 0;
    std::size_t translucent = 0;
    for(int v = 0; v < Height; ++v) {
        for(int u = 0; u < Width; ++u) {
            const auto& p = points[static_cast<std::size_t>(v) * Width + u];
            const cv::Vec3b expected = bgr.at<cv::Vec3b>(v, u);
            if(p.a != 255) ++translucent;
            if(std::abs(p.r - expected[2]) <= 2 && std::abs(p.g - expected[1]) <= 2 && std::abs(p.b - expected[0]) <= 2) ++same;
        }
    }
    EXPECT_EQ(translucent, 0u) << "alpha is always opaque";
    // Frames of the two cameras are paired by time: all but the edges of the moving card agree.
    EXPECT_GT(static_cast<double>(same) / (Width * Height), 0.95);

    // The wall, now seen from the colour camera, is still 3 m away.
    std::vector<cv::Vec3d> xyz;
    for(const auto& p : points) xyz.emplace_back(p.x, p.y, p.z);
    const double wallMm = emulator::Scene::WallDepth * 1000.0;
    const Plane wall = fitPlane(xyz, wallMm - 400.0, wallMm + 400.0);
    ASSERT_GT(wall.points, 20000u);
    EXPECT_NEAR(wall.distance, wallMm, 0.02 * wallMm);
}

TEST_F(DevicePointCloud, TheDeviceReportsItsCalibrationRevision) {
    start({{"eepromId", 41}});
    struct Step {
        const char* why;
        std::function<void()> act;
        std::uint32_t expected;
    };
    const CalibrationHandler calibration = device->readCalibration();
    const std::vector<Step> steps = {
        {"the description's revision", [] {}, 41},
        {"a calibration set raises it", [&] { device->setCalibration(calibration); }, 42},
        {"the device's own properties set by the host do not lower it", [&] { device->setProperties(DeviceProperties{}); }, 42},
        {"clearing the calibration raises it too", [&] { device->setCalibration(std::optional<EepromData>()); }, 43},
    };
    for(const auto& step : steps) {
        SCOPED_TRACE(step.why);
        step.act();
        EXPECT_EQ(device->getProperties().eepromId, step.expected);
    }
}

// The host-run node, counting its stream initialisations.
class CountingPointCloud : public node::PointCloud {
   public:
    std::atomic<int> initializations{0};

   protected:
    void initialize(DepthStream& stream, const ImgFrame& depth, const PointCloudConfig& config) override {
        PointCloud::initialize(stream, depth, config);
        ++initializations;
    }
};

// A calibration set between groups: the node asks the device for the revision once per group, sees
// it grow, and initialises its stream once more with the new calibration. The frames state their
// pose to the calibration's origin CAM_A and the cloud is expressed in CAM_C, so moving CAM_C 10 cm
// down against CAM_A in the calibration moves the cloud's extrinsics 10 cm up.
TEST_F(DevicePointCloud, CalibrationSetBetweenGroupsInitialisesTheStreamOnceMore) {
    struct Case {
        const char* why;
        const char* platform;
        bool onHost;
    };
    const std::vector<Case> cases = {
        {"on the host, asking a QEL2 device", "QEL2", true},
        {"on the host, asking a QEL4 device", "QEL4", true},
        {"on a QEL4 device, which knows its own revision", "QEL4", false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        start({{"platform", c.platform}});
        const CalibrationHandler before = device->readCalibration();
        {
            Pipeline pipeline(device);
            auto& stereo = stereoOf(pipeline);
            auto pc = pipeline.create<CountingPointCloud>();
            pc->setRunOnHost(c.onHost);
            pc->setTargetCoordinateSystem(CameraBoardSocket::CAM_C);
            stereo.depth.link(pc->inputDepth);
            auto clouds = pc->outputPointCloud.createOutputQueue(2, false);
            pipeline.start();
            const auto translationY = [](const PointCloudData& cloud) {
                return cloud.getTransformation().getExtrinsics().getTransformationMatrix(false, LengthUnit::MILLIMETER)[1][3];
            };
            const float firstY = translationY(*next<PointCloudData>(clouds));

            // CAM_C 10 cm lower against CAM_A.
            CalibrationHandler moved = before;
            auto e = moved.getEepromData();
            e.cameraData.at(CameraBoardSocket::CAM_C).extrinsics.translation.y += 10.0f;
            moved = CalibrationHandler(e);
            device->setCalibration(moved);
            std::shared_ptr<PointCloudData> cloud;
            ASSERT_TRUE(test::waitUntil([&] {
                cloud = next<PointCloudData>(clouds);
                return std::abs(translationY(*cloud) - firstY) > 5.0f;
            }, 2 * test::patience()))
                << "the new calibration reaches the cloud";
            EXPECT_NEAR(translationY(*cloud) - firstY, -100.0f, 0.5f) << "millimetres";
            // Later groups keep it and initialise nothing more.
            for(int i = 0; i < 3; ++i) EXPECT_NEAR(translationY(*next<PointCloudData>(clouds)) - firstY, -100.0f, 0.5f);
            EXPECT_EQ(device->getProperties().eepromId, 1u);
            // The depth frames state the new geometry too, from the first capture after the
            // calibration: when that frame comes in a later group than the one that saw the new
            // revision, its changed transformation initialises the stream once more.
            if(!c.onHost) {
                // The device lists each initialisation with the calibration revision it used.
                const auto observed = emulator->control().status().at("nodes").at("pointClouds").at(std::to_string(pc->id));
                const auto twice = nlohmann::json::parse(R"([{"calibrationId": 0}, {"calibrationId": 1}])");
                const auto thrice = nlohmann::json::parse(R"([{"calibrationId": 0}, {"calibrationId": 1}, {"calibrationId": 1}])");
                EXPECT_TRUE(observed == twice || observed == thrice) << observed;
            }
            pipeline.stop();
            if(c.onHost) {
                EXPECT_GE(pc->initializations.load(), 2) << "once at the first group, once after the calibration";
                EXPECT_LE(pc->initializations.load(), 3) << "and at most once more for the depth stating the new geometry";
            }
        }
        device.reset();
        emulator.reset();
    }
}

}  // namespace
}  // namespace zel
