// The ImageFilters node left on an emulated QEL4 device: the emulator runs the library's filter chain
// on frames from a host queue and the result equals the host chain's on the same frame.
#include <cstring>

#include <gtest/gtest.h>

#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"

namespace zel {
namespace {

namespace params = filters::params;

TEST(ImageFiltersDevice, TheEmulatedDeviceRunsTheSameChain) {
    test::EmulatorOptions options;
    options.description = {{"platform", "QEL4"}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto filters = pipeline.create<node::ImageFilters>();
    filters->setRunOnHost(false);
    const std::vector<filters::FilterParams> chain{params::MedianFilter::KERNEL_3X3, params::SpatialFilter{true, 3, 0.5f, 20, 1}};
    filters->initialConfig->filterParams = chain;
    auto in = filters->input.createInputQueue();
    auto out = filters->output.createOutputQueue(4, false);
    pipeline.start();

    std::vector<std::uint16_t> pixels(64 * 40);
    for(std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i % 7 == 0 ? 0 : 1000 + (i * 37) % 50);
    auto frame = std::make_shared<ImgFrame>();
    std::vector<std::uint8_t> bytes(pixels.size() * 2);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    frame->setData(bytes);
    frame->setWidth(64);
    frame->setHeight(40);
    frame->setType(ImgFrame::Type::RAW16);
    frame->setSequenceNum(17);
    in->send(frame);

    bool timedOut = false;
    const auto result = out->get<ImgFrame>(test::patience(), timedOut);
    ASSERT_TRUE(result) << "no filtered frame came back";
    EXPECT_EQ(result->getSequenceNum(), 17);
    impl::DepthFilterChain host(chain);
    const auto expected = host.run(frame);
    ASSERT_EQ(result->getData().size(), expected->getData().size());
    EXPECT_TRUE(std::equal(expected->getData().begin(), expected->getData().end(), result->getData().begin()));
    EXPECT_FALSE(std::equal(bytes.begin(), bytes.end(), result->getData().begin())) << "the chain changed something";
    pipeline.stop();
}

}  // namespace
}  // namespace zel
