// The ImageManip node on the host: synchronous configurations with skipCurrentImage and
// reusePreviousImage, outputs above the maximum frame size, pass-through of empty chains, and the
// Warp node's mesh asset.
#include <gtest/gtest.h>

#include <cstring>

#include "NodeFixtures.hpp"
#include "TestPipeline.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/Warp.hpp"

using zel::ImageManipConfig;
using zel::ImgFrame;
using zel::test::SinkNode;
using zel::test::TestPipeline;

namespace {

// A one-plane frame with one byte per pixel and no padding, so stride equals width and 64 x 48
// takes 3072 bytes. The width is widened before the multiplication, which keeps the product from
// wrapping at 32 bits.
std::shared_ptr<ImgFrame> greyFrame(std::int64_t seq, std::uint32_t w, std::uint32_t h, std::uint8_t value = 9) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setData(std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, value));
    frame->setType(ImgFrame::Type::GRAY8);
    frame->setSize(w, h);
    frame->setStride(w);
    frame->setSequenceNum(seq);
    return frame;
}

// Crops w x h pixels from the top left corner. The tests choose different widths so that an
// output's width tells which configuration produced it.
std::shared_ptr<ImageManipConfig> crop(std::uint32_t w, std::uint32_t h) {
    auto config = std::make_shared<ImageManipConfig>();
    config->addCrop(0, 0, w, h);
    return config;
}

// Links the node to a sink but leaves starting it to the test, so that configurations, limits and
// queued messages can be in place before the thread runs.
struct ImageManipFixture : ::testing::Test {
    void SetUp() override {
        pipeline = std::make_shared<TestPipeline>();
        manip = std::make_shared<zel::node::ImageManip>();
        sink = std::make_shared<SinkNode>();
        pipeline->add(manip);
        pipeline->add(sink);
        manip->setRunOnHost(true);
        manip->out.link(sink->in);
    }
    // Also runs after a failed ASSERT, so the node's thread is ended in either case. The stop
    // comes first because wait blocks until that thread is done.
    void TearDown() override {
        pipeline->stop();
        manip->wait();
    }
    // Null after a timeout, so check the result before reading from it.
    std::shared_ptr<ImgFrame> next() {
        bool timedOut = false;
        return sink->in.get<ImgFrame>(zel::test::patience(), timedOut);
    }
    std::shared_ptr<TestPipeline> pipeline;
    std::shared_ptr<zel::node::ImageManip> manip;
    std::shared_ptr<SinkNode> sink;
};

}  // namespace

TEST_F(ImageManipFixture, SynchronousConfigurationsSkipAndReuseFrames) {
    // The node now waits for a configuration message instead of carrying on with the one it has,
    // which makes the pairing of messages and frames predictable.
    manip->inputConfig.setWaitForMessage(true);
    auto skip = crop(10, 10);
    skip->setSkipCurrentImage(true);
    auto first = crop(20, 10);
    first->setReusePreviousImage(true);
    auto second = crop(30, 10);
    second->setReusePreviousImage(true);
    manip->inputConfig.send(skip);
    manip->inputConfig.send(first);
    manip->inputConfig.send(second);
    // One frame serves three configurations. The first takes frame 41 and skips it, and the other
    // two reuse it, giving widths 20 and 30. Without the reuse flag the node would wait for a
    // second frame that never comes.
    manip->inputImage.send(greyFrame(41, 64, 48));
    manip->start();
    const auto a = next();
    const auto b = next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getWidth(), 20u) << "the skipped message never becomes the configuration";
    EXPECT_EQ(b->getWidth(), 30u);
    EXPECT_EQ(a->getSequenceNum(), 41);
    EXPECT_EQ(b->getSequenceNum(), 41) << "both re-process the frame the first message consumed";
    EXPECT_EQ(a->getData()[0], 9);
}

TEST_F(ImageManipFixture, OversizedOutputsAreSkippedAndEmptyChainsPassTheFrameOn) {
    // 64 x 48 colour-mapped to RGB888i needs 9216 bytes; the limit lets 4096 through.
    manip->setMaxOutputFrameSize(4096);
    auto tooBig = std::make_shared<ImageManipConfig>();
    tooBig->setColormap(zel::Colormap::JET);
    manip->inputConfig.send(tooBig);
    manip->inputImage.send(greyFrame(1, 64, 48));
    manip->start();
    // Frame 1 must be taken together with the colour map before the crop is sent; otherwise the
    // crop could be applied to frame 1 and give an output.
    zel::test::waitUntil([&] { return manip->inputImage.getSize() == 0 && manip->inputConfig.getSize() == 0; });
    // Sent ahead of its frame, so that it is already queued when the node takes frame 2.
    manip->inputConfig.send(crop(32, 32));
    manip->inputImage.send(greyFrame(2, 64, 48));
    const auto small = next();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->getSequenceNum(), 2) << "frame 1 was skipped";
    EXPECT_EQ(small->getWidth(), 32u);
    // Rows of 32 pixels are padded to 128 bytes here, and 32 such rows make 4096 bytes, which does
    // not exceed the limit.
    EXPECT_EQ(small->getStride(), 128u);

    // An empty configuration replaces the crop; without it frame 3 would be cropped to 32 x 32 as
    // well.
    manip->inputConfig.send(std::make_shared<ImageManipConfig>());
    auto same = greyFrame(3, 64, 48);
    manip->inputImage.send(same);
    EXPECT_EQ(next(), same) << "an empty chain sends the input message itself";
}

TEST(ImageManipNode, PropertiesCarryTheEditedInitialConfiguration) {
    zel::node::ImageManip manip;
    manip.initialConfig->addCrop(1, 2, 3, 4);
    manip.setMaxOutputFrameSize(6220800);
    manip.setBackend(zel::ImageManipProperties::Backend::CPU).setPerformanceMode(zel::ImageManipProperties::PerformanceMode::BALANCED);
    // getProperties() returns a reference to the base type, hence the cast. It is called after the
    // edits because the check is that they show up in the properties.
    auto& properties = static_cast<zel::ImageManipProperties&>(manip.getProperties());
    // A single addCrop() call accounts for both operations.
    EXPECT_EQ(properties.initialConfig.base.operations.size(), 2u);
    EXPECT_EQ(properties.outputFrameSize, 6220800);
    EXPECT_EQ(properties.backend, zel::ImageManipProperties::Backend::CPU);
    EXPECT_STREQ(manip.getName(), "ImageManip");
    EXPECT_FALSE(manip.runOnHost());
}

TEST(WarpNode, MeshAssetRowsOfYxPairs) {
    zel::node::Warp warp;
    // Six points, row by row, for a mesh 3 wide and 2 high. They are given as x, y but stored as
    // y, x, so the point (10, 0) becomes the floats 0, 10.
    warp.setWarpMesh(std::vector<zel::Point2f>{{0, 0}, {10, 0}, {20, 0}, {0, 10}, {10, 10}, {20, 10}}, 3, 2);
    auto asset = warp.getAssetManager().get("mesh");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->alignment, 64u);
    const auto& bytes = asset->getData();
    // A row holds 3 points of 2 floats, 24 bytes, and is filled up to 32.
    ASSERT_EQ(bytes.size(), 64u) << "2 rows of 24 bytes padded to 32";
    float row0[8], row1[8];
    // Copied rather than read through a float pointer, as a byte buffer does not promise the
    // alignment of a float. The last two of the eight floats are the row's padding and must be
    // zero.
    std::memcpy(row0, bytes.data(), 32);
    std::memcpy(row1, bytes.data() + 32, 32);
    const float expected0[8] = {0, 0, 0, 10, 0, 20, 0, 0};
    const float expected1[8] = {10, 0, 10, 10, 10, 20, 0, 0};
    for(int i = 0; i < 8; ++i) {
        EXPECT_EQ(row0[i], expected0[i]) << i;
        EXPECT_EQ(row1[i], expected1[i]) << i;
    }
    EXPECT_EQ(warp.properties.meshUri, "asset:mesh");
    EXPECT_EQ(warp.properties.meshWidth, 3);
    EXPECT_EQ(warp.properties.meshHeight, 2);

    warp.setWarpMesh(std::vector<std::pair<float, float>>{{1, 2}, {3, 4}, {5, 6}, {7, 8}}, 2, 2);
    // Two points make 16 bytes, so a row needs no filling and two rows take 32 bytes.
    EXPECT_EQ(warp.getAssetManager().get("mesh")->getData().size(), 32u) << "no padding for 16-byte rows; the asset is replaced";
    EXPECT_EQ(warp.properties.meshWidth, 2);

    const std::vector<zel::Point2f> five(5);
    // A 3 x 2 mesh needs six points. Five are refused, while the seven further down are accepted:
    // having more than needed is no error.
    EXPECT_THROW(warp.setWarpMesh(five, 3, 2), std::invalid_argument);
    EXPECT_EQ(warp.properties.meshWidth, 2) << "a refused mesh changes nothing";
    const std::vector<zel::Point2f> seven(7);
    warp.setWarpMesh(seven, 3, 2);
    EXPECT_EQ(warp.properties.meshWidth, 3);
    float pts[4] = {0, 0, 0, 0};
    // The product of -1 and -2 is 2, which equals the number of points given, so comparing counts
    // alone would let these sizes through. Negative dimensions have to be refused in their own
    // right.
    EXPECT_THROW(warp.setWarpMesh(pts, 2, -1, -2), std::length_error);

    warp.setOutputSize(std::make_tuple(640, 400));
    EXPECT_EQ(warp.properties.outputWidth, 640);
    EXPECT_EQ(warp.properties.outputHeight, 400);
    warp.setHwIds({1, 2});
    EXPECT_EQ(warp.getHwIds(), (std::vector<int>{1, 2}));
}
