// Configuration sent while frames flow, as an application sends it through the public headers to
// the emulated device: camera controls (focus, white balance, manual exposure and back to the
// automatic one) and image-manipulation settings for the node on the device and on the host. Each
// change must show in the frames that follow it, in their own settings, size and type; the
// frames before the first change are the oracle for the automatic exposure. Then the edge values a
// user can set in the other configuration messages, sent to the node on the device and on the host:
// each must reach the node, which applies it or refuses it in its own words and keeps the one before;
// no value may hang a node, stop the emulator or end this process.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parsers/ParserFixtures.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"

namespace zel {
namespace {

const auto Deadline = 2 * test::patience();
// A change takes effect within a few frames of its arrival; this many frames without it is a fault.
constexpr int FramesToShowAChange = 30;

std::shared_ptr<ImgFrame> nextFrame(MessageQueue& queue) {
    auto frame = test::nextMessage<ImgFrame>(queue, Deadline);
    if(!frame) throw std::runtime_error("no frame before the deadline");
    return frame;
}

// Whether one of the next frames satisfies `shows`, and then every frame after it up to `after`.
bool changeShowsAndHolds(MessageQueue& queue, const std::function<bool(const ImgFrame&)>& shows, int after = 3) {
    for(int i = 0; i < FramesToShowAChange; ++i) {
        if(!shows(*nextFrame(queue))) continue;
        for(int j = 0; j < after; ++j) {
            if(!shows(*nextFrame(queue))) return false;
        }
        return true;
    }
    return false;
}

class ConfigJourneys : public test::OnEmulatedDevice<> {};

TEST_F(ConfigJourneys, CameraControlsShowInTheFramesThatFollow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 20.0f)->createOutputQueue(2, false);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();
    const auto automatic = nextFrame(*frames)->cam;

    const struct {
        const char* why;
        std::function<void(CameraControl&)> set;
        std::function<bool(const ImgFrame::CameraSettings&)> shows;
    } rows[] = {
        {"manual focus moves the lens", [](CameraControl& c) { c.setManualFocus(200); }, [](const auto& s) { return s.lensPosition == 200; }},
        {"manual white balance", [](CameraControl& c) { c.setManualWhiteBalance(3500); }, [](const auto& s) { return s.wbColorTemp == 3500; }},
        {"manual exposure and sensitivity", [](CameraControl& c) { c.setManualExposure(4321, 640); },
         [](const auto& s) { return s.exposureTimeUs == 4321 && s.sensitivityIso == 640; }},
        {"automatic exposure again: the settings of the frames before any change",
         [](CameraControl& c) { c.setAutoExposureEnable(); },
         [&](const auto& s) { return s.exposureTimeUs == automatic.exposureTimeUs && s.sensitivityIso == automatic.sensitivityIso; }},
        {"focus and white balance in one message", [](CameraControl& c) { c.setManualFocus(17).setManualWhiteBalance(6500); },
         [](const auto& s) { return s.lensPosition == 17 && s.wbColorTemp == 6500; }},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto control = std::make_shared<CameraControl>();
        row.set(*control);
        controls->send(control);
        EXPECT_TRUE(changeShowsAndHolds(*frames, [&](const ImgFrame& f) { return row.shows(f.cam); })) << emulator->log();
    }
    // A control changes only what it commands: the exposure row left focus and white balance be.
    const auto last = nextFrame(*frames)->cam;
    EXPECT_EQ(last.exposureTimeUs, automatic.exposureTimeUs);
    EXPECT_EQ(last.fps, 20.0f);
    pipeline.stop();
}

struct Placement {
    const char* name;
    const char* why;
    bool onHost;
};

void PrintTo(const Placement& placement, std::ostream* os) {
    *os << placement.why;
}

class ManipConfigJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Placement>> {};

TEST_P(ManipConfigJourneys, EachConfigurationShapesTheFramesThatFollow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<node::ImageManip>();
    manip->setRunOnHost(GetParam().onHost);
    manip->initialConfig->setOutputSize(160, 120, ImageManipConfig::ResizeMode::STRETCH);
    camera->requestOutput({320, 240}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f)->link(manip->inputImage);
    auto configs = manip->inputConfig.createInputQueue();
    auto frames = manip->out.createOutputQueue(2, false);
    pipeline.start();
    const auto first = nextFrame(*frames);
    EXPECT_EQ(first->getWidth(), 160u);
    EXPECT_EQ(first->getHeight(), 120u);

    const struct {
        const char* why;
        std::uint32_t width, height;
        std::optional<ImgFrame::Type> type;
    } rows[] = {
        {"a larger output", 256, 192, std::nullopt},
        {"a smaller output of another type", 96, 64, ImgFrame::Type::BGR888i},
        {"grey at the first size", 160, 120, ImgFrame::Type::GRAY8},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto config = std::make_shared<ImageManipConfig>();
        config->setOutputSize(row.width, row.height, ImageManipConfig::ResizeMode::STRETCH);
        if(row.type) config->setFrameType(*row.type);
        configs->send(config);
        EXPECT_TRUE(changeShowsAndHolds(*frames, [&](const ImgFrame& f) {
            return f.getWidth() == row.width && f.getHeight() == row.height && (!row.type || f.getType() == *row.type);
        })) << emulator->log();
    }
    pipeline.stop();
}

const Placement Placements[] = {
    {"OnDevice", "the node runs on the device", false},
    {"OnHost", "the node runs on the host", true},
};

INSTANTIATE_TEST_SUITE_P(Placements, ManipConfigJourneys, ::testing::ValuesIn(Placements), [](const auto& info) { return std::string(info.param.name); });

// ---- Edge values, sent to the node where it runs ----

// A node's own logger is protected: reached through a member pointer taken in a derived class.
struct LoggerAccess : ThreadedNode {
    using ThreadedNode::logger;
};

// What one node says, wherever it runs: the device's records under the node's name, and the lines
// of the node's own logger when it runs on the host. The device's records are kept in a share of
// their own, since the device may still deliver one after the test is done with this object.
class NodeWords {
   public:
    NodeWords(Device& device, ThreadedNode& node, std::string source) {
        device.addLogCallback([records = records_, source = std::move(source)](LogMessage m) {
            if(m.source != source) return;
            std::lock_guard<std::mutex> lock(records->mutex);
            records->lines.push_back(m.text);
        });
        host_->set_pattern("%v");
        (node.*(&LoggerAccess::logger))->sinks().push_back(host_);
    }

    /// Whether a line containing `text` came before the deadline.
    bool said(const std::string& text) const {
        return test::waitUntil([&] {
            for(const auto& line : lines())
                if(line.find(text) != std::string::npos) return true;
            return false;
        }, Deadline);
    }

    std::string all() const {
        std::string text;
        for(const auto& line : lines()) text += line + "\n";
        return text;
    }

   private:
    struct Records {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    std::vector<std::string> lines() const {
        auto lines = host_->last_formatted();
        std::lock_guard<std::mutex> lock(records_->mutex);
        lines.insert(lines.end(), records_->lines.begin(), records_->lines.end());
        return lines;
    }

    std::shared_ptr<Records> records_ = std::make_shared<Records>();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> host_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

// The segmentation parser needs a device that keeps it: a QEL2 device moves its work to the host.
class OnQel4Device : public ::testing::TestWithParam<Placement> {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// Three class planes over an 8 x 6 grid: class (row + column) mod 3 scores 0.9, the others 0.1 x c.
std::shared_ptr<NNData> classScores(std::int64_t sequence) {
    test::MessageBuilder builder;
    builder.add({"scores", test::Order::CHW, test::Type::FP32, {3, 6, 8}}, [](int c, int r, int x) { return c == (r + x) % 3 ? 0.9f : 0.1f * static_cast<float>(c); });
    auto message = builder.make(std::make_pair(8U, 6U));
    message->setSequenceNum(sequence);
    return message;
}

class SegmentationConfigEdges : public OnQel4Device {};

// The configuration input waits, so every network message takes the next configuration: one that is
// lost on the way would hold the parser forever. Rows run in order; a refused one keeps the row before.
TEST_P(SegmentationConfigEdges, EveryConfigurationIsTakenAndAnUnusableOneRefused) {
    Pipeline pipeline(device);
    auto parser = pipeline.create<node::SegmentationParser>();
    parser->setRunOnHost(GetParam().onHost);
    parser->inputConfig.setWaitForMessage(true);
    NodeWords words(*device, *parser, "SegmentationParser");
    auto in = parser->input.createInputQueue();
    auto configs = parser->inputConfig.createInputQueue();
    auto masks = parser->out.createOutputQueue(8, false);
    pipeline.start();
    ASSERT_EQ(parser->runOnHost(), GetParam().onHost);

    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* why;
        float threshold;
        std::uint32_t step;
        std::uint32_t width;  // of the mask that follows
        bool argmax;          // every pixel holds its best class, as with no threshold
        const char* refusal;  // what the node says, or null
    } rows[] = {
        {"a step of 2 halves the mask", -1.0f, 2, 4, true, nullptr},
        {"a step of 0 has nothing to sample: refused, the step of 2 stays", -1.0f, 0, 4, true, "step size must be at least 1, got 0"},
        {"a step wider than the output samples nothing: an empty mask", -1.0f, 9, 0, false, nullptr},
        {"a negative threshold of any size is no threshold", -1e30f, 1, 8, true, nullptr},
        {"a threshold above every score leaves every pixel without class", 5.0f, 1, 8, false, nullptr},
        {"a threshold that is no number still gives a mask of the stepped size", NaN, 3, 2, false, nullptr},
    };
    for(std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.why);
        auto config = std::make_shared<SegmentationParserConfig>();
        config->setConfidenceThreshold(row.threshold);
        config->setStepSize(row.step);
        configs->send(config);
        in->send(classScores(static_cast<std::int64_t>(i)));
        const auto mask = test::nextMessage<SegmentationMask>(*masks, Deadline);
        ASSERT_TRUE(mask) << "no mask: the configuration did not reach the parser\n" << words.all() << emulator->log();
        EXPECT_EQ(mask->getSequenceNum(), static_cast<std::int64_t>(i));
        ASSERT_EQ(mask->getWidth(), row.width);
        const auto bytes = mask->getData();
        const std::uint32_t step = row.width == 0 ? 1 : 8 / row.width;
        if(row.argmax) {
            for(std::size_t p = 0; p < bytes.size(); ++p) {
                const auto r = static_cast<std::uint32_t>(p / row.width) * step;
                const auto x = static_cast<std::uint32_t>(p % row.width) * step;
                ASSERT_EQ(bytes[p], (r + x) % 3) << "pixel " << p;
            }
        } else if(!std::isnan(row.threshold)) {
            for(const auto b : bytes) ASSERT_EQ(b, 255);
        }
        if(row.refusal) {
            EXPECT_TRUE(words.said(row.refusal)) << words.all();
        }
    }
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Placements, SegmentationConfigEdges, ::testing::ValuesIn(Placements), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
