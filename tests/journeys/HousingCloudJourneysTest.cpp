// Point clouds in the coordinate systems of the device's housing, as a user asks for them of a device
// whose calibration names a product with a known housing and holds its housing transform: the same
// stereo depth into three PointCloud nodes, one in the colour camera's system and two in housing
// systems (the mounting point VESA_B and the front glass before the colour camera), on the host and
// on the device. The oracle is the housing's design table: with the housing transform at the colour
// camera, a housing system's points are the camera's points (design translations) moved by the
// camera's table position less the housing point's, pixel for pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

constexpr float Fps = 10.0f;

// A wide stereo housing of the design table: the colour camera 37.5 mm right of the housing's
// mounting origin, 11.23 mm below it and 64.03 mm before it.
constexpr const char* Product = "VEK-B2-HN";
const cv::Vec3d ColourCameraPoint(37.5, 11.23, 64.03);

struct Target {
    const char* why;
    HousingCoordinateSystem housing;
    cv::Vec3d point;  // its table position, millimetres
};

const Target Targets[] = {
    {"the second mounting point, 75 mm right of the first", HousingCoordinateSystem::VESA_B, {75.0, 0.0, 0.0}},
    {"the front glass before the colour camera", HousingCoordinateSystem::FRONT_CAM_A, {37.5, 11.23, 66.5}},
};

// The housing transform held at the colour camera, unturned; its translation comes from the table.
nlohmann::json housedCalibration() {
    const nlohmann::json housing = {{"rotationMatrix", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                                    {"translation", {{"x", 0}, {"y", 0}, {"z", 0}}},
                                    {"specTranslation", {{"x", 0}, {"y", 0}, {"z", 0}}},
                                    {"toCameraSocket", 0},
                                    {"lengthUnit", static_cast<int>(LengthUnit::CENTIMETER)}};
    const nlohmann::json record = {{"productName", Product}, {"housingExtrinsics", housing}};
    return {{"running", record}, {"user", record}, {"factory", record}};
}

struct Placement {
    const char* name;
    const char* platform;
    bool onHost;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
    return out << p.name;
}

class HousingCloudJourney : public ::testing::TestWithParam<Placement> {};

TEST_P(HousingCloudJourney, HousingPointsAreTheCamerasMovedByTheDesignOffsets) {
    const auto& placement = GetParam();
    test::quietDevice();
    test::EmulatorOptions options;
    options.description = {{"platform", placement.platform}, {"calibration", housedCalibration()}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);

    // Node 0 in the colour camera's system, then one per housing target; all organized, so that point
    // i is pixel i of the depth frame in every cloud.
    std::vector<std::shared_ptr<MessageQueue>> clouds;
    for(std::size_t n = 0; n <= std::size(Targets); ++n) {
        auto pc = pipeline.create<node::PointCloud>();
        pc->setRunOnHost(placement.onHost);
        pc->initialConfig->setOrganized(true);
        if(n == 0) {
            pc->setTargetCoordinateSystem(CameraBoardSocket::CAM_A, true);
        } else {
            pc->setTargetCoordinateSystem(Targets[n - 1].housing, true);
        }
        stereo->depth.link(pc->inputDepth);
        clouds.push_back(pc->outputPointCloud.createOutputQueue(8, false));
    }
    pipeline.start();

    // The clouds of one depth frame, by sequence number: the first one every node sent.
    std::vector<std::map<std::int64_t, std::shared_ptr<PointCloudData>>> seen(clouds.size());
    std::int64_t common = -1;
    try {
        for(int round = 0; round < 20 && common < 0; ++round) {
            for(std::size_t n = 0; n < clouds.size(); ++n) {
                const auto cloud = test::expectMessage<PointCloudData>(*clouds[n], "cloud of node " + std::to_string(n));
                seen[n][cloud->getSequenceNum()] = cloud;
            }
            for(const auto& [sequence, cloud] : seen[0]) {
                bool everywhere = true;
                for(const auto& s : seen) everywhere = everywhere && s.count(sequence) != 0;
                if(everywhere) {
                    common = sequence;
                    break;
                }
            }
        }
    } catch(const std::exception& e) {
        FAIL() << e.what() << "; the emulator's log:\n" << emulator.log();
    }
    pipeline.stop();
    ASSERT_GE(common, 0) << "no depth frame made it into every cloud";

    const auto camera = seen[0].at(common)->getPoints();
    ASSERT_EQ(camera.size(), 640u * 400u);
    for(std::size_t n = 1; n < clouds.size(); ++n) {
        const auto& target = Targets[n - 1];
        SCOPED_TRACE(target.why);
        const auto housed = seen[n].at(common)->getPoints();
        ASSERT_EQ(housed.size(), camera.size());
        const cv::Vec3d offset = ColourCameraPoint - target.point;
        std::size_t compared = 0, off = 0;
        double worst = 0.0;
        for(std::size_t i = 0; i < camera.size(); ++i) {
            const cv::Vec3d c(camera[i].x, camera[i].y, camera[i].z);
            const cv::Vec3d h(housed[i].x, housed[i].y, housed[i].z);
            if(c[2] == 0.0) {
                EXPECT_EQ(h[2], 0.0) << "a pixel without depth has no point in either cloud, pixel " << i;
                continue;
            }
            ++compared;
            const double gap = cv::norm(h - (c + offset));
            worst = std::max(worst, gap);
            off += gap > 0.05;
        }
        EXPECT_GT(compared, 640u * 400u / 2) << "points with depth";
        EXPECT_EQ(off, 0u) << "points more than 0.05 mm from the camera's moved by " << offset << "; the worst " << worst << " mm";
    }
}

INSTANTIATE_TEST_SUITE_P(Placements,
                         HousingCloudJourney,
                         ::testing::Values(Placement{"OnHostBesideQel2", "QEL2", true}, Placement{"OnQel4Device", "QEL4", false}),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
