// The trace events of a device node are the host's: an ImageManip on the emulated device and one run
// on the host, fed the same frames with debugging on, report the same events (types and sources),
// numbered the same way, each read's start before its end, under their own node ids.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include <opencv2/core.hpp>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace {

using namespace zel;
using Key = std::pair<PipelineEvent::Type, std::string>;

struct Side {
    std::shared_ptr<node::ImageManip> manip;
    std::shared_ptr<InputQueue> in;
    std::shared_ptr<MessageQueue> out;
    std::shared_ptr<MessageQueue> events;
    std::vector<std::shared_ptr<PipelineEvent>> seen;

    // Events until `reads` reads of inputImage have ended.
    void collect(int reads) {
        auto ended = [&] {
            int n = 0;
            for(const auto& e : seen)
                if(e->type == PipelineEvent::Type::INPUT && e->source == "inputImage" && e->interval == PipelineEvent::Interval::END) ++n;
            return n;
        };
        while(ended() < reads) {
            bool timedOut = false;
            auto event = events->get<PipelineEvent>(test::patience(), timedOut);
            if(!event) throw std::runtime_error("no pipeline event before the deadline");
            seen.push_back(event);
        }
    }
    std::set<Key> keys() const {
        std::set<Key> k;
        for(const auto& e : seen) k.insert({e->type, e->source});
        return k;
    }
    // Interval and sequence number of the keyed reads of one input, in the order they came.
    std::vector<std::pair<PipelineEvent::Interval, std::int64_t>> reads(const std::string& input) const {
        std::vector<std::pair<PipelineEvent::Interval, std::int64_t>> r;
        for(const auto& e : seen)
            if(e->type == PipelineEvent::Type::INPUT && e->source == input && e->interval != PipelineEvent::Interval::NONE) r.emplace_back(e->interval, e->sequenceNum);
        return r;
    }
};

Side makeSide(Pipeline& pipeline, bool onHost) {
    Side side;
    side.manip = pipeline.create<node::ImageManip>();
    side.manip->setRunOnHost(onHost);
    side.manip->initialConfig->addFlipHorizontal();
    side.in = side.manip->inputImage.createInputQueue();
    side.out = side.manip->out.createOutputQueue(8, true);
    side.events = side.manip->pipelineEventOutput.createOutputQueue(512, true);
    return side;
}

TEST(DeviceEvents, ADeviceNodeReportsTheEventsOfTheSameNodeOnTheHost) {
    test::Emulator emulator;
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    Side onDevice = makeSide(pipeline, false);
    Side onHost = makeSide(pipeline, true);
    pipeline.enablePipelineDebugging();
    pipeline.start();

    cv::Mat picture(24, 32, CV_8UC1);
    cv::randu(picture, 0, 256);
    constexpr int Frames = 3;
    for(Side* side : {&onDevice, &onHost}) {
        for(int i = 0; i < Frames; ++i) {
            auto frame = std::make_shared<ImgFrame>();
            frame->setCvFrame(picture, ImgFrame::Type::GRAY8);
            frame->setSequenceNum(i);
            side->in->send(frame);
            bool timedOut = false;
            ASSERT_TRUE(side->out->get<ImgFrame>(test::patience(), timedOut)) << "frame " << i;
        }
        side->collect(Frames);
    }

    // The same kinds of events from the same sources (the loop, its reads and sends, the inputs).
    for(const Key& key : onHost.keys()) {
        EXPECT_TRUE(onDevice.keys().count(key)) << "the device lacks " << static_cast<int>(key.first) << " " << key.second;
    }
    for(const Key& key : onDevice.keys()) {
        EXPECT_TRUE(onHost.keys().count(key)) << "the host lacks " << static_cast<int>(key.first) << " " << key.second;
    }
    // Each read of a frame: a start, then its end with the same number, numbered alike on both sides.
    const auto deviceReads = onDevice.reads("inputImage");
    const auto hostReads = onHost.reads("inputImage");
    ASSERT_GE(deviceReads.size(), 2u * Frames);
    ASSERT_GE(hostReads.size(), 2u * Frames);
    for(std::size_t i = 0; i < 2u * Frames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deviceReads[i].first, i % 2 == 0 ? PipelineEvent::Interval::START : PipelineEvent::Interval::END);
        EXPECT_EQ(deviceReads[i].first, hostReads[i].first);
        EXPECT_EQ(deviceReads[i].second, hostReads[i].second);
    }
    for(const auto& e : onDevice.seen) {
        EXPECT_EQ(e->nodeId, onDevice.manip->id);
        if(e->type == PipelineEvent::Type::INPUT && e->interval == PipelineEvent::Interval::END) {
            EXPECT_TRUE(e->queueSize.has_value()) << e->source;
        }
    }
    for(const auto& e : onHost.seen) EXPECT_EQ(e->nodeId, onHost.manip->id);
    pipeline.stop();
}

}  // namespace
