// The device's system reports and the splitting of message groups, as a user builds them against
// the emulated device in a process of its own: SystemLogger's reports at the rate set, their memory
// what the device's own single-reading calls answer; MessageDemux of a Sync's groups under names
// the user picks, with a name no member bears and with an empty group, on the device and on the
// host, its words in the node's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/NodeWords.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/pipeline/node/SystemLogger.hpp"

namespace zel {
namespace {

using namespace std::chrono;

// A memory reading as a value gtest compares and prints.
std::tuple<std::int64_t, std::int64_t, std::int64_t> fields(const MemoryInfo& m) {
    return {m.remaining, m.used, m.total};
}

// ---- SystemLogger --------------------------------------------------------------------------

struct LoggerCase {
    const char* name;
    const char* platform;
    float rateHz;
    int reports;
};

std::ostream& operator<<(std::ostream& out, const LoggerCase& c) {
    return out << c.name;
}

class LoggerJourneys : public ::testing::TestWithParam<LoggerCase> {};

// Reports come at the rate set: on the host's clock no faster than it, and at a fast rate far
// sooner than at the default one report a second (a report carries no sequence number or
// timestamps of its own, only the readings). Each carries the device's memory as its calls
// report it.
TEST_P(LoggerJourneys, ReportsAtTheRateSetWithTheDevicesOwnReadings) {
    const auto& c = GetParam();
    test::quietDevice();
    test::EmulatorOptions options;
    options.description = {{"platform", c.platform}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto logger = pipeline.create<node::SystemLogger>();
    logger->setRate(c.rateHz);
    auto out = logger->out.createOutputQueue(16, true);
    pipeline.start();

    const bool qel4 = std::string(c.platform) == "QEL4";
    std::vector<std::shared_ptr<Buffer>> reports;
    const auto first = steady_clock::now();
    for(int i = 0; i < c.reports; ++i) {
        if(qel4)
            reports.push_back(test::expectMessage<SystemInformationQEL4>(*out, "report"));
        else
            reports.push_back(test::expectMessage<SystemInformation>(*out, "report"));
    }
    const double hostSpan = duration<double>(steady_clock::now() - first).count();
    const double period = 1.0 / c.rateHz;
    // The first report may come at once; the others a period after each other at the earliest.
    EXPECT_GE(hostSpan, (c.reports - 1) * period * 0.9);
    EXPECT_LT(hostSpan, (c.reports - 1) * std::max(2 * period, 0.5) + test::scaled(milliseconds(1000)).count() / 1000.0) << "reports at the default rate";

    const auto ddr = device->getDdrMemoryUsage();
    if(qel4) {
        const auto processMemory = device->getProcessMemoryUsage();
        for(const auto& report : reports) {
            const auto& info = dynamic_cast<const SystemInformationQEL4&>(*report);
            EXPECT_EQ(fields(info.ddrMemoryUsage), fields(ddr));
            EXPECT_EQ(info.processMemoryUsage, processMemory);
            EXPECT_LT(info.processMemoryUsage, info.ddrMemoryUsage.used);
        }
    } else {
        const auto cmx = device->getCmxMemoryUsage();
        const auto css = device->getLeonCssHeapUsage();
        const auto mss = device->getLeonMssHeapUsage();
        for(const auto& report : reports) {
            const auto& info = dynamic_cast<const SystemInformation&>(*report);
            EXPECT_EQ(fields(info.ddrMemoryUsage), fields(ddr));
            EXPECT_EQ(fields(info.cmxMemoryUsage), fields(cmx));
            EXPECT_EQ(fields(info.leonCssMemoryUsage), fields(css));
            EXPECT_EQ(fields(info.leonMssMemoryUsage), fields(mss));
        }
    }
    pipeline.stop();
}

const LoggerCase LoggerCases[] = {
    {"Qel2AtTwoHertz", "QEL2", 2.0f, 4},
    {"Qel2AtTwentyHertz", "QEL2", 20.0f, 12},
    {"Qel4AtFiveHertz", "QEL4", 5.0f, 6},
};

INSTANTIATE_TEST_SUITE_P(Rates, LoggerJourneys, ::testing::ValuesIn(LoggerCases), [](const auto& info) { return std::string(info.param.name); });

// ---- MessageDemux --------------------------------------------------------------------------

struct DemuxPlace {
    const char* name;
    bool onHost;
};

std::ostream& operator<<(std::ostream& out, const DemuxPlace& p) {
    return out << p.name;
}

class DemuxJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<DemuxPlace>> {};

constexpr const char* NotInGroup = "Message group does not contain message with name: ";

// A device Sync's groups under the names the user gave its inputs: each output of a member's name
// carries that member's frames; an output of a name no member bears carries nothing, and the node
// says so, while the others go on.
TEST_P(DemuxJourneys, SplitsASyncsGroupsByTheNamesPicked) {
    Pipeline pipeline(device);
    auto wide = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto narrow = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto sync = pipeline.create<node::Sync>();
    sync->setSyncThreshold(milliseconds(5));
    wide->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f)->link(sync->inputs["wide view"]);
    narrow->requestOutput({200, 160}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(sync->inputs["narrow"]);
    auto demux = pipeline.create<node::MessageDemux>();
    demux->setRunOnHost(GetParam().onHost);
    sync->out.link(demux->input);
    auto wideQueue = demux->outputs["wide view"].createOutputQueue(8, false);
    auto narrowQueue = demux->outputs["narrow"].createOutputQueue(8, false);
    auto absentQueue = demux->outputs["absent"].createOutputQueue(8, false);
    test::NodeWords words(*device, *demux, "MessageDemux");
    pipeline.start();

    for(int i = 0; i < 3; ++i) {
        const auto w = test::expectMessage<ImgFrame>(*wideQueue, "frame of the wide view");
        const auto n = test::expectMessage<ImgFrame>(*narrowQueue, "frame of the narrow camera");
        EXPECT_EQ(w->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_A));
        EXPECT_EQ(w->getWidth(), 320u);
        EXPECT_EQ(w->getType(), ImgFrame::Type::NV12);
        EXPECT_EQ(n->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_B));
        EXPECT_EQ(n->getWidth(), 200u);
        // Members of one group: taken at one moment.
        EXPECT_LT(std::abs(duration_cast<milliseconds>(w->getTimestampDevice() - n->getTimestampDevice()).count()), 5);
    }
    EXPECT_TRUE(words.said(std::string(NotInGroup) + "absent")) << words.all();
    EXPECT_EQ(words.count(NotInGroup + std::string("narrow")), 0u) << words.all();
    EXPECT_FALSE(absentQueue->getSize() > 0) << "an output of a name no member bears carried a message";
    pipeline.stop();
}

// Groups the host sends: an empty one sends nothing and names every output as missing; the node
// goes on, and a group of one member after it comes out on that member's output alone.
TEST_P(DemuxJourneys, AnEmptyGroupSendsNothingAndTheNextOneIsSplit) {
    Pipeline pipeline(device);
    auto demux = pipeline.create<node::MessageDemux>();
    demux->setRunOnHost(GetParam().onHost);
    auto groups = demux->input.createInputQueue();
    auto first = demux->outputs["first"].createOutputQueue(8, false);
    auto second = demux->outputs["second"].createOutputQueue(8, false);
    test::NodeWords words(*device, *demux, "MessageDemux");
    pipeline.start();

    groups->send(std::make_shared<MessageGroup>());
    EXPECT_TRUE(words.said(std::string(NotInGroup) + "first")) << words.all();
    EXPECT_TRUE(words.said(std::string(NotInGroup) + "second")) << words.all();

    auto group = std::make_shared<MessageGroup>();
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(cv::Mat(12, 16, CV_8UC1, cv::Scalar(77)), ImgFrame::Type::GRAY8);
    frame->setSequenceNum(42);
    group->add("second", frame);
    groups->send(group);
    const auto split = test::expectMessage<ImgFrame>(*second, "the member of the second group");
    EXPECT_EQ(split->getSequenceNum(), 42);
    EXPECT_EQ(split->getWidth(), 16u);
    EXPECT_EQ(split->getFrame().at<std::uint8_t>(5, 5), 77);
    EXPECT_TRUE(test::waitUntil([&] { return words.count(std::string(NotInGroup) + "first") >= 2; })) << words.all();
    EXPECT_FALSE(first->getSize() > 0) << "the empty group or the one without it sent something on \"first\"";
    pipeline.stop();
}

const DemuxPlace DemuxPlaces[] = {{"OnDevice", false}, {"OnHost", true}};

INSTANTIATE_TEST_SUITE_P(Places, DemuxJourneys, ::testing::ValuesIn(DemuxPlaces), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
