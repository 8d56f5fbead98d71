// The PointCloud node on the host: settings and encodings of its properties (MessagePack decoded by
// python3-msgpack), input keys, the run loop on hand-made groups (points against cv::rgbd::depthTo3d,
// transforms against Eigen), the coordinate-transformation choices and their errors.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"

namespace {

using zel::CameraBoardSocket;
using zel::Extrinsics;
using zel::ImageManipBackend;
using zel::ImgFrame;
using zel::LengthUnit;
using zel::MessageGroup;
using zel::PointCloudConfig;
using zel::PointCloudData;
using zel::PointCloudProperties;
using Method = zel::PointCloudProperties::ComputeMethod;

// Opens the run loop's steps to the tests.
class TestablePointCloud : public zel::node::PointCloud {
   public:
    using PointCloud::collectStreamFrames;
    using PointCloud::computeStreams;
    using PointCloud::getDepthStream;
    using PointCloud::hasTransformationChanged;
    using PointCloud::haveCommonTargetCoordinateSystem;
    using PointCloud::inSync;
    using PointCloud::initialize;
    using PointCloud::setCoordinateTransformation;
};

// Value initialisation zeroes the sixteen elements, so only the diagonal has to be written. Tests
// take this matrix and change one element to get a nearly-identity or translated transform.
Extrinsics::Matrix4x4 identity4() {
    Extrinsics::Matrix4x4 m{};
    for(int i = 0; i < 4; ++i) m[i][i] = 1.0f;
    return m;
}

// The defaults match the intrinsics that calibrationWithTwoCameras stores for both sockets, so
// change them together. Small test frames keep this 640x400 principal point: in a 32 pixel wide
// frame u - cx runs from -319.5 to -288.5, which puts every valid point left of the optical axis.
struct Camera {
    float fx = 420.0f, fy = 418.0f, cx = 319.5f, cy = 199.5f;
};

// A RAW16 frame of `width` x `height` millimetres (zeros sprinkled in), intrinsics of `camera`,
// extrinsics to `socket` (identity), instance `instance`.
std::shared_ptr<ImgFrame> depthFrame(int width, int height, std::int64_t seq, CameraBoardSocket socket = CameraBoardSocket::CAM_A, unsigned instance = 1,
                                     const Camera& camera = {}) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setWidth(width).setHeight(height).setType(ImgFrame::Type::RAW16);
    frame->setInstanceNum(instance);
    frame->setSequenceNum(seq);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 2);
    // The seed depends on the sequence number alone, so equal numbers and sizes give identical
    // depths, while frames numbered 20 and 21 hold different data and can be told apart in a
    // stacked cloud.
    cv::RNG rng(static_cast<std::uint64_t>(seq) + 1);
    for(std::size_t i = 0; i < bytes.size() / 2; ++i) {
        // Indices 0, 9, 18 and so on become invalid pixels. The upper bound of uniform is
        // exclusive, so the other depths lie in 400..5999 mm. Pixel 0 is thus zero in any frame
        // built here, which is why depth checks look at pixel 1.
        const std::uint16_t d = i % 9 == 0 ? 0 : static_cast<std::uint16_t>(rng.uniform(400, 6000));
        // RAW16 is written low byte first: 400 is 0x0190 and is stored as 0x90, 0x01. depthMat
        // reads the bytes back in the same order.
        bytes[2 * i] = static_cast<std::uint8_t>(d & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(d >> 8);
    }
    frame->setData(std::move(bytes));
    // Source size and current size are equal, so the frame describes an uncropped, unscaled image
    // and the intrinsics below apply directly to its pixel coordinates.
    frame->transformation.setSourceSize(width, height).setSize(width, height);
    frame->transformation.setIntrinsicMatrix({{{camera.fx, 0, camera.cx}, {0, camera.fy, camera.cy}, {0, 0, 1}}});
    // The socket is the destination of the extrinsics, the camera the depth is expressed relative
    // to. The device id is left at its default, which the node reports as '' in its error text.
    frame->transformation.setExtrinsics(Extrinsics(identity4(), socket, LengthUnit::CENTIMETER));
    return frame;
}

// Copies pixel by pixel instead of wrapping the frame's buffer, so the matrix owns its data and
// does not depend on host byte order. The loop reads 2 * width * height bytes, so the frame must
// carry a full payload.
cv::Mat depthMat(const ImgFrame& frame) {
    cv::Mat m(static_cast<int>(frame.getHeight()), static_cast<int>(frame.getWidth()), CV_16UC1);
    const auto data = frame.getData();
    for(std::size_t i = 0; i < m.total(); ++i) {
        m.at<std::uint16_t>(static_cast<int>(i / m.cols), static_cast<int>(i % m.cols)) = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return m;
}

// The group shares the messages with the caller, and a repeated key keeps the last one. Its own
// sequence number is set apart from those of its members, so a test can see whether a cloud took
// its metadata from the group or from a frame.
std::shared_ptr<MessageGroup> groupOf(std::vector<std::pair<std::string, std::shared_ptr<zel::ADatatype>>> members, std::int64_t seq) {
    auto group = std::make_shared<MessageGroup>();
    for(auto& [key, message] : members) group->group[key] = message;
    group->setSequenceNum(seq);
    return group;
}

// Tests queue configuration and groups first and then start the node itself, so the run loop finds
// its input waiting. Others never start it and call the exposed steps directly, which lets them
// read stream state without a second thread changing it.
struct PointCloudFixture : ::testing::Test {
    void SetUp() override {
        node = pipeline.create<TestablePointCloud>();
        node->getPipelineEventDispatcher()->eventsEnabled = false;
        // The queue has to exist before the node starts, or the first clouds would have no
        // receiver. Its 16 places exceed the number of groups a single test sends.
        clouds = node->outputPointCloud.createOutputQueue(16, false);
    }
    // GoogleTest runs this even after a failed ASSERT, so the run loop is ended on early exits
    // too. The stop request must precede the wait, which would otherwise wait for a loop nobody
    // has told to end.
    void TearDown() override {
        node->stop();
        node->wait();
    }
    std::shared_ptr<PointCloudData> nextCloud() {
        return zel::test::nextMessage<PointCloudData>(*clouds);
    }
    // Declared first and therefore destroyed last, after the test's own references to the node and
    // the queue are gone.
    zel::Pipeline pipeline{false};
    std::shared_ptr<TestablePointCloud> node;
    std::shared_ptr<zel::MessageQueue> clouds;
};

// The checks form one sequence on a single node: each step starts from the method, count and
// device left by the step before, so reordering them changes the expected values.
TEST(PointCloudSettings, ComputeMethodTable) {
    zel::Pipeline pipeline(false);
    auto pc = pipeline.create<zel::node::PointCloud>();
    // The default properties store numThreads 2 with method 0, the plain CPU. getNumThreads
    // reports the count in effect for the method, not the stored number.
    EXPECT_EQ(pc->getNumThreads(), 1u) << "CPU counts one thread";
    // A request for zero threads is raised to one before it is stored, so the stored and reported
    // counts agree.
    pc->useCPUMT(0);
    EXPECT_EQ(pc->properties.numThreads, 1u);
    EXPECT_EQ(pc->getNumThreads(), 1u);
    pc->useCPU();
    // On the CPU the method follows the count: 4 gives CPU_MT, 1 gives CPU, and 0 is stored as 1
    // and gives CPU as well.
    pc->setNumThreads(4);
    EXPECT_EQ(pc->properties.computeMethod, Method::CPU_MT) << "more than one thread selects CPU_MT";
    pc->setNumThreads(1);
    EXPECT_EQ(pc->properties.computeMethod, Method::CPU);
    pc->setNumThreads(0);
    EXPECT_EQ(pc->properties.numThreads, 1u);
    EXPECT_EQ(pc->properties.computeMethod, Method::CPU);
    pc->useGPU(0);
    pc->setNumThreads(8);
    EXPECT_EQ(pc->properties.computeMethod, Method::GPU) << "GPU stays";
    EXPECT_EQ(pc->getNumThreads(), 8u);

    // Written directly because the GPU step above left 8 in the field. setBackend(CPU) then
    // chooses between CPU and CPU_MT from this stored count, and 2 selects CPU_MT.
    pc->properties.numThreads = 2;
    pc->useGPU(1);
    pc->setBackend(ImageManipBackend::CPU);
    EXPECT_EQ(pc->properties.computeMethod, Method::CPU_MT) << "back to the CPU with the default 2 threads";
    EXPECT_EQ(pc->properties.numThreads, 2u);
    EXPECT_EQ(pc->properties.gpuDevice, 1u);
    // The GPU index chosen by useGPU(1) outlives the detour over the CPU, so switching the backend
    // back needs no device argument.
    pc->setBackend(ImageManipBackend::GPU);
    EXPECT_EQ(pc->properties.computeMethod, Method::GPU);
    EXPECT_EQ(pc->properties.gpuDevice, 1u);
    pc->useCPU();
    // Starting from useCPU shows that DEFAULT actively selects the GPU rather than keeping the
    // current method.
    pc->setBackend(ImageManipBackend::DEFAULT);
    EXPECT_EQ(pc->getBackend(), ImageManipBackend::GPU);

    struct Case {
        const char* why;
        std::function<void()> call;
        const char* text;
    };
    const Case errors[] = {
        {"backend above 3", [&] { pc->setBackend(static_cast<ImageManipBackend>(4)); }, "Unknown PointCloud backend"},
        {"hardware backend", [&] { pc->setBackend(ImageManipBackend::HW); }, "PointCloud does not support the HW backend"},
        {"stored method 7, getBackend", [&] { pc->properties.computeMethod = static_cast<Method>(7); pc->getBackend(); }, "Unknown PointCloud compute method"},
        {"stored method 7, setNumThreads", [&] { pc->setNumThreads(3); }, "Unknown PointCloud compute method"},
    };
    // The order of the table matters: the third entry leaves method 7 in the properties, and the
    // fourth depends on finding it there.
    for(const Case& c : errors) {
        SCOPED_TRACE(c.why);
        // Only invalid_argument is caught. An exception of another type leaves the loop and fails
        // the test, so the type is checked along with the text.
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(pc->properties.numThreads, 3u) << "the count is stored before the method is checked";
}

TEST(PointCloudSettings, PropertiesEncodings) {
    const PointCloudProperties defaults;
    std::vector<std::uint8_t> json;
    defaults.serialize(json, zel::SerializationType::JSON);
    const std::string text(json.begin(), json.end());
    // Keys in byte order, compact, null system timestamp, the identity as four rows.
    EXPECT_EQ(text.rfind("{\"computeMethod\":0,\"gpuDevice\":0,\"initialConfig\":{\"Buffer::sequenceNum\":0,", 0), 0u) << text;
    EXPECT_NE(text.find("\"Buffer::tsSystem\":null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"lengthUnit\":2"), std::string::npos);
    EXPECT_NE(text.find("\"targetCameraSocket\":-1"), std::string::npos);
    EXPECT_NE(text.find("\"targetHousingCS\":-1"), std::string::npos);
    EXPECT_NE(text.find("\"targetDeviceId\":\"\""), std::string::npos);
    EXPECT_NE(text.find("\"transformationMatrix\":[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]]"), std::string::npos) << text;
    // Matching the closing brace of initialConfig together with the last two keys fixes their
    // order and shows that nothing follows numThreads.
    EXPECT_NE(text.find("},\"numFramesPool\":4,\"numThreads\":2}"), std::string::npos) << text;

    // The MessagePack form, decoded by python3-msgpack, is the same object.
    std::vector<std::uint8_t> packed;
    defaults.serialize(packed, zel::SerializationType::JSON_MSGPACK);
    const zel::test::ScratchDir scratch("pointcloud-props");
    const std::string packedPath = scratch.write("props.msgpack", packed), decodedPath = (scratch.path() / "props.json").string();
    // An independent decoder is used so that an encoding error cannot be hidden by a matching
    // decoding error. The host needs /usr/bin/python3 with the msgpack module; without it the
    // command returns non-zero and the test stops at the assertion.
    const std::string command = "/usr/bin/python3 -c \"import json,msgpack,sys; print(json.dumps(msgpack.unpackb(open(sys.argv[1],'rb').read())))\" " + packedPath
                                + " > " + decodedPath;
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Both sides are parsed before the comparison because json.dumps puts spaces after separators
    // while the node's JSON is compact, so equal objects still differ as text.
    EXPECT_EQ(nlohmann::json::parse(zel::test::fileText(decodedPath)), nlohmann::json::parse(text));

    // libnop appends behind what the vector already holds.
    std::vector<std::uint8_t> alone, appended{0xde, 0xad};
    defaults.serialize(alone, zel::SerializationType::LIBNOP);
    defaults.serialize(appended, zel::SerializationType::LIBNOP);
    ASSERT_EQ(appended.size(), alone.size() + 2);
    EXPECT_EQ(appended[0], 0xde);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), appended.begin() + 2));

    std::vector<std::uint8_t> untouched{1};
    EXPECT_THROW(defaults.serialize(untouched, static_cast<zel::SerializationType>(3)), std::invalid_argument);
}

TEST(PointCloudSettings, InputKeysAndTargets) {
    zel::Pipeline pipeline(false);
    auto pc = pipeline.create<zel::node::PointCloud>();
    // Comparing addresses shows that the empty key yields the built-in depth input itself, not a
    // separate entry with an empty name.
    EXPECT_EQ(&pc->getDepthInput(""), &pc->inputDepth);
    // Asking for an unknown key creates its input. "b" is requested before "a" so that the sorted
    // list below proves key order rather than creation order, and the colour input "a" must not
    // add a second depth name.
    pc->getDepthInput("b");
    pc->getDepthInput("a");
    pc->getColorInput("a");
    EXPECT_EQ(pc->getDepthInputNames(), (std::vector<std::string>{"", "a", "b"}));
    EXPECT_FALSE(pc->getDepthInput("b").getBlocking());
    EXPECT_EQ(pc->getDepthInput("b").getMaxSize(), 4u);
    EXPECT_EQ(zel::node::PointCloud::getColorInputKey("left"), "color/left");

    pc->setTargetCoordinateSystem("dev-2", zel::HousingCoordinateSystem::VESA_A);
    EXPECT_EQ(pc->initialConfig->getCoordinateSystemType(), PointCloudConfig::CoordinateSystemType::HOUSING);
    const auto& props = pc->getProperties();
    EXPECT_EQ(props.initialConfig.getTargetDeviceId(), "dev-2") << "getProperties copies the configuration in";
    EXPECT_EQ(props.initialConfig.getTargetHousingCS(), zel::HousingCoordinateSystem::VESA_A);

    // The values sit on the edges of the named range: -1 and 30 are the last valid ones at either
    // end, -2 and 31 the first invalid ones, and 19 and 20 lie on both sides of the step from
    // camera names to housing names.
    const std::pair<int, const char*> names[] = {{-1, "AUTO"}, {0, "CAM_A"}, {19, "FRONT_CAM_J"}, {20, "VESA_A"}, {30, "IMU"}, {31, "UNKNOWN"}, {-2, "UNKNOWN"}};
    for(const auto& [value, name] : names) EXPECT_EQ(zel::toString(static_cast<zel::HousingCoordinateSystem>(value)), name);
}

TEST_F(PointCloudFixture, OrganizedAndSparseCloudsMatchDepthTo3d) {
    auto config = std::make_shared<PointCloudConfig>();
    config->setOrganized(true);
    // depthTo3d takes 16-bit depth as millimetres and returns metres, so the cloud has to be in
    // metres for a direct comparison.
    config->setLengthUnit(LengthUnit::METER);
    node->inputConfig.send(config);
    const auto depth = depthFrame(64, 40, 7);
    // Frame number 7 and group number 70 differ on purpose: the cloud's sequence number tells
    // which of the two supplied the metadata.
    node->inSync.send(groupOf({{"depth", depth}}, 70));
    node->start();
    auto cloud = nextCloud();
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->getWidth(), 64u);
    EXPECT_EQ(cloud->getHeight(), 40u);
    EXPECT_EQ(cloud->getSequenceNum(), 7) << "a single stream takes the depth frame's metadata";
    EXPECT_FALSE(cloud->isColor());

    const Camera cam;
    cv::Mat reference;
    cv::rgbd::depthTo3d(depthMat(*depth), cv::Mat(cv::Matx33d(cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1)), reference);
    const auto points = cloud->getPoints();
    ASSERT_EQ(points.size(), 64u * 40u);
    float maxZ = 0.0f;
    for(std::size_t i = 0; i < points.size(); ++i) {
        // Points are stored row by row, so index 65 of this 64 pixel wide cloud is row 1, column
        // 1.
        const cv::Vec3f e = reference.at<cv::Vec3f>(static_cast<int>(i / 64), static_cast<int>(i % 64));
        // The reference marks zero depth as NaN, and a comparison against NaN would fail, so these
        // pixels are checked on their own and left out of the maximum.
        if(std::isnan(e[2])) {
            EXPECT_EQ(points[i].z, 0.0f) << "zero depth keeps its place in an organized cloud";
            continue;
        }
        // The limit combines an absolute and a relative part: for x = -2 m it is 1e-5 + 2e-5 =
        // 3e-5 m. The check on z is purely relative, which works because valid depths are at least
        // 0.4 m.
        EXPECT_NEAR(points[i].x, e[0], 1e-5f + 1e-5f * std::fabs(e[0]));
        EXPECT_NEAR(points[i].z, e[2], 1e-6f * e[2]);
        maxZ = std::max(maxZ, points[i].z);
    }
    EXPECT_FLOAT_EQ(cloud->getMaxZ(), maxZ) << "the bounding box is recomputed";

    // A sparse configuration drops the zero-depth points.
    config = std::make_shared<PointCloudConfig>();
    node->inputConfig.send(config);
    node->inSync.send(groupOf({{"depth", depthFrame(64, 40, 8)}}, 80));
    cloud = nextCloud();
    ASSERT_NE(cloud, nullptr);
    // A sparse cloud is one row whose width is the number of points. Of the 2560 pixels, 285 have
    // an index divisible by 9 and are zero, which leaves 2275 points.
    EXPECT_EQ(cloud->getHeight(), 1u);
    EXPECT_EQ(cloud->getWidth(), cloud->getPoints().size());
    EXPECT_LT(cloud->getPoints().size(), 64u * 40u);
    // The bound separates the units as well as the zeros: depths start at 400 in millimetres but
    // stay below 6 in metres, so a unit carried over from the previous configuration would fail
    // here.
    for(const auto& p : cloud->getPoints()) ASSERT_GT(p.z, 100.0f) << "millimetres again, no zero point";
}

TEST_F(PointCloudFixture, StreamsStackInKeyOrderAndBadGroupsAreSkipped) {
    auto config = std::make_shared<PointCloudConfig>();
    config->setOrganized(true);
    node->inputConfig.send(config);

    struct Case {
        const char* why;
        std::shared_ptr<MessageGroup> group;
    };
    auto shortFrame = depthFrame(640, 400, 1);
    auto bytes = std::vector<std::uint8_t>(shortFrame->getData().begin(), shortFrame->getData().end());
    // A full 640x400 RAW16 payload is 640 * 400 * 2 = 512000 bytes, so this one is short by
    // exactly one pixel, the smallest shortage possible in whole pixels.
    bytes.resize(511998);
    shortFrame->setData(std::move(bytes));
    const Case skipped[] = {
        {"only colour, no depth key", groupOf({{"color", depthFrame(8, 8, 2)}}, 1)},
        {"a named depth entry that is no image", groupOf({{"depth", depthFrame(8, 8, 3)}, {"depth/left", std::make_shared<zel::Buffer>()}}, 2)},
        {"a RAW16 payload of 511998 bytes for 640x400", groupOf({{"depth", shortFrame}}, 3)},
    };
    // The bad groups go in ahead of the good one. If one of them produced a cloud, it would be
    // read first and its sequence number would be 1, 2 or 3 instead of 99.
    for(const Case& c : skipped) node->inSync.send(c.group);
    // The default stream comes first, so it gives the instance number and the first rows.
    const auto left = depthFrame(640, 400, 20, CameraBoardSocket::CAM_A, 2);
    const auto main = depthFrame(640, 400, 21, CameraBoardSocket::CAM_A, 5);
    // The named stream is listed first here, but the group's keys are ordered and "depth" sorts
    // before "depth/left", so the order of insertion must not influence the stacking.
    node->inSync.send(groupOf({{"depth/left", left}, {"depth", main}}, 99));
    node->start();
    auto cloud = nextCloud();
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->getSequenceNum(), 99) << "the skipped groups produce nothing; several streams take the group's metadata";
    EXPECT_EQ(cloud->getWidth(), 640u);
    // The streams are stacked vertically: the width stays 640 and the two heights add up, 400 +
    // 400.
    EXPECT_EQ(cloud->getHeight(), 800u);
    EXPECT_EQ(cloud->getInstanceNum(), 5u);
    const auto points = cloud->getPoints();
    ASSERT_EQ(points.size(), 640u * 800u);
    const auto mainDepth = depthMat(*main), leftDepth = depthMat(*left);
    // Index 1 is used because pixel 0 has zero depth in both frames and could not tell them apart.
    // The second stream starts after 640 * 400 = 256000 points, so its pixel 1 is point 256001.
    EXPECT_EQ(points[1].z, static_cast<float>(mainDepth.at<std::uint16_t>(0, 1)));
    EXPECT_EQ(points[640u * 400u + 1].z, static_cast<float>(leftDepth.at<std::uint16_t>(0, 1)));
}

TEST_F(PointCloudFixture, ColourFromAnAlignedFrameAndRejectedColour) {
    auto config = std::make_shared<PointCloudConfig>();
    config->setOrganized(true);
    node->inputConfig.send(config);
    const auto depth = depthFrame(16, 8, 1);
    auto colour = std::make_shared<ImgFrame>();
    colour->setWidth(16).setHeight(8).setType(ImgFrame::Type::RGB888i);
    std::vector<std::uint8_t> rgb(16 * 8 * 3);
    // Each byte holds its own index modulo 256, so the colour of a pixel reveals where it was
    // read: pixel 5 starts at byte 15 and must come out as 15, 16, 17.
    for(std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
    colour->setData(rgb);
    // Sharing the depth frame's transformation and size makes the colour image aligned, so colours
    // can be taken pixel for pixel.
    colour->transformation = depth->transformation;
    auto shortColour = std::make_shared<ImgFrame>(*colour);
    // Ten bytes stand against the 16 * 8 * 3 = 384 that the declared size needs. Width, height and
    // type remain valid, so only a check of the payload length can reject this frame.
    shortColour->setData(std::vector<std::uint8_t>(10));
    node->inSync.send(groupOf({{"depth", depth}, {"color", colour}}, 1));
    node->inSync.send(groupOf({{"depth", depth}, {"color", shortColour}}, 2));
    node->start();
    auto cloud = nextCloud();
    ASSERT_NE(cloud, nullptr);
    ASSERT_TRUE(cloud->isColor());
    const auto points = cloud->getPointsRGB();
    ASSERT_EQ(points.size(), 128u);
    EXPECT_EQ(points[5].r, 15);
    EXPECT_EQ(points[5].g, 16);
    EXPECT_EQ(points[5].b, 17);
    // Point 0 has zero depth, yet in the organized cloud it still gets an opaque alpha.
    EXPECT_EQ(points[0].a, 255);
    // A rejected colour frame does not discard the group: the depth still gives a cloud, only
    // without colour.
    cloud = nextCloud();
    ASSERT_NE(cloud, nullptr);
    EXPECT_FALSE(cloud->isColor()) << "a colour payload shorter than w*h*3 is never read";
}

// Camera B sits 7.5 cm to the right of camera A, turned by 0.1 rad about y (the calibration stores B -> A).
zel::CalibrationHandler calibrationWithTwoCameras(Eigen::Isometry3f& bToA) {
    bToA = Eigen::Isometry3f::Identity();
    bToA.rotate(Eigen::AngleAxisf(0.1f, Eigen::Vector3f::UnitY()));
    // pretranslate applies the offset after the rotation, so a point maps as pA = R * pB + t with
    // t in camera A's axes. Using translate instead would rotate t and no longer match the values
    // handed to the calibration.
    bToA.pretranslate(Eigen::Vector3f(7.5f, 0.2f, -0.1f));
    zel::CalibrationHandler calibration;
    for(auto socket : {CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B}) {
        calibration.setCameraIntrinsics(socket, {{420.0f, 0.0f, 319.5f}, {0.0f, 418.0f, 199.5f}, {0.0f, 0.0f, 1.0f}}, std::make_tuple(640, 400));
    }
    std::vector<std::vector<float>> rotation(3, std::vector<float>(3));
    for(int r = 0; r < 3; ++r)
        for(int c = 0; c < 3; ++c) rotation[r][c] = bToA.linear()(r, c);
    // The translation repeats the numbers given to pretranslate, in centimetres. Both must change
    // together, because the tests compute their expected points from bToA while the node works
    // from the calibration.
    calibration.setCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_A, rotation, {7.5f, 0.2f, -0.1f}, {7.5f, 0.0f, 0.0f});
    return calibration;
}

TEST_F(PointCloudFixture, CameraSocketTargetMatchesTheHandComposedTransform) {
    Eigen::Isometry3f bToA;
    // The empty device id matches the one in the depth frame's extrinsics, so frame and target
    // count as the same device and this calibration is sufficient.
    node->setDeviceCalibration("", calibrationWithTwoCameras(bToA));
    node->setTargetCoordinateSystem(CameraBoardSocket::CAM_B);
    node->initialConfig->setOrganized(true);
    const auto depth = depthFrame(32, 20, 4);
    node->inSync.send(groupOf({{"depth", depth}}, 1));
    node->start();
    auto cloud = nextCloud();
    ASSERT_NE(cloud, nullptr);

    // The calibration stores B to A, but moving points measured by A into B's system needs the
    // opposite direction, hence the inverse.
    Eigen::Isometry3f aToBmm = bToA.inverse();
    // Only the translation carries a unit; the rotation stays as it is. The inverse offset in x is
    // about -7.47 cm and becomes about -74.7 mm.
    aToBmm.translation() *= 10.0f;  // centimetres to the cloud's millimetres
    const Camera cam;
    const auto d = depthMat(*depth);
    const auto points = cloud->getPoints();
    ASSERT_EQ(points.size(), 640u);
    for(int v = 0; v < 20; ++v) {
        for(int u = 0; u < 32; ++u) {
            const float z = d.at<std::uint16_t>(v, u);
            const auto& p = points[static_cast<std::size_t>(v) * 32 + u];
            // Invalid pixels must stay at zero and not be transformed. Moved like a real point,
            // the origin would end up at z of about -6.5 mm.
            if(z == 0.0f) {
                EXPECT_EQ(p.z, 0.0f);
                continue;
            }
            // The pinhole model turns pixel and depth into a point of camera A, x = (u - cx) * z /
            // fx and likewise for y, before the transform moves it into camera B.
            const Eigen::Vector3f expected = aToBmm * Eigen::Vector3f((u - cam.cx) * z / cam.fx, (v - cam.cy) * z / cam.fy, z);
            // The tolerance grows with the depth because rotation errors do too: 0.8 mm at 400 mm
            // and about 12 mm at 6000 mm.
            EXPECT_NEAR(p.x, expected.x(), 2e-3f * z);
            EXPECT_NEAR(p.y, expected.y(), 2e-3f * z);
            EXPECT_NEAR(p.z, expected.z(), 2e-3f * z);
        }
    }
    const Extrinsics out = cloud->getTransformation().getExtrinsics();
    EXPECT_EQ(out.toCameraSocket, CameraBoardSocket::CAM_B) << "the cloud's extrinsics name the target";
    EXPECT_NEAR(out.getTransformationMatrix(false, LengthUnit::MILLIMETER)[0][3], aToBmm.translation().x(), 1e-2f);
}

TEST_F(PointCloudFixture, TransformationChoicesAndErrors) {
    Eigen::Isometry3f bToA;
    const auto calibration = calibrationWithTwoCameras(bToA);
    const auto depth = depthFrame(8, 4, 1);
    auto& stream = node->getDepthStream("");

    // The custom matrix counts as the identity within 1e-6.
    struct Custom {
        const char* why;
        float offDiagonal;
        bool composed;
    };
    // The order adds a check: the first case leaves targetExtrinsics set, so the second passes
    // only if the node clears it again. In both cases the output stays relative to the depth
    // frame's own socket.
    for(const Custom& c : {Custom{"2e-6 off the identity is a custom matrix", 2e-6f, true}, Custom{"5e-7 off the identity is the identity", 5e-7f, false}}) {
        SCOPED_TRACE(c.why);
        PointCloudConfig config;
        auto m = identity4();
        m[0][1] = c.offDiagonal;
        config.setTransformationMatrix(m);
        node->setCoordinateTransformation(stream, *depth, config);
        EXPECT_EQ(stream.targetExtrinsics.has_value(), c.composed);
        EXPECT_EQ(stream.outputExtrinsics.toCameraSocket, CameraBoardSocket::CAM_A);
    }

    // Target socket equal to the reference socket on the same device: E is the identity.
    node->setDeviceCalibration("", calibration);
    PointCloudConfig same;
    same.setTargetCoordinateSystem(CameraBoardSocket::CAM_A);
    node->setCoordinateTransformation(stream, *depth, same);
    // Unlike a custom identity matrix, which leaves targetExtrinsics empty, an explicit target is
    // stored even when the resulting transform is the identity.
    ASSERT_TRUE(stream.targetExtrinsics.has_value());
    const auto r = stream.targetExtrinsics->getTransformationMatrix(false, LengthUnit::MILLIMETER);
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j) EXPECT_NEAR(r[i][j], i == j ? 1.0f : 0.0f, 1e-6f);

    struct Failure {
        const char* why;
        std::function<void(PointCloudConfig&, ImgFrame&)> setup;
        const char* text;
    };
    const Failure failures[] = {
        {"depth extrinsics towards AUTO",
         [](PointCloudConfig&, ImgFrame& f) { f.transformation.setExtrinsics(Extrinsics(identity4(), CameraBoardSocket::AUTO, LengthUnit::CENTIMETER)); },
         "PointCloud: depth frame extrinsics toCameraSocket is AUTO. Ensure the depth frame has valid extrinsics with a specific camera socket set."},
        {"target on another device without a multi-device calibration",
         [](PointCloudConfig& c, ImgFrame&) { c.setTargetCoordinateSystem("dev-B", CameraBoardSocket::CAM_A); },
         "PointCloud: the target coordinate system lives on device 'dev-B' while the depth frame is expressed relative to device ''. Transforming between "
         "devices requires a multi-device calibration on the pipeline (Pipeline::setMultiDeviceCalibration) that connects both devices."},
    };
    for(const Failure& f : failures) {
        SCOPED_TRACE(f.why);
        PointCloudConfig config;
        // The setup works on a fresh copy of the frame, so the AUTO socket of the first case does
        // not reach the second or the shared depth frame.
        ImgFrame frame(*depth);
        f.setup(config, frame);
        // Remembered before the call because the node must finish its checks before it touches the
        // stream. A partly applied target would show up as a changed socket.
        const auto before = stream.outputExtrinsics.toCameraSocket;
        try {
            node->setCoordinateTransformation(stream, frame, config);
            ADD_FAILURE() << "no error";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), f.text);
        }
        EXPECT_EQ(stream.outputExtrinsics.toCameraSocket, before) << "a failure keeps the previous state";
    }

    // Type 0 with another device id builds no bridge; the id lands in the custom target only.
    PointCloudConfig other;
    other.setTargetCoordinateSystem("dev-B", CameraBoardSocket::CAM_A);
    // Overwritten after the setter, so the configuration still holds the device id "dev-B" while
    // its type no longer asks for a target system.
    other.coordSystemType = PointCloudConfig::CoordinateSystemType::NONE;
    auto m = identity4();
    // The offset keeps the matrix away from the identity. With an identity matrix targetExtrinsics
    // would be empty and there would be no device id to look at.
    m[2][3] = 5.0f;
    other.setTransformationMatrix(m);
    node->setCoordinateTransformation(stream, *depth, other);
    ASSERT_TRUE(stream.targetExtrinsics.has_value());
    EXPECT_EQ(stream.targetExtrinsics->toDeviceId, "dev-B");
    EXPECT_EQ(stream.outputExtrinsics.toDeviceId, "");

    // The same transformation twice: changed once, then not.
    auto& fresh = node->getDepthStream("fresh");
    // The call is not a pure query: it also remembers the frame's transformation. A new stream has
    // nothing remembered and reports a change, and the second call compares equal.
    EXPECT_TRUE(node->hasTransformationChanged(fresh, *depth));
    EXPECT_FALSE(node->hasTransformationChanged(fresh, *depth));
}

TEST_F(PointCloudFixture, CommonTargetCheckTable) {
    struct Case {
        const char* why;
        std::string deviceA;
        CameraBoardSocket socketA;
        std::string deviceB;
        CameraBoardSocket socketB;
        bool compatible;
    };
    const Case cases[] = {
        {"same device, CAM_A and AUTO", "d1", CameraBoardSocket::CAM_A, "d1", CameraBoardSocket::AUTO, true},
        {"same device, CAM_A and CAM_B", "d1", CameraBoardSocket::CAM_A, "d1", CameraBoardSocket::CAM_B, false},
        {"different devices", "d1", CameraBoardSocket::CAM_A, "d2", CameraBoardSocket::CAM_A, false},
        {"same device and socket", "d1", CameraBoardSocket::CAM_C, "d1", CameraBoardSocket::CAM_C, true},
    };
    // The images may be null here because the check needs only the keys, through which it reaches
    // the output extrinsics kept for each stream.
    const std::vector<TestablePointCloud::StreamFrames> frames{{"", nullptr, nullptr}, {"b", nullptr, nullptr}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The four fields that differ between cases are all rewritten on each pass, so no case
        // depends on the one before. AUTO is accepted beside CAM_A on one device, while equal
        // sockets on different devices are refused.
        node->getDepthStream("").outputExtrinsics.toDeviceId = c.deviceA;
        node->getDepthStream("").outputExtrinsics.toCameraSocket = c.socketA;
        node->getDepthStream("b").outputExtrinsics.toDeviceId = c.deviceB;
        node->getDepthStream("b").outputExtrinsics.toCameraSocket = c.socketB;
        EXPECT_EQ(node->haveCommonTargetCoordinateSystem(frames), c.compatible);
    }
}

TEST_F(PointCloudFixture, ComputeStreamsRaisesTheFirstErrorAfterAllTasks) {
    // Streams 0 and 2 were never initialised, so their engines refuse; stream 1 computes.
    const auto depth = depthFrame(8, 4, 1);
    PointCloudConfig config;
    // Only "b" receives intrinsics. It stands between two failing streams, so the test covers a
    // failure both before and after the stream that works.
    node->initialize(node->getDepthStream("b"), *depth, config);
    const std::vector<TestablePointCloud::StreamFrames> frames{{"a", depth, nullptr}, {"b", depth, nullptr}, {"c", depth, nullptr}};
    PointCloudData cloud;
    try {
        node->computeStreams<zel::Point3f>(frames, true, cloud);
        ADD_FAILURE() << "no error";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Intrinsics not set");
    }
    // The count is 8 * 4 = 32 and includes the zero-depth pixels 0, 9, 18 and 27. The error of "a"
    // is held back until the other tasks are done and does not cancel them.
    EXPECT_EQ(node->getDepthStream("b").points.size(), 32u) << "stream 1's task ran to its end";

    PointCloudData empty;
    // An empty list of streams is no error: it counts zero points and leaves the cloud's data
    // empty.
    EXPECT_EQ(node->computeStreams<zel::Point3f>({}, true, empty), 0u);
    EXPECT_TRUE(empty.getData().empty());
}

}  // namespace
