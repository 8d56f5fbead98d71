// The RGBD node on the host, fed hand-made groups: the cloud against cv::rgbd::depthTo3d, the
// RGBDData pair, first-group checks and the per-group geometry checks.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/rgbd.hpp>

#include "support/Wait.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/node/RGBD.hpp"

namespace {

using zel::ImgFrame;
using zel::MessageGroup;

// Republishes two members of the base as public, so a test can queue hand-made groups on inSync
// itself and can call initialize directly, catching its exception in the test body.
class TestableRGBD : public zel::node::RGBD {
   public:
    using RGBD::initialize;
    using RGBD::inSync;
};

// The principal point is the centre of a 32 x 24 picture: (32 - 1) / 2 = 15.5 and (24 - 1) / 2 =
// 11.5. The smaller pictures of the other tests carry the same numbers, but those tests compare no
// coordinates.
constexpr float kFx = 210.0f, kFy = 209.0f, kCx = 15.5f, kCy = 11.5f;

// Call it after setCvFrame, since both sizes of the transformation are taken from the frame's own
// width and height. The frame is changed in place and the same pointer is returned.
std::shared_ptr<ImgFrame> withIntrinsics(std::shared_ptr<ImgFrame> frame) {
    frame->transformation.setSourceSize(frame->getWidth(), frame->getHeight()).setSize(frame->getWidth(), frame->getHeight());
    frame->transformation.setIntrinsicMatrix({{{kFx, 0, kCx}, {0, kFy, kCy}, {0, 0, 1}}});
    return frame;
}

// The instance defaults to 0, as in colourFrame, so a pair counts as aligned unless a test asks
// for another number. No sequence number is set here.
std::shared_ptr<ImgFrame> depthFrame(const cv::Mat& depth, unsigned instance = 0) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(depth, ImgFrame::Type::RAW16);
    frame->setInstanceNum(instance);
    return withIntrinsics(frame);
}

// Only the colour frame is numbered, so a cloud that reports 42 has taken its sequence number from
// the colour side of the pair.
std::shared_ptr<ImgFrame> colourFrame(const cv::Mat& rgb, ImgFrame::Type type, unsigned instance = 0) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(rgb, type);
    frame->setInstanceNum(instance);
    frame->setSequenceNum(42);
    return withIntrinsics(frame);
}

// A null frame leaves its key out of the group instead of storing a null pointer, so looking that
// member up fails as an absent key. FirstGroupChecks relies on this for its last case.
std::shared_ptr<MessageGroup> pair(std::shared_ptr<ImgFrame> colour, std::shared_ptr<ImgFrame> depth) {
    auto group = std::make_shared<MessageGroup>();
    if(colour) group->group["inColorSync"] = colour;
    if(depth) group->group["inDepthSync"] = depth;
    return group;
}

// The constant seed gives the same picture for the same size on every call. Depths run from 500 to
// 3999, as the upper bound of a uniform integer fill is excluded.
cv::Mat testDepth(int width, int height) {
    cv::Mat depth(height, width, CV_16UC1);
    cv::RNG(5).fill(depth, cv::RNG::UNIFORM, 500, 4000);
    // One pixel, row 2 and column 3, has no depth, so the zero-depth path is met in each picture.
    // The size must therefore be at least 4 x 3.
    depth.at<std::uint16_t>(2, 3) = 0;
    return depth;
}

struct RgbdFixture : ::testing::Test {
    void SetUp() override {
        node = pipeline.create<TestableRGBD>();
        node->getPipelineEventDispatcher()->eventsEnabled = false;
    }
    // Stops the node before waiting for it, as a wait on a node still running might not return.
    // This also runs after FirstGroupChecks, which never starts the node.
    void TearDown() override {
        node->stop();
        node->wait();
    }
    zel::Pipeline pipeline{false};
    std::shared_ptr<TestableRGBD> node;
};

TEST_F(RgbdFixture, CloudAndPairFromAGroupWithConvertedColour) {
    const cv::Mat depth = testDepth(32, 24);
    cv::Mat bgr(24, 32, CV_8UC3);
    cv::RNG(9).fill(bgr, cv::RNG::UNIFORM, 0, 256);
    // Handed over as BGR888p, so the node has to convert the colour before it can pair it with
    // depth. The pointer is kept to see that conversion on this very frame later.
    auto colour = colourFrame(bgr, ImgFrame::Type::BGR888p);
    node->setDepthUnit(zel::LengthUnit::MILLIMETER);
    node->useCPUMT(3);
    // Both queues exist before the group is sent and the node started, so the single result cannot
    // be produced before someone listens.
    auto clouds = node->pcl.createOutputQueue(4, false);
    auto pairs = node->rgbd.createOutputQueue(4, false);
    node->inSync.send(pair(colour, depthFrame(depth)));
    node->start();
    const auto cloud = zel::test::nextMessage<zel::PointCloudData>(*clouds);
    const auto rgbd = zel::test::nextMessage<zel::RGBDData>(*pairs);
    ASSERT_NE(cloud, nullptr);
    ASSERT_NE(rgbd, nullptr);
    EXPECT_EQ(cloud->getSequenceNum(), 42);
    EXPECT_EQ(cloud->getWidth(), 32u);
    EXPECT_EQ(cloud->getHeight(), 24u);
    EXPECT_EQ(colour->getType(), ImgFrame::Type::RGB888i) << "converted in place";
    // Compares pointers, not pixels: the pair must hold the same frame object that was sent in.
    EXPECT_EQ(std::get<std::shared_ptr<ImgFrame>>(*rgbd->getRGBFrame()), colour) << "the pair carries the converted frame";

    cv::Mat reference;
    // For 16-bit input depthTo3d divides by 1000 and marks zero depth as NaN, which is why the
    // node is set to millimetres above and why NaN gets its own branch below.
    cv::rgbd::depthTo3d(depth, cv::Mat(cv::Matx33d(kFx, 0, kCx, 0, kFy, kCy, 0, 0, 1)), reference);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const auto points = cloud->getPointsRGB();
    ASSERT_EQ(points.size(), 32u * 24u) << "every pixel, zero depth included";
    for(int v = 0; v < 24; ++v) {
        for(int u = 0; u < 32; ++u) {
            const auto& p = points[static_cast<std::size_t>(v) * 32 + u];
            const cv::Vec3f e = reference.at<cv::Vec3f>(v, u);
            const cv::Vec3b c = rgb.at<cv::Vec3b>(v, u);
            EXPECT_EQ(p.r, c[0]);
            EXPECT_EQ(p.b, c[2]);
            // The two sides differ on purpose here: OpenCV gives NaN where the node gives the
            // origin, and a comparison with NaN would fail whatever the node wrote.
            if(std::isnan(e[2])) {
                EXPECT_EQ(p.z, 0.0f);
                EXPECT_EQ(p.x, 0.0f);
                continue;
            }
            // The absolute part carries the check near the principal point, where x is small: at u
            // = 15 and z = 2 m, x is -0.5 * 2 / 210 = -0.0048 and the relative part alone would
            // allow just 5e-8.
            EXPECT_NEAR(p.x, e[0], 1e-5f + 1e-5f * std::fabs(e[0]));
            EXPECT_NEAR(p.y, e[1], 1e-5f + 1e-5f * std::fabs(e[1]));
            EXPECT_NEAR(p.z, e[2], 1e-6f * e[2]);
        }
    }
    EXPECT_EQ(cloud->getMinZ(), 0.0f) << "the box contains the origin";
    EXPECT_GT(cloud->getMaxZ(), 3.0f);
}

TEST_F(RgbdFixture, FirstGroupChecks) {
    const cv::Mat rgb(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
    struct Case {
        const char* why;
        std::shared_ptr<MessageGroup> group;
        const char* text;
    };
    // Each group breaks one rule only: 6 x 4 against 6 x 5, then equal sizes with instance 0
    // against 1, then a colour frame alone. The last text is the wording libstdc++ gives the
    // std::out_of_range of std::map::at, so it depends on the standard library.
    const Case cases[] = {
        {"sizes differ", pair(colourFrame(rgb, ImgFrame::Type::RGB888i), depthFrame(testDepth(6, 5))), "Color and depth frame sizes do not match"},
        {"instances differ", pair(colourFrame(rgb, ImgFrame::Type::RGB888i, 0), depthFrame(testDepth(6, 4), 1)), "Depth is not aligned to color"},
        {"no depth member", pair(colourFrame(rgb, ImgFrame::Type::RGB888i), nullptr), "map::at"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            node->initialize(c.group);
            // Reached only if initialize returns normally. The failure is recorded without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch(const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_THROW(node->useGPU(0), std::runtime_error);
}

TEST_F(RgbdFixture, LaterGroupsThatDoNotFitAreSkipped) {
    const cv::Mat rgb(8, 10, CV_8UC3, cv::Scalar(9, 8, 7));
    auto clouds = node->pcl.createOutputQueue(8, false);
    // Builds new frames on each call, so replacing a member of one group below leaves the others
    // alone. The number given here overrides the 42 from colourFrame and is what identifies a
    // cloud later.
    auto good = [&](std::int64_t seq) {
        auto colour = colourFrame(rgb, ImgFrame::Type::RGB888i);
        colour->setSequenceNum(seq);
        return pair(colour, depthFrame(testDepth(10, 8)));
    };
    auto smallDepth = good(2);
    // 10 x 4 pixels of 16 bits are 80 bytes, where the 10 x 8 geometry needs 160.
    smallDepth->group["inDepthSync"] = depthFrame(testDepth(10, 4));
    auto greyDepth = good(3);
    auto grey = std::make_shared<ImgFrame>();
    // The right width and height, but one byte per pixel: again 80 bytes instead of 160, so a look
    // at the dimensions alone would let it through.
    grey->setCvFrame(cv::Mat(8, 10, CV_8UC1, cv::Scalar(3)), ImgFrame::Type::GRAY8);
    greyDepth->group["inDepthSync"] = grey;
    auto smallColour = good(4);
    // 10 x 2 pixels of three bytes are 60 bytes against the 240 needed. The pixels are left unset
    // because no cloud may come from them.
    smallColour->group["inColorSync"] = colourFrame(cv::Mat(2, 10, CV_8UC3), ImgFrame::Type::RGB888i);
    // The good group has to come first, since the first group is the one checked by initialize and
    // sets the geometry the later ones are held to.
    for(const auto& g : {good(1), smallDepth, greyDepth, good(5)}) node->inSync.send(g);
    node->start();
    auto first = zel::test::nextMessage<zel::PointCloudData>(*clouds);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getSequenceNum(), 1);
    // Clouds arrive in the order of their groups, so 5 directly after 1 shows that 2 and 3 gave no
    // cloud and did not stop the node.
    auto next = zel::test::nextMessage<zel::PointCloudData>(*clouds);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->getSequenceNum(), 5) << "a short depth payload and an 8-bit depth frame are never read";
    node->inSync.send(smallColour);
    node->inSync.send(good(6));
    next = zel::test::nextMessage<zel::PointCloudData>(*clouds);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->getSequenceNum(), 6) << "a short colour payload is never read";
}

}  // namespace
