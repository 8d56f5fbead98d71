// The ImageFilters node left on an emulated QEL4 device: the emulator runs the library's filter chain
// on frames from a host queue and the result equals the host chain's on the same frame, and a chain
// the filters refuse ends the node in the same words wherever it runs.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "support/Emulator.hpp"
#include "support/NodeWords.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"

namespace zel {
namespace {

namespace params = filters::params;

test::EmulatorOptions qelFour() {
    test::EmulatorOptions options;
    options.description = {{"platform", "QEL4"}};
    return options;
}

// A 64 x 40 RAW16 frame of these pixels.
std::shared_ptr<ImgFrame> raw16Frame(std::int64_t sequence, const std::vector<std::uint16_t>& pixels) {
    auto frame = std::make_shared<ImgFrame>();
    std::vector<std::uint8_t> bytes(pixels.size() * 2);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    frame->setData(bytes);
    frame->setWidth(64);
    frame->setHeight(40);
    frame->setType(ImgFrame::Type::RAW16);
    frame->setSequenceNum(sequence);
    return frame;
}

std::shared_ptr<ImgFrame> raw16Frame(std::int64_t sequence) {
    return raw16Frame(sequence, std::vector<std::uint16_t>(64 * 40, 1000));
}

TEST(ImageFiltersDevice, TheEmulatedDeviceRunsTheSameChain) {
    test::Emulator emulator(qelFour());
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
    const auto frame = raw16Frame(17, pixels);
    in->send(frame);

    bool timedOut = false;
    const auto result = out->get<ImgFrame>(test::patience(), timedOut);
    ASSERT_TRUE(result) << "no filtered frame came back";
    EXPECT_EQ(result->getSequenceNum(), 17);
    impl::DepthFilterChain host(chain);
    const auto expected = host.run(frame);
    ASSERT_EQ(result->getData().size(), expected->getData().size());
    EXPECT_TRUE(std::equal(expected->getData().begin(), expected->getData().end(), result->getData().begin()));
    EXPECT_FALSE(std::equal(frame->getData().begin(), frame->getData().end(), result->getData().begin())) << "the chain changed something";
    pipeline.stop();
}

// A median kernel of 7 x 7 is one the chain refuses ("Median filter size must be <= 5, got 7"): the
// node ends at the first frame it meets, in the chain's words, on the host as on the device, and
// sends nothing. The kernel comes in the initial chain or in a new chain sent while running.
TEST(ImageFiltersDevice, AMedianOfSevenEndsTheNodeOnTheHostAndOnTheDevice) {
    struct Case {
        const char* why;
        bool onHost;
        bool initial;        // the kernel in the initial chain, else sent as a new chain
        const char* ending;  // what the node's runtime says when it ends it
    };
    const Case cases[] = {
        {"on the host, in the initial chain", true, true, "stopping the node"},
        {"on the host, in a new chain while running", true, false, "stopping the node"},
        {"on the device, in the initial chain", false, true, "stopped"},
        {"on the device, in a new chain while running", false, false, "stopped"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::Emulator emulator(qelFour());
        auto device = std::make_shared<Device>(emulator.deviceInfo());
        Pipeline pipeline(device);
        auto filters = pipeline.create<node::ImageFilters>();
        filters->setRunOnHost(c.onHost);
        filters->initialConfig->filterParams = {c.initial ? params::MedianFilter::KERNEL_7X7 : params::MedianFilter::KERNEL_3X3};
        auto in = filters->input.createInputQueue();
        auto config = filters->inputConfig.createInputQueue();
        auto out = filters->output.createOutputQueue(4, false);
        test::NodeWords words(*device, *filters, "ImageFilters");
        pipeline.start();
        const std::string refusal = "Median filter size must be <= 5, got 7";
        std::int64_t sequence = 1;
        if(!c.initial) {
            bool timedOut = false;
            in->send(raw16Frame(sequence++));
            ASSERT_TRUE(out->get<ImgFrame>(test::patience(), timedOut)) << "the 3 x 3 chain sent nothing\n" << emulator.log();
            auto seven = std::make_shared<ImageFiltersConfig>();
            seven->insertFilter(params::MedianFilter::KERNEL_7X7);
            config->send(seven);
        }
        // Frames until one meets the 7 x 7 chain. A node already waiting for a frame when the new
        // chain came, or (on the device, where it travels apart from the frames) taking a frame
        // before the chain arrived, filters that frame with the chain before.
        int throughTheChainBefore = 0;
        bool refused = false;
        while(!refused && sequence < 8) {
            in->send(raw16Frame(sequence++));
            test::waitUntil([&] {
                refused = words.count(refusal) > 0;
                try {
                    if(out->tryGet<ImgFrame>()) {
                        ++throughTheChainBefore;
                        return true;
                    }
                } catch(const MessageQueue::QueueException&) {
                    // The host node's end stopped the pipeline, which closed the queue.
                }
                return refused;
            }, 2 * test::patience());
        }
        ASSERT_TRUE(refused) << words.all() << emulator.log();
        if(c.initial) {
            EXPECT_EQ(throughTheChainBefore, 0) << "frames through the 7 x 7 chain";
        }
        EXPECT_TRUE(words.said(c.ending)) << "the node did not end\n" << words.all();
        EXPECT_EQ(words.count("skipped"), 0u) << words.all();
        try {
            while(const auto late = out->tryGet<ImgFrame>()) ADD_FAILURE() << "frame " << late->getSequenceNum() << " came after the refusal";
        } catch(const MessageQueue::QueueException&) {
            // Closed by the host node's end, as above.
        }
        pipeline.stop();
    }
}

}  // namespace
}  // namespace zel
