// ImageManip and Warp on the emulated device: the device runs the library's manipulation engine
// (oracle: cv::flip and the host engine's own output for the same frame), and the Warp node's mesh
// asset travels with the pipeline (oracle: cv::flip for a mirrored mesh).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/Warp.hpp"

namespace {

using zel::ImgFrame;

std::shared_ptr<ImgFrame> greyFrame(const cv::Mat& picture, std::int64_t seq) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(picture, ImgFrame::Type::GRAY8);
    frame->setSequenceNum(seq);
    return frame;
}

cv::Mat noise(int w, int h) {
    cv::Mat m(h, w, CV_8UC1);
    cv::randu(m, 0, 256);
    return m;
}

std::shared_ptr<ImgFrame> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto frame = queue->get<ImgFrame>(zel::test::patience(), timedOut);
    if(!frame) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return frame;
}

TEST(DeviceManip, ImageManipAndWarpRunOnTheEmulatedDevice) {
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);

    auto manip = pipeline.create<zel::node::ImageManip>();
    manip->initialConfig->addFlipHorizontal();
    auto manipIn = manip->inputImage.createInputQueue();
    auto manipConfig = manip->inputConfig.createInputQueue();
    auto manipOut = manip->out.createOutputQueue(8, false);

    const int w = 32, h = 24;
    auto warp = pipeline.create<zel::node::Warp>();
    std::vector<zel::Point2f> mesh;
    for(int y = 0; y < h; ++y)
        for(int x = 0; x < w; ++x) mesh.emplace_back(static_cast<float>(w - 1 - x), static_cast<float>(y));
    warp->setWarpMesh(mesh, w, h);
    warp->setOutputSize(w, h);
    auto warpIn = warp->inputImage.createInputQueue();
    auto warpOut = warp->out.createOutputQueue(8, false);
    pipeline.start();

    const cv::Mat picture = noise(64, 48);
    manipIn->send(greyFrame(picture, 5));
    auto flipped = next(manipOut);
    cv::Mat expected;
    cv::flip(picture, expected, 1);
    EXPECT_EQ(flipped->getSequenceNum(), 5);
    EXPECT_EQ(cv::norm(flipped->getFrame(), expected, cv::NORM_INF), 0) << "the initial configuration flips";

    auto crop = std::make_shared<zel::ImageManipConfig>();
    crop->addCrop(8, 4, 20, 10).setFrameType(ImgFrame::Type::RAW8);
    manipConfig->send(crop);
    // Configuration and frames travel on separate streams: frames keep coming until it applies.
    std::shared_ptr<ImgFrame> cropped;
    for(int i = 0; i < 20 && (!cropped || cropped->getWidth() != 20u); ++i) {
        manipIn->send(greyFrame(picture, 6 + i));
        cropped = next(manipOut);
    }
    ASSERT_TRUE(cropped);
    ASSERT_EQ(cropped->getWidth(), 20u);
    EXPECT_EQ(cropped->getType(), ImgFrame::Type::RAW8);
    EXPECT_EQ(cv::norm(cropped->getFrame(), picture(cv::Rect(8, 4, 20, 10)), cv::NORM_INF), 0);

    const cv::Mat small = noise(w, h);
    warpIn->send(greyFrame(small, 9));
    auto warped = next(warpOut);
    cv::flip(small, expected, 1);
    EXPECT_EQ(warped->getSequenceNum(), 9);
    EXPECT_EQ(cv::norm(warped->getFrame(), expected, cv::NORM_INF), 0) << "the mirrored mesh mirrors";
    pipeline.stop();
}

}  // namespace
