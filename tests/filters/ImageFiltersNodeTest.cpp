// The ImageFilters node on the host: the chain it starts with, configurations on its input, the copy
// it filters (the received frame stays as it was) and the initial configuration it refuses.
#include <cstring>

#include <gtest/gtest.h>

#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"

namespace zel {
namespace {

namespace params = filters::params;

std::shared_ptr<ImgFrame> raw16(std::uint32_t width, std::uint32_t height, std::vector<std::uint16_t> pixels) {
    auto frame = std::make_shared<ImgFrame>();
    std::vector<std::uint8_t> bytes(pixels.size() * 2);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    frame->setData(std::move(bytes));
    frame->setWidth(width);
    frame->setHeight(height);
    frame->setType(ImgFrame::Type::RAW16);
    return frame;
}

std::vector<std::uint16_t> pixelsOf(const ImgFrame& frame) {
    std::vector<std::uint16_t> pixels(frame.getData().size() / 2);
    std::memcpy(pixels.data(), frame.getData().data(), pixels.size() * 2);
    return pixels;
}

struct Running {
    Pipeline pipeline{false};
    std::shared_ptr<node::ImageFilters> filters = pipeline.create<node::ImageFilters>();
    std::shared_ptr<InputQueue> in = filters->input.createInputQueue();
    std::shared_ptr<InputQueue> config = filters->inputConfig.createInputQueue();
    std::shared_ptr<MessageQueue> out = filters->output.createOutputQueue(8, false);

    std::shared_ptr<ImgFrame> next() {
        bool timedOut = false;
        return out->get<ImgFrame>(test::patience(), timedOut);
    }
};

TEST(ImageFiltersNode, AnEmptyChainPassesTheVeryMessage) {
    Running r;
    r.pipeline.start();
    auto frame = raw16(2, 2, {1, 2, 3, 4});
    r.in->send(frame);
    EXPECT_EQ(r.next(), frame);
    r.pipeline.stop();
}

TEST(ImageFiltersNode, FiltersACopyAndTakesConfigurationsBeforeTheNextFrame) {
    Running r;
    // A hole in the middle of a valid row: the spatial filter (radius 2) fills it.
    r.filters->initialConfig->filterParams = {params::SpatialFilter{true, 2, 0.5f, 3, 1}};
    r.pipeline.start();
    // Edits after the start stay out of the running chain, also when the properties are read while the
    // loop starts (reading them copies `initialConfig` in).
    r.filters->initialConfig->filterParams = {params::SpatialFilter{true, 1, 0.5f, 3, 1}};
    EXPECT_EQ(r.filters->getProperties().initialConfig.filterParams.size(), 1u);
    auto frame = raw16(3, 1, {900, 0, 0});
    r.in->send(frame);
    const auto filtered = r.next();
    ASSERT_TRUE(filtered);
    EXPECT_NE(filtered, frame);
    EXPECT_EQ(pixelsOf(*filtered), (std::vector<std::uint16_t>{900, 900, 0}));
    EXPECT_EQ(pixelsOf(*frame), (std::vector<std::uint16_t>{900, 0, 0})) << "the received frame is shared; it stays as it was";

    // Retune: radius 1 fills nothing. The update travels through a queue of its own, so it reaches the
    // node some frames later; from then on every frame is filtered with it.
    auto update = std::make_shared<ImageFiltersConfig>();
    update->filterIndices = {0};
    update->filterParams = {params::SpatialFilter{true, 1, 0.5f, 3, 1}};
    r.config->send(update);
    const auto filled = [&r] {
        r.in->send(raw16(3, 1, {900, 0, 0}));
        const auto result = r.next();
        if(!result) {
            ADD_FAILURE() << "no frame came back";
            return false;
        }
        return pixelsOf(*result)[1] != 0;
    };
    EXPECT_TRUE(test::waitUntil([&] { return !filled(); })) << "the update never took effect";
    EXPECT_FALSE(filled()) << "an update stays in force";
    r.pipeline.stop();
}

TEST(ImageFiltersNode, AnInitialUpdateIsRefused) {
    auto filters = std::make_shared<node::ImageFilters>();
    filters->initialConfig->filterIndices = {0};
    filters->initialConfig->filterParams = {params::MedianFilter::KERNEL_3X3};
    // The loop starts from the chain its start took, as a pipeline's start does before the loop's thread.
    filters->onStart();
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { filters->run(); }), "Initial config must describe a new filter pipeline, not an update to it.");
}

}  // namespace
}  // namespace zel
