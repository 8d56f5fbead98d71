// The ToF depth confidence filter left on an emulated QEL4 device: the emulator runs the library's
// filter on a pair from host queues, and the result equals the host filter's on the same pair.
#include <cstring>

#include <gtest/gtest.h>

#include "pipeline/node/host/filters/DepthConfidence.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"

namespace zel {
namespace {

// Sends one depth and amplitude pair through an emulated device and checks that what comes back is
// byte for byte what the host function computes from the same pixels. Frames are built by copying
// 16-bit pixels into a byte payload of twice their count, in the machine's own byte order. Node
// settings and queues are in place before the pipeline starts, and the host function runs only
// after both device results have arrived.
std::shared_ptr<ImgFrame> raw16(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& pixels) {
    auto frame = std::make_shared<ImgFrame>();
    std::vector<std::uint8_t> bytes(pixels.size() * 2);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    frame->setData(bytes);
    frame->setWidth(width);
    frame->setHeight(height);
    frame->setType(ImgFrame::Type::RAW16);
    return frame;
}

TEST(DepthConfidenceDevice, TheEmulatedDeviceRunsTheSameFilter) {
    test::EmulatorOptions options;
    options.description = {{"platform", "QEL4"}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto node = pipeline.create<node::ToFDepthConfidenceFilter>();
    node->setRunOnHost(false);
    node->initialConfig->confidenceThreshold = 900.0f;
    auto depthIn = node->depth.createInputQueue();
    auto amplitudeIn = node->amplitude.createInputQueue();
    auto filteredOut = node->filteredDepth.createOutputQueue(4, false);
    auto confidenceOut = node->confidence.createOutputQueue(4, false);
    pipeline.start();

    std::vector<std::uint16_t> depth(32 * 20), amplitude(32 * 20);
    // Every ninth depth is a hole, and other pixels fall on both sides of threshold 900: pixel 1
    // (depth 553, amplitude 131) has a confidence of about 787 and is dropped, pixel 2 (606 and
    // 162) reaches about 930 and stays.
    for(std::size_t i = 0; i < depth.size(); ++i) {
        depth[i] = static_cast<std::uint16_t>(i % 9 == 0 ? 0 : 500 + (i * 53) % 3000);
        amplitude[i] = static_cast<std::uint16_t>(100 + (i * 31) % 700);
    }
    auto depthFrame = raw16(32, 20, depth);
    depthFrame->setSequenceNum(9);
    depthIn->send(depthFrame);
    amplitudeIn->send(raw16(32, 20, amplitude));

    bool timedOut = false;
    const auto filtered = filteredOut->get<ImgFrame>(test::patience(), timedOut);
    const auto levels = confidenceOut->get<ImgFrame>(test::patience(), timedOut);
    ASSERT_TRUE(filtered && levels) << "no filtered pair came back";
    // Only the depth frame was numbered, so the 9 must come from the depth input.
    EXPECT_EQ(filtered->getSequenceNum(), 9);
    auto expectedDepth = raw16(32, 20, std::vector<std::uint16_t>(depth.size(), 0));
    auto expectedLevels = raw16(32, 20, std::vector<std::uint16_t>(depth.size(), 0));
    ASSERT_TRUE(impl::applyDepthConfidence(*depthFrame, *raw16(32, 20, amplitude), *expectedDepth, *expectedLevels, 900.0f));
    // std::equal takes its length from the expected frame, so a shorter result has to end the test
    // before it is read past its end.
    ASSERT_EQ(filtered->getData().size(), expectedDepth->getData().size());
    EXPECT_TRUE(std::equal(expectedDepth->getData().begin(), expectedDepth->getData().end(), filtered->getData().begin()));
    EXPECT_TRUE(std::equal(expectedLevels->getData().begin(), expectedLevels->getData().end(), levels->getData().begin()));
    pipeline.stop();
}

}  // namespace
}  // namespace zel
