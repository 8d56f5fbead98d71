// The ImgDetectionsFilter node with an emulated device: with one detection input it runs on a QEL4
// device (the emulator runs the library's filter round) and moves to the host on a QEL2 device.
// Detections come from a host queue; the content is checked against the configuration's rule.
#include <gtest/gtest.h>

#include "DetFilterTestSupport.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ImgDetectionsFilter.hpp"

namespace zel {
namespace {

struct Placement {
    const char* platform;
    bool onHost;
};

class DetFilterDevice : public ::testing::TestWithParam<Placement> {};

TEST_P(DetFilterDevice, OneInputRunsWhereThePlatformAllows) {
    test::EmulatorOptions options;
    options.description = {{"platform", GetParam().platform}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto filter = pipeline.create<node::ImgDetectionsFilter>();
    filter->initialConfig->minConfidence = 0.5f;
    filter->initialConfig->labelsToReject = std::vector<std::uint32_t>{7};
    filter->initialConfig->sortByConfidence = true;
    auto in = filter->inputs["detections"].createInputQueue();
    auto out = filter->out.createOutputQueue(4, false);
    EXPECT_EQ(filter->runOnHost(), GetParam().onHost);
    pipeline.start();

    const auto t = test::pinhole(640, 480);
    const auto box = test::normalizedBox(0.5f, 0.5f, 0.1f, 0.1f);
    auto message = test::message(t, {test::detection(box, 0.6f, 1), test::detection(box, 0.4f, 2), test::detection(box, 0.9f, 7), test::detection(box, 0.8f, 3)});
    message->setSequenceNum(42);
    in->send(message);

    bool timedOut = false;
    const auto result = out->get<ImgDetections>(test::patience(), timedOut);
    ASSERT_TRUE(result) << "no filtered detections arrived";
    EXPECT_EQ(result->getSequenceNum(), 42);
    ASSERT_EQ(result->detections.size(), 2u) << "0.4 is under the minimum, label 7 is rejected";
    EXPECT_EQ(result->detections[0].label, 3u) << "sorted by confidence";
    EXPECT_EQ(result->detections[1].label, 1u);
    ASSERT_TRUE(result->transformation);
    EXPECT_EQ(result->transformation->width, 640u);
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Platforms,
                         DetFilterDevice,
                         ::testing::Values(Placement{"QEL4", false}, Placement{"QEL2", true}),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.platform); });

}  // namespace
}  // namespace zel
