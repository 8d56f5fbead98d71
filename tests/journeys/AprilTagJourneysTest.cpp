// AprilTag as a user runs it off the default path: a wall of six tags, one of each family the node
// knows, before the emulated device's colour camera, read from frames of other types and sizes
// than the default (GRAY8, NV12, RAW8 at odd sizes), on the host for QEL2 and on the device for
// QEL4. The application makes the node wait for a configuration per frame and sends one family after
// the other with decimations and quad settings of its own. The oracle is the scene's geometry: each
// tag's corners where cv::projectPoints puts them through the frame's own intrinsics, and a
// configuration finds the tag of its family only.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/AprilTag.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

using Family = AprilTagConfig::Family;

// One tag of each family, 13 cm a side, on a wall 1.1 m before the origin camera; the ones on the
// right turned a little about the vertical so that no quad is a plain rectangle.
struct WallTag {
    Family family;
    const char* name;
    int id;
    cv::Vec3d rotation;
    cv::Vec3d translation;
};

constexpr double TagSize = 0.13;

const std::vector<WallTag>& wall() {
    static const std::vector<WallTag> tags = {
        {Family::TAG_36H11, "tag36h11", 7, {0, 0, 0}, {-0.26, -0.11, 1.1}},
        {Family::TAG_36H10, "tag36h10", 11, {0, 0, 0}, {0.0, -0.11, 1.1}},
        {Family::TAG_25H9, "tag25h9", 4, {0, 0.35, 0}, {0.26, -0.11, 1.1}},
        {Family::TAG_16H5, "tag16h5", 2, {0, 0, 0}, {-0.26, 0.11, 1.1}},
        {Family::TAG_CIRCLE21H7, "tagCircle21h7", 5, {0, 0, 0}, {0.0, 0.11, 1.1}},
        {Family::TAG_STANDARD41H12, "tagStandard41h12", 9, {0.2, -0.3, 0.1}, {0.26, 0.11, 1.1}},
    };
    return tags;
}

nlohmann::json wallScene() {
    nlohmann::json tags = nlohmann::json::array();
    for(const auto& t : wall()) {
        tags.push_back({{"family", t.name},
                        {"id", t.id},
                        {"size", TagSize},
                        {"pose", {{"rotation", {t.rotation[0], t.rotation[1], t.rotation[2]}}, {"translation", {t.translation[0], t.translation[1], t.translation[2]}}}}});
    }
    return {{"tags", tags}, {"devicePose", {{"rotation", {0, 0, 0}}, {"translation", {0, 0, 0}}}}};
}

// The corners of the tag's border square through `k`: top-left, top-right, bottom-right,
// bottom-left of the tag's own frame.
std::array<cv::Point2f, 4> projectedCorners(const WallTag& tag, const cv::Matx33d& k) {
    const float h = static_cast<float>(TagSize / 2);
    const std::vector<cv::Point3f> corners = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
    std::vector<cv::Point2f> projected;
    cv::projectPoints(corners, tag.rotation, tag.translation, k, cv::noArray(), projected);
    return {projected[0], projected[1], projected[2], projected[3]};
}

// A configuration the application sends while the node runs, with the reason for its settings.
struct Setting {
    const char* why;
    Family family;
    std::int32_t decimate;
    float sigma;
    bool refineEdges;
    std::int32_t minClusterPixels;
    float criticalDegree;
};

const Setting Settings[] = {
    {"36h11 at full resolution, edges refined", Family::TAG_36H11, 1, 0.0f, true, 5, 10.0f},
    {"36h10 on a picture halved, blurred a little", Family::TAG_36H10, 2, 0.8f, true, 5, 10.0f},
    {"25h9 (the turned tag) decimated by 3, edges as found", Family::TAG_25H9, 3, 0.0f, false, 5, 10.0f},
    {"16h5 sharpened (a negative sigma)", Family::TAG_16H5, 1, -0.5f, true, 20, 7.0f},
    {"Circle21h7, its border inside the code", Family::TAG_CIRCLE21H7, 2, 0.0f, true, 5, 10.0f},
    {"Standard41h12 (turned about all axes) with the default decimation of 4", Family::TAG_STANDARD41H12, 4, 0.0f, true, 5, 10.0f},
    {"back to 36h11: the family is taken again", Family::TAG_36H11, 2, 0.0f, true, 5, 10.0f},
};

struct Journey {
    const char* name;
    const char* platform;
    bool onHost;
    ImgFrame::Type type;
    std::uint32_t width;
    std::uint32_t height;
};

std::ostream& operator<<(std::ostream& out, const Journey& j) {
    return out << j.name;
}

class AprilTagJourney : public ::testing::TestWithParam<Journey> {};

TEST_P(AprilTagJourney, EachConfigurationFindsTheTagOfItsFamilyWhereTheSceneHoldsIt) {
    const auto& journey = GetParam();
    test::quietDevice();
    test::EmulatorOptions options;
    options.description = {{"platform", journey.platform}, {"boardScene", wallScene()}};
    test::Emulator emulator(options);
    Pipeline pipeline(std::make_shared<Device>(emulator.deviceInfo()));
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto tagNode = pipeline.create<node::AprilTag>();
    tagNode->setWaitForConfigInput(true);
    camera->requestOutput({journey.width, journey.height}, journey.type, ImgResizeMode::CROP, 10.0f)->link(tagNode->inputImage);
    auto configs = tagNode->inputConfig.createInputQueue();
    auto out = tagNode->out.createOutputQueue(8, true);
    auto frames = tagNode->passthroughInputImage.createOutputQueue(8, true);
    pipeline.start();
    EXPECT_EQ(tagNode->runOnHost(), journey.onHost);

    for(const auto& setting : Settings) {
        SCOPED_TRACE(setting.why);
        auto config = std::make_shared<AprilTagConfig>();
        config->setFamily(setting.family);
        config->quadDecimate = setting.decimate;
        config->quadSigma = setting.sigma;
        config->refineEdges = setting.refineEdges;
        config->quadThresholds.minClusterPixels = setting.minClusterPixels;
        config->quadThresholds.criticalDegree = setting.criticalDegree;
        configs->send(config);

        // One configuration, one frame read with it: its tags, then the frame.
        std::shared_ptr<AprilTags> tags;
        std::shared_ptr<ImgFrame> frame;
        try {
            tags = test::expectMessage<AprilTags>(*out, "tags");
            frame = test::expectMessage<ImgFrame>(*frames, "passthrough frame");
        } catch(const std::exception& e) {
            FAIL() << e.what() << "; the emulator's log:\n" << emulator.log();
        }
        ASSERT_EQ(tags->getSequenceNum(), frame->getSequenceNum());
        ASSERT_EQ(frame->getType(), journey.type);
        ASSERT_EQ(frame->getWidth(), journey.width);
        ASSERT_EQ(frame->getHeight(), journey.height);
        ASSERT_TRUE(tags->transformation.has_value());
        EXPECT_EQ(tags->transformation->getSize(), frame->transformation.getSize());

        const auto m = frame->transformation.getIntrinsicMatrix();
        const cv::Matx33d k(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
        const WallTag* expected = nullptr;
        for(const auto& t : wall()) {
            if(t.family == setting.family) expected = &t;
        }
        ASSERT_NE(expected, nullptr);
        // The tag of the family, once. Any other find must lie inside another family's tag: the 16h5
        // family's codes are so short that the modules of a larger code can read as one of them,
        // which no setting rules out; nothing is ever found on the wall around the tags.
        const AprilTag* found = nullptr;
        for(const auto& tag : tags->aprilTags) {
            if(tag.id == expected->id && found == nullptr) {
                found = &tag;
                continue;
            }
            const cv::Point2f centre((tag.topLeft.x + tag.bottomRight.x) / 2, (tag.topLeft.y + tag.bottomRight.y) / 2);
            bool insideAnother = false;
            for(const auto& other : wall()) {
                if(other.family == setting.family) continue;
                const auto square = projectedCorners(other, k);
                insideAnother = insideAnother || cv::pointPolygonTest(std::vector<cv::Point2f>(square.begin(), square.end()), centre, false) > 0;
            }
            EXPECT_EQ(setting.family, Family::TAG_16H5) << "tag " << tag.id << " found where no tag of the family is";
            EXPECT_TRUE(insideAnother) << "tag " << tag.id << " at (" << centre.x << ", " << centre.y << ") lies outside every tag";
        }
        ASSERT_NE(found, nullptr) << "the tag of the family was not found";
        const auto& tag = *found;
        EXPECT_EQ(tag.hamming, 0);
        const auto corners = projectedCorners(*expected, k);
        const Point2f seen[] = {tag.topLeft, tag.topRight, tag.bottomRight, tag.bottomLeft};
        // Decimation finds the quad on the smaller picture; refinement (or its absence) brings the
        // edges back to within a pixel or two of the full picture's.
        const double tolerance = setting.refineEdges ? 1.5 : 1.0 + setting.decimate;
        for(int c = 0; c < 4; ++c) {
            SCOPED_TRACE("corner " + std::to_string(c));
            EXPECT_FALSE(seen[c].isNormalized());
            EXPECT_NEAR(seen[c].x, corners[c].x, tolerance);
            EXPECT_NEAR(seen[c].y, corners[c].y, tolerance);
        }
    }
    pipeline.stop();
}

const Journey Journeys[] = {
    {"Qel2HostGray8", "QEL2", true, ImgFrame::Type::GRAY8, 800, 500},
    {"Qel2HostRaw8OddSize", "QEL2", true, ImgFrame::Type::RAW8, 961, 601},
    {"Qel2HostNv12", "QEL2", true, ImgFrame::Type::NV12, 1024, 640},
    {"Qel4DeviceNv12", "QEL4", false, ImgFrame::Type::NV12, 640, 400},
    {"Qel4DeviceRaw8OddSize", "QEL4", false, ImgFrame::Type::RAW8, 801, 499},
    {"Qel4DeviceGray8", "QEL4", false, ImgFrame::Type::GRAY8, 1000, 624},
};

INSTANTIATE_TEST_SUITE_P(Journeys, AprilTagJourney, ::testing::ValuesIn(Journeys), [](const ::testing::TestParamInfo<Journey>& info) {
    return std::string(info.param.name);
});

}  // namespace
}  // namespace zel
