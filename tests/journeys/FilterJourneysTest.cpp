// The host's ImageFilters chain fed by the emulated device's stereo depth: every filter in one chain
// (median, speckle, spatial, then the temporal filter over the run of frames), at a depth size of the
// user's. The oracle is the filters' reference (OpenCV's median and speckle filters, the spatial and
// temporal filters written out pixel by pixel with numpy, tests/filters/depth_filters_reference.py)
// run over the very depth frames the device sent, tapped before the chain.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "betautil/NumpyOracle.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

namespace params = filters::params;

constexpr int Width = 320, Height = 200;
constexpr int Frames = 4;

std::string referenceScript() {
    std::ifstream file(std::string(ZELVIO_SOURCE_DIR) + "/tests/filters/depth_filters_reference.py");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::uint16_t> pixelsOf(const ImgFrame& frame) {
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(frame.getWidth()) * frame.getHeight());
    for(std::uint32_t row = 0; row < frame.getHeight(); ++row) {
        std::memcpy(&pixels[static_cast<std::size_t>(row) * frame.getWidth()], frame.getData().data() + static_cast<std::size_t>(row) * frame.getStride(), frame.getWidth() * 2);
    }
    return pixels;
}

// The device's left and right cameras at `width` x `height` into a new StereoDepth.
std::shared_ptr<node::StereoDepth> stereoDepthOn(Pipeline& pipeline, std::uint32_t width, std::uint32_t height) {
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({width, height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    right->requestOutput({width, height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    return stereo;
}

TEST(FilterJourneys, EveryFilterInOneChainOnTheDevicesDepth) {
    test::quietDevice();
    test::Emulator emulator;
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto stereo = stereoDepthOn(pipeline, 640, 400);
    stereo->setOutputSize(Width, Height);
    auto chain = pipeline.create<node::ImageFilters>();
    const params::SpeckleFilter speckle{true, 60, 3};
    const params::SpatialFilter spatial{true, 2, 0.5f, 20, 1};
    const params::TemporalFilter temporal{true, params::TemporalFilter::PersistencyMode::VALID_2_OF_LAST_4, 0.4f, 20};
    chain->initialConfig->filterParams = {params::MedianFilter::KERNEL_5X5, speckle, spatial, temporal};
    stereo->depth.link(chain->input);
    // Both queues block: the temporal filter saw every frame since the start, so the reference must too.
    auto raw = stereo->depth.createOutputQueue(Frames + 8, true);
    auto filtered = chain->output.createOutputQueue(Frames + 8, true);
    pipeline.start();

    std::vector<std::shared_ptr<ImgFrame>> inputs, outputs;
    for(int i = 0; i < Frames; ++i) {
        inputs.push_back(test::expectMessage<ImgFrame>(*raw, "device depth"));
        outputs.push_back(test::expectMessage<ImgFrame>(*filtered, "filtered depth"));
    }
    pipeline.stop();

    std::vector<std::uint8_t> bytes;
    for(int i = 0; i < Frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(outputs[i]->getSequenceNum(), inputs[i]->getSequenceNum()) << "the chain's frames are the device's, in order";
        ASSERT_EQ(inputs[i]->getType(), ImgFrame::Type::RAW16);
        ASSERT_EQ(outputs[i]->getType(), ImgFrame::Type::RAW16);
        ASSERT_EQ(inputs[i]->getWidth(), static_cast<unsigned>(Width));
        ASSERT_EQ(inputs[i]->getHeight(), static_cast<unsigned>(Height));
        ASSERT_EQ(outputs[i]->getWidth(), static_cast<unsigned>(Width));
        ASSERT_EQ(outputs[i]->getHeight(), static_cast<unsigned>(Height));
        const auto pixels = pixelsOf(*inputs[i]);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(pixels.data());
        bytes.insert(bytes.end(), begin, begin + pixels.size() * 2);
    }
    std::ostringstream call;
    call.precision(9);
    call << "images = frames(np.uint16, " << Width << ", " << Height << ", " << Frames << ")\n"
         << "images = [spatial_array(speckle_array(cv2.medianBlur(f, 5), " << speckle.speckleRange << ", " << speckle.differenceThreshold << "), " << spatial.alpha
         << ", " << spatial.delta << ", " << spatial.numIterations << ", " << int(spatial.holeFillingRadius) << ") for f in images]\n"
         << "emit(np.concatenate([f.ravel() for f in temporal_arrays(images, " << static_cast<int>(temporal.persistencyMode) << ", " << temporal.alpha << ", "
         << temporal.delta << ")]))\n";
    const auto answer = test::runPython(referenceScript() + "\n" + call.str(), bytes);
    std::vector<std::uint16_t> expected;
    std::istringstream words(answer);
    std::string word;
    while(words >> word) expected.push_back(static_cast<std::uint16_t>(std::stoul(word, nullptr, 16)));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(Width) * Height * Frames) << "the reference said: " << answer.substr(0, 200);
    for(int i = 0; i < Frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto got = pixelsOf(*outputs[i]);
        int differ = 0;
        for(std::size_t p = 0; p < got.size(); ++p) differ += got[p] != expected[static_cast<std::size_t>(i) * got.size() + p];
        EXPECT_EQ(differ, 0) << "pixels unlike the reference's";
        EXPECT_NE(got, pixelsOf(*inputs[i])) << "the chain changed nothing";
    }
}


// The chain on the host and its twin on the device of a QEL4 device, fed the same stereo depth, in
// orders of the user's (a spatial filter, the temporal filter, then a 3 x 3 median; later a speckle
// filter before a 5 x 5 median): both make the same pixels of every frame, also once a new chain is
// sent to each while the pipeline runs, and the new chain's frames equal the reference's (OpenCV's
// speckle filter, then its median) of the very depth frames the device sent.
TEST(FilterJourneys, TheChainOnTheHostAndOnTheDeviceAgreeInTheUsersOrder) {
    test::quietDevice();
    test::EmulatorOptions options;
    options.description = {{"platform", "QEL4"}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto stereo = stereoDepthOn(pipeline, Width, Height);
    const params::SpatialFilter spatial{true, 2, 0.5f, 20, 1};
    const params::TemporalFilter temporal{true, params::TemporalFilter::PersistencyMode::VALID_1_OF_LAST_2, 0.4f, 20};
    struct Side {
        std::shared_ptr<node::ImageFilters> node;
        std::shared_ptr<InputQueue> config;
        std::shared_ptr<MessageQueue> out;
    };
    std::vector<Side> sides;
    for(const bool onHost : {true, false}) {
        auto chain = pipeline.create<node::ImageFilters>();
        chain->setRunOnHost(onHost);
        chain->initialConfig->filterParams = {spatial, temporal, params::MedianFilter::KERNEL_3X3};
        stereo->depth.link(chain->input);
        // Blocking: the temporal filter on either side must see every frame.
        sides.push_back({chain, chain->inputConfig.createInputQueue(), chain->output.createOutputQueue(64, true)});
    }
    auto raw = stereo->depth.createOutputQueue(64, true);
    pipeline.start();

    std::map<std::int64_t, std::shared_ptr<ImgFrame>> inputs;
    const auto readInputs = [&] {
        while(auto frame = raw->tryGet<ImgFrame>()) inputs[frame->getSequenceNum()] = frame;
    };
    for(int i = 0; i < Frames; ++i) {
        const auto host = test::expectMessage<ImgFrame>(*sides[0].out, "host chain");
        const auto onDevice = test::expectMessage<ImgFrame>(*sides[1].out, "device chain");
        SCOPED_TRACE("frame " + std::to_string(host->getSequenceNum()));
        ASSERT_EQ(host->getSequenceNum(), onDevice->getSequenceNum()) << "both see every frame, in order";
        EXPECT_EQ(pixelsOf(*host), pixelsOf(*onDevice)) << "the host and the device filtered the frame differently";
    }
    readInputs();

    const params::SpeckleFilter speckle{true, 60, 3};
    ImageFiltersConfig next;
    next.insertFilter(speckle).insertFilter(params::MedianFilter::KERNEL_5X5);
    for(auto& side : sides) side.config->send(std::make_shared<ImageFiltersConfig>(next));
    // Frames on their way meet the chain before: each side's frames from the tenth after the send on.
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> results[2];
    for(int side = 0; side < 2; ++side) {
        for(int i = 0; i < 10 + Frames; ++i) {
            const auto frame = test::expectMessage<ImgFrame>(*sides[side].out, side == 0 ? "host chain" : "device chain");
            if(i >= 10) results[side][frame->getSequenceNum()] = frame;
        }
    }
    readInputs();
    pipeline.stop();
    std::vector<std::int64_t> common;
    for(const auto& [sequence, frame] : results[0]) {
        if(results[1].count(sequence) && inputs.count(sequence)) common.push_back(sequence);
    }
    ASSERT_FALSE(common.empty()) << "no frame filtered on both sides after the change";
    std::vector<std::uint8_t> bytes;
    for(const auto sequence : common) {
        SCOPED_TRACE("frame " + std::to_string(sequence));
        EXPECT_EQ(pixelsOf(*results[0][sequence]), pixelsOf(*results[1][sequence])) << "the host and the device filtered the frame differently";
        const auto pixels = pixelsOf(*inputs[sequence]);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(pixels.data());
        bytes.insert(bytes.end(), begin, begin + pixels.size() * 2);
    }
    std::ostringstream call;
    call << "images = frames(np.uint16, " << Width << ", " << Height << ", " << common.size() << ")\n"
         << "emit(np.concatenate([cv2.medianBlur(speckle_array(f, " << speckle.speckleRange << ", " << speckle.differenceThreshold << "), 5).ravel() for f in images]))\n";
    const auto answer = test::runPython(referenceScript() + "\n" + call.str(), bytes);
    std::vector<std::uint16_t> expected;
    std::istringstream words(answer);
    std::string word;
    while(words >> word) expected.push_back(static_cast<std::uint16_t>(std::stoul(word, nullptr, 16)));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(Width) * Height * common.size()) << "the reference said: " << answer.substr(0, 200);
    for(std::size_t i = 0; i < common.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(common[i]));
        const auto got = pixelsOf(*results[1][common[i]]);
        int differ = 0;
        for(std::size_t p = 0; p < got.size(); ++p) differ += got[p] != expected[i * got.size() + p];
        EXPECT_EQ(differ, 0) << "pixels unlike the reference's";
    }
}

}  // namespace
}  // namespace zel
