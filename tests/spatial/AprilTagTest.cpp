// AprilTag detection against the library itself: tags rendered by apriltag_to_image, pasted and warped
// with cv::warpPerspective into GRAY8 (padded stride), NV12 (padded stride), RAW8, BGR, 16-bit RGB
// and half-float frames; the engine's and the node's tags must equal a direct
// apriltag_detector_detect with the same parameters, corners in the order of the library's 3, 2, 1, 0. Tags that the emulated device's camera sees in
// its scene, at known poses, are found where cv::projectPoints puts their corners and where OpenCV's
// aruco module finds them.
#include <gtest/gtest.h>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/apriltag/AprilTagDetector.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/node/AprilTag.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace {

using Family = zel::AprilTagConfig::Family;
using zel::ImgFrame;

constexpr int Width = 640;
constexpr int Height = 400;

// A tag of the 36h11 family as the library draws it, each module `scale` pixels wide.
cv::Mat renderTag(int id, int scale) {
    apriltag_family_t* family = tag36h11_create();
    image_u8_t* image = apriltag_to_image(family, id);
    cv::Mat modules(image->height, image->width, CV_8UC1, image->buf, static_cast<std::size_t>(image->stride));
    cv::Mat tag;
    cv::resize(modules, tag, cv::Size(), scale, scale, cv::INTER_NEAREST);
    image_u8_destroy(image);
    tag36h11_destroy(family);
    return tag;
}

// Tag 5 upright at (120..280, 80..240) and tag 9 warped into a skewed quadrilateral on the right.
cv::Mat scene() {
    cv::Mat grey(Height, Width, CV_8UC1, cv::Scalar(200));
    renderTag(5, 16).copyTo(grey(cv::Rect(120, 80, 160, 160)));
    const cv::Mat tag = renderTag(9, 12);
    const cv::Point2f from[] = {{0, 0}, {120, 0}, {120, 120}, {0, 120}};
    const cv::Point2f to[] = {{390, 110}, {560, 90}, {580, 300}, {400, 280}};
    cv::warpPerspective(tag, grey, cv::getPerspectiveTransform(from, to), grey.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    return grey;
}

// The library's own reading of an image, with the engine's corner order.
std::vector<zel::AprilTag> directDetect(const cv::Mat& grey, const zel::AprilTagConfig& config) {
    apriltag_detector_t* detector = apriltag_detector_create();
    apriltag_family_t* family = tag36h11_create();
    apriltag_detector_add_family_bits(detector, family, 2);
    detector->nthreads = 1;
    detector->quad_decimate = static_cast<float>(config.quadDecimate);
    detector->quad_sigma = config.quadSigma;
    detector->refine_edges = config.refineEdges;
    detector->decode_sharpening = config.decodeSharpening;
    detector->qtp.min_cluster_pixels = config.quadThresholds.minClusterPixels;
    detector->qtp.critical_rad = static_cast<float>(config.quadThresholds.criticalDegree * M_PI / 180.0);
    detector->qtp.cos_critical_rad = std::cos(detector->qtp.critical_rad);
    detector->qtp.max_line_fit_mse = config.quadThresholds.maxLineFitMse;
    detector->qtp.deglitch = config.quadThresholds.deglitch;
    image_u8_t image{grey.cols, grey.rows, static_cast<std::int32_t>(grey.step[0]), grey.data};
    zarray_t* detections = apriltag_detector_detect(detector, &image);
    std::vector<zel::AprilTag> tags;
    for(int i = 0; i < zarray_size(detections); ++i) {
        apriltag_detection_t* d = nullptr;
        zarray_get(detections, i, &d);
        zel::AprilTag tag;
        tag.id = d->id;
        tag.hamming = d->hamming;
        tag.decisionMargin = d->decision_margin;
        const auto corner = [&](int k) { return zel::Point2f(static_cast<float>(d->p[k][0]), static_cast<float>(d->p[k][1])); };
        tag.topLeft = corner(3);
        tag.topRight = corner(2);
        tag.bottomRight = corner(1);
        tag.bottomLeft = corner(0);
        tags.push_back(tag);
    }
    apriltag_detections_destroy(detections);
    apriltag_detector_destroy(detector);
    tag36h11_destroy(family);
    return tags;
}

void expectSameTags(const std::vector<zel::AprilTag>& actual, const std::vector<zel::AprilTag>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for(std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("tag " + std::to_string(expected[i].id));
        EXPECT_EQ(actual[i].id, expected[i].id);
        EXPECT_EQ(actual[i].hamming, expected[i].hamming);
        EXPECT_EQ(actual[i].decisionMargin, expected[i].decisionMargin);
        const zel::Point2f* a[] = {&actual[i].topLeft, &actual[i].topRight, &actual[i].bottomRight, &actual[i].bottomLeft};
        const zel::Point2f* e[] = {&expected[i].topLeft, &expected[i].topRight, &expected[i].bottomRight, &expected[i].bottomLeft};
        for(int k = 0; k < 4; ++k) {
            EXPECT_EQ(a[k]->x, e[k]->x) << "corner " << k;
            EXPECT_EQ(a[k]->y, e[k]->y) << "corner " << k;
        }
    }
}

// The scene in each frame layout the node reads; padded strides show the stride is honoured.
struct Layout {
    const char* name;
    std::function<std::shared_ptr<ImgFrame>(const cv::Mat&)> make;
};

std::shared_ptr<ImgFrame> lumaFrame(const cv::Mat& grey, ImgFrame::Type type, int stride, bool chroma) {
    auto frame = std::make_shared<ImgFrame>();
    const std::size_t luma = static_cast<std::size_t>(stride) * grey.rows;
    std::vector<std::uint8_t> bytes(luma + (chroma ? luma / 2 : 0), 128);
    for(int y = 0; y < grey.rows; ++y) std::memcpy(bytes.data() + static_cast<std::size_t>(y) * stride, grey.ptr(y), grey.cols);
    frame->setData(std::move(bytes));
    frame->setType(type).setSize(grey.cols, grey.rows).setStride(stride);
    frame->fb.p1Offset = 0;
    frame->fb.p2Offset = static_cast<std::uint32_t>(luma);
    frame->fb.p3Offset = static_cast<std::uint32_t>(luma);
    frame->transformation.setSourceSize(grey.cols, grey.rows).setSize(grey.cols, grey.rows);
    return frame;
}

// The grey picture as a colour frame of `type`, through setCvFrame.
std::shared_ptr<ImgFrame> colourFrame(const cv::Mat& grey, ImgFrame::Type type) {
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(bgr, type);
    frame->transformation.setSourceSize(grey.cols, grey.rows).setSize(grey.cols, grey.rows);
    return frame;
}

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"GRAY8 with a padded stride", [](const cv::Mat& g) { return lumaFrame(g, ImgFrame::Type::GRAY8, Width + 64, false); }},
        {"NV12 with a padded stride", [](const cv::Mat& g) { return lumaFrame(g, ImgFrame::Type::NV12, Width + 32, true); }},
        {"RAW8, single channel but neither NV12 nor GRAY8", [](const cv::Mat& g) { return lumaFrame(g, ImgFrame::Type::RAW8, Width, false); }},
        {"BGR888i through the grey conversion", [](const cv::Mat& g) { return colourFrame(g, ImgFrame::Type::BGR888i); }},
        {"RGB161616, 16 bits a sample over their full range as the camera sends them: once refused as no 8-bit image",
         [](const cv::Mat& g) {
             cv::Mat rgb, wide;
             cv::cvtColor(g, rgb, cv::COLOR_GRAY2RGB);
             rgb.convertTo(wide, CV_16U, 257.0);
             auto frame = std::make_shared<ImgFrame>();
             frame->setType(ImgFrame::Type::RGB161616).setSize(g.cols, g.rows).setStride(6 * g.cols);
             frame->setData(std::vector<std::uint8_t>(wide.datastart, wide.dataend));
             frame->transformation.setSourceSize(g.cols, g.rows).setSize(g.cols, g.rows);
             return frame;
         }},
        {"RGBF16F16F16i, half floats: once an OpenCV conversion error", [](const cv::Mat& g) { return colourFrame(g, ImgFrame::Type::RGBF16F16F16i); }},
        {"BGRF16F16F16p, planar half floats", [](const cv::Mat& g) { return colourFrame(g, ImgFrame::Type::BGRF16F16F16p); }},
    };
    return all;
}

TEST(AprilTagEngine, EveryLayoutMatchesTheLibrary) {
    const cv::Mat grey = scene();
    zel::AprilTagConfig config;
    config.quadDecimate = 2;
    const auto expected = directDetect(grey, config);
    ASSERT_EQ(expected.size(), 2u) << "the fixture shows two tags";

    zel::engine::AprilTagDetector detector(1);
    detector.configure(config);
    cv::Mat scratch;
    for(const auto& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        auto frame = layout.make(grey);
        expectSameTags(detector.detect(zel::engine::greyOf(*frame, scratch)), expected);
    }

    // Tag 5's black border spans (136..264, 96..224): top-left, top-right, bottom-right, bottom-left.
    const auto& upright = expected[0].id == 5 ? expected[0] : expected[1];
    ASSERT_EQ(upright.id, 5);
    const zel::Point2f corners[] = {upright.topLeft, upright.topRight, upright.bottomRight, upright.bottomLeft};
    const float want[4][2] = {{136, 96}, {264, 96}, {264, 224}, {136, 224}};
    for(int k = 0; k < 4; ++k) {
        EXPECT_NEAR(corners[k].x, want[k][0] - 0.5f, 1.5f) << "corner " << k;
        EXPECT_NEAR(corners[k].y, want[k][1] - 0.5f, 1.5f) << "corner " << k;
    }
}

TEST(AprilTagEngine, ConfigurationKeepsTheFamilyWhileUnchanged) {
    zel::engine::AprilTagDetector detector(1);
    zel::AprilTagConfig config;
    config.quadThresholds.criticalDegree = 10.0f;
    detector.configure(config);
    EXPECT_FLOAT_EQ(detector.criticalRad(), 0.17453292f);
    EXPECT_FLOAT_EQ(detector.cosCriticalRad(), 0.98480773f);

    // The same family again: parameters applied, family kept. A stale EINVAL left by an earlier
    // call is not the library's error.
    errno = EINVAL;
    config.quadThresholds.criticalDegree = 20.0f;
    EXPECT_NO_THROW(detector.configure(config));
    EXPECT_EQ(detector.familyCreations(), 1);
    EXPECT_FLOAT_EQ(detector.criticalRad(), 0.34906584f);

    errno = EINVAL;
    config.family = Family::TAG_25H9;
    EXPECT_NO_THROW(detector.configure(config));
    EXPECT_EQ(detector.familyCreations(), 2);

    // An unknown family is refused and the current one stays usable.
    zel::AprilTagConfig unknown;
    std::int32_t raw = 9;
    std::memcpy(&unknown.family, &raw, sizeof raw);
    try {
        detector.configure(unknown);
        ADD_FAILURE() << "family 9 was accepted";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported AprilTag family");
    }
    EXPECT_EQ(detector.familyCreations(), 2);
    EXPECT_TRUE(detector.detect(scene()).empty()) << "the 25h9 family finds no 36h11 tags";

    struct ErrorCase {
        int number;
        const char* text;
    };
    const std::vector<ErrorCase> errors = {
        {ENOMEM, "AprilTag node: Unable to add family to detector due to insufficient memory to allocate the tag-family decoder."},
        {EINVAL, "AprilTag node: memory error"},
        {0, nullptr},
        {ENOENT, nullptr},
    };
    for(const auto& e : errors) {
        SCOPED_TRACE(e.number);
        if(e.text == nullptr) {
            EXPECT_NO_THROW(zel::engine::checkLibraryError(e.number));
            continue;
        }
        try {
            zel::engine::checkLibraryError(e.number);
            ADD_FAILURE() << "no error";
        } catch(const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), e.text);
        }
    }
}

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(zel::test::patience(), timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

// Where the node runs: without a device, on QEL2 and on QEL3 on the host, on QEL4 on the (emulated)
// device even when asked to run on the host.
struct Placement {
    const char* name;
    const char* platform;  // nullptr: no device
    bool onHost;
};

class AprilTagNode : public ::testing::TestWithParam<Placement> {};

TEST_P(AprilTagNode, TagsOfEveryFrameWithItsConfiguration) {
    const auto& placement = GetParam();
    std::unique_ptr<zel::test::Emulator> emulator;
    std::shared_ptr<zel::Pipeline> pipeline;
    if(placement.platform == nullptr) {
        pipeline = std::make_shared<zel::Pipeline>(false);
    } else {
        zel::test::EmulatorOptions options;
        options.description = {{"platform", placement.platform}};
        emulator = std::make_unique<zel::test::Emulator>(options);
        pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator->deviceInfo()));
    }
    auto node = pipeline->create<zel::node::AprilTag>();
    node->setRunOnHost(true);
    node->setWaitForConfigInput(true);
    node->initialConfig->quadDecimate = 2;
    auto images = node->inputImage.createInputQueue();
    auto configs = node->inputConfig.createInputQueue();
    auto out = node->out.createOutputQueue(16, false);
    auto passthrough = node->passthroughInputImage.createOutputQueue(16, false);
    pipeline->start();
    EXPECT_EQ(node->runOnHost(), placement.onHost);
    // Reading a running node's properties copies `initialConfig` in while the loop starts.
    EXPECT_EQ(node->getProperties().initialConfig.quadDecimate, 2);

    const cv::Mat grey = scene();
    zel::AprilTagConfig config;
    config.quadDecimate = 2;
    const auto expected = directDetect(grey, config);
    // With a configuration per frame, each frame waits for its own: the first frame is read with the
    // first configuration (a family that finds nothing here), not with the initial one.
    auto first = layouts().front().make(grey);
    first->setSequenceNum(1);
    images->send(first);
    auto other = std::make_shared<zel::AprilTagConfig>(config);
    other->family = Family::TAG_25H9;
    configs->send(other);
    auto tags = next<zel::AprilTags>(out);
    EXPECT_EQ(tags->getSequenceNum(), 1);
    EXPECT_TRUE(tags->aprilTags.empty());
    EXPECT_EQ(next<ImgFrame>(passthrough)->getSequenceNum(), 1);
    std::int64_t sequence = 1;
    for(const auto& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        auto frame = layout.make(grey);
        frame->setSequenceNum(++sequence);
        images->send(frame);
        configs->send(std::make_shared<zel::AprilTagConfig>(config));
        tags = next<zel::AprilTags>(out);
        EXPECT_EQ(tags->getSequenceNum(), sequence);
        EXPECT_EQ(next<ImgFrame>(passthrough)->getSequenceNum(), sequence);
        expectSameTags(tags->aprilTags, expected);
        ASSERT_TRUE(tags->transformation.has_value());
        EXPECT_EQ(tags->transformation->getSize(), std::make_pair(std::size_t(Width), std::size_t(Height)));
    }
    pipeline->stop();
}

INSTANTIATE_TEST_SUITE_P(Platforms,
                         AprilTagNode,
                         ::testing::Values(Placement{"NoDevice", nullptr, true}, Placement{"QEL2", "QEL2", true}, Placement{"QEL3", "QEL3", true},
                                           Placement{"QEL4", "QEL4", false}),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// Tags in the emulated camera's scene. The device's origin camera CAM_A stands at the world's
// origin, so each tag's pose is its pose in that camera's frame.
struct PlacedTag {
    const char* family;
    int id;
    double size;     // metres, the black square's edge
    cv::Vec3d rotation;
    cv::Vec3d translation;
};

const std::vector<PlacedTag>& placedTags() {
    static const std::vector<PlacedTag> tags = {
        {"tag36h11", 5, 0.12, {0, 0, 0}, {-0.15, -0.05, 1.0}},     // facing the camera
        {"tag36h11", 17, 0.14, {0.1, 0.5, 0.2}, {0.2, 0.0, 1.2}},  // turned about all three axes
        {"tag25h9", 3, 0.12, {0, 0, 0}, {-0.05, 0.17, 1.1}},       // another family: never a 36h11 tag
    };
    return tags;
}

nlohmann::json tagScene() {
    nlohmann::json tags = nlohmann::json::array();
    for(const auto& t : placedTags()) {
        tags.push_back({{"family", t.family},
                        {"id", t.id},
                        {"size", t.size},
                        {"pose", {{"rotation", {t.rotation[0], t.rotation[1], t.rotation[2]}}, {"translation", {t.translation[0], t.translation[1], t.translation[2]}}}}});
    }
    return {{"tags", tags}, {"devicePose", {{"rotation", {0, 0, 0}}, {"translation", {0, 0, 0}}}}};
}

// The black square's corners seen through `k`: top-left, top-right, bottom-right, bottom-left of the
// tag's own frame (x along its rows, y down its columns).
std::vector<cv::Point2f> projectedCorners(const PlacedTag& tag, const cv::Matx33d& k) {
    const double h = tag.size / 2;
    const float f = static_cast<float>(h);
    const std::vector<cv::Point3f> corners = {{-f, -f, 0}, {f, -f, 0}, {f, f, 0}, {-f, f, 0}};
    std::vector<cv::Point2f> projected;
    cv::projectPoints(corners, tag.rotation, tag.translation, k, cv::noArray(), projected);
    return projected;
}

// OpenCV's aruco module on the same picture: marker id -> corners, clockwise from the top-left of the
// tag as the family defines it. The module's AprilTag dictionaries hold each code turned by half a
// turn (its drawing of a code is the library's turned upside down), so the corner it lists first is
// the tag's bottom-right.
std::map<int, std::vector<cv::Point2f>> arucoMarkers(const cv::Mat& grey, int dictionary) {
    auto parameters = cv::aruco::DetectorParameters::create();
    parameters->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
    std::vector<int> ids;
    std::vector<std::vector<cv::Point2f>> corners;
    cv::aruco::detectMarkers(grey, cv::aruco::getPredefinedDictionary(dictionary), corners, ids, parameters);
    std::map<int, std::vector<cv::Point2f>> markers;
    for(std::size_t i = 0; i < ids.size(); ++i) markers[ids[i]] = {corners[i][2], corners[i][3], corners[i][0], corners[i][1]};
    return markers;
}

class AprilTagScene : public ::testing::TestWithParam<Placement> {};

// The camera of the emulated device sees the tags of its scene; the node, on the host for QEL2 and on
// the device for QEL4, finds the 36h11 ones with their ids and corners where the placement puts them.
TEST_P(AprilTagScene, TagsOfTheSceneAtTheirPlaces) {
    const auto& placement = GetParam();
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    zel::test::EmulatorOptions options;
    options.description = {{"platform", placement.platform}, {"boardScene", tagScene()}};
    zel::test::Emulator emulator(options);
    auto pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator.deviceInfo()));
    auto camera = pipeline->create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto node = pipeline->create<zel::node::AprilTag>();
    camera->requestOutput({Width, Height}, ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 10.0f)->link(node->inputImage);
    auto out = node->out.createOutputQueue(4, false);
    auto passthrough = node->passthroughInputImage.createOutputQueue(4, false);
    pipeline->start();
    EXPECT_EQ(node->runOnHost(), placement.onHost);

    // The tags of one frame and that frame (both leave the node in that order, frame by frame).
    auto tags = next<zel::AprilTags>(out);
    auto frame = next<ImgFrame>(passthrough);
    while(frame->getSequenceNum() < tags->getSequenceNum()) frame = next<ImgFrame>(passthrough);
    while(tags->getSequenceNum() < frame->getSequenceNum()) tags = next<zel::AprilTags>(out);
    pipeline->stop();
    ASSERT_EQ(frame->getSequenceNum(), tags->getSequenceNum());
    ASSERT_EQ(frame->getType(), ImgFrame::Type::NV12);
    ASSERT_EQ(frame->getWidth(), static_cast<std::uint32_t>(Width));

    const auto m = frame->transformation.getIntrinsicMatrix();
    const cv::Matx33d k(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
    const cv::Mat luma(Height, Width, CV_8UC1, frame->getData().data(), frame->getStride());
    const auto aruco36h11 = arucoMarkers(luma, cv::aruco::DICT_APRILTAG_36h11);
    EXPECT_EQ(aruco36h11.size(), 2u);
    EXPECT_EQ(arucoMarkers(luma, cv::aruco::DICT_APRILTAG_25h9).count(3), 1u) << "the scene shows the 25h9 tag";

    std::map<int, const zel::AprilTag*> found;
    for(const auto& tag : tags->aprilTags) found[tag.id] = &tag;
    EXPECT_EQ(found.size(), tags->aprilTags.size()) << "each tag once";
    EXPECT_EQ(found.count(3), 0u) << "the 25h9 tag is not one of the 36h11 family";
    for(const auto& placed : placedTags()) {
        if(std::string(placed.family) != "tag36h11") continue;
        SCOPED_TRACE("tag " + std::to_string(placed.id));
        ASSERT_EQ(found.count(placed.id), 1u);
        const auto& tag = *found[placed.id];
        EXPECT_EQ(tag.hamming, 0);
        const auto expected = projectedCorners(placed, k);
        const zel::Point2f corners[] = {tag.topLeft, tag.topRight, tag.bottomRight, tag.bottomLeft};
        ASSERT_EQ(aruco36h11.count(placed.id), 1u);
        const auto& theirs = aruco36h11.at(placed.id);
        for(int c = 0; c < 4; ++c) {
            SCOPED_TRACE("corner " + std::to_string(c));
            EXPECT_NEAR(corners[c].x, expected[c].x, 1.0);
            EXPECT_NEAR(corners[c].y, expected[c].y, 1.0);
            EXPECT_NEAR(theirs[c].x, expected[c].x, 1.0) << "aruco";
            EXPECT_NEAR(theirs[c].y, expected[c].y, 1.0) << "aruco";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms,
                         AprilTagScene,
                         ::testing::Values(Placement{"QEL2", "QEL2", true}, Placement{"QEL4", "QEL4", false}),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

}  // namespace
