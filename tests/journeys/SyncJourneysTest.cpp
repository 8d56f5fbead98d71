// Two cameras at different sizes and rates grouped by Sync and split again by MessageDemux, each of
// the two on the device or on the host. The cameras of one device take their frames on one clock,
// so the 10 fps camera's frames fall on every second frame of the 20 fps one: every group must hold
// the two frames of one moment, each at its own camera's size and type, and the demultiplexed
// streams must carry those same frames. The oracle is the capture grid (n / fps of the scene's clock
// for frame n) and the requested sizes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "scene/Scene.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace {

using namespace std::chrono;


struct Placement {
    const char* why;
    bool syncOnHost;
    bool demuxOnHost;
    SyncProperties::TimestampSource source;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
    return out << p.why;
}

class SyncJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Placement>> {};

TEST_P(SyncJourneys, TwoCamerasAtTwoRatesGroupedAndSplitAgain) {
    const auto& placement = GetParam();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto mono = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    // A Sync on the device holds frames of both cameras while it looks for a moment they share; each
    // output's pool of frames must cover what it holds, or the camera drops the very frame of the
    // moment the other camera's frame waits for.
    colour->setNumFramesPools(3, 3, 8);
    mono->setNumFramesPools(3, 3, 8);
    auto sync = pipeline.create<node::Sync>();
    sync->setRunOnHost(placement.syncOnHost);
    sync->setTimestampSource(placement.source);
    sync->setSyncThreshold(milliseconds(5));
    colour->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 20.0f)->link(sync->inputs["colour"]);
    mono->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(sync->inputs["mono"]);
    auto demux = pipeline.create<node::MessageDemux>();
    demux->setRunOnHost(placement.demuxOnHost);
    sync->out.link(demux->input);
    auto groups = sync->out.createOutputQueue(8, true);
    auto colourQueue = demux->outputs["colour"].createOutputQueue(8, true);
    auto monoQueue = demux->outputs["mono"].createOutputQueue(8, true);
    pipeline.start();

    constexpr int Groups = 6;
    std::vector<std::shared_ptr<MessageGroup>> grouped;
    std::vector<std::shared_ptr<ImgFrame>> colours, monos;
    for(int i = 0; i < Groups; ++i) {
        grouped.push_back(test::expectMessage<MessageGroup>(*groups, "group"));
        colours.push_back(test::expectMessage<ImgFrame>(*colourQueue, "demultiplexed colour frame"));
        monos.push_back(test::expectMessage<ImgFrame>(*monoQueue, "demultiplexed mono frame"));
    }
    pipeline.stop();

    for(int i = 0; i < Groups; ++i) {
        SCOPED_TRACE("group " + std::to_string(i));
        auto& group = *grouped[i];
        ASSERT_EQ(group.getNumMessages(), 2u);
        auto c = std::dynamic_pointer_cast<ImgFrame>(group["colour"]);
        auto m = std::dynamic_pointer_cast<ImgFrame>(group["mono"]);
        ASSERT_TRUE(c && m);
        EXPECT_EQ(c->getWidth(), 640u);
        EXPECT_EQ(c->getHeight(), 360u);
        EXPECT_EQ(c->getType(), ImgFrame::Type::NV12);
        EXPECT_EQ(c->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_A));
        EXPECT_EQ(m->getWidth(), 320u);
        EXPECT_EQ(m->getHeight(), 200u);
        EXPECT_EQ(m->getType(), ImgFrame::Type::GRAY8);
        EXPECT_EQ(m->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_B));
        // One moment: the two frames' device stamps within a millisecond, and on the scene's clock
        // the colour frame n / 20 s is the mono frame m / 10 s.
        const auto apart = duration_cast<microseconds>(c->getTimestampDevice() - m->getTimestampDevice());
        EXPECT_LT(std::abs(apart.count()), 1000) << "microseconds between the members";
        EXPECT_NEAR(emulator::Scene::frameTime(c->getSequenceNum(), 20.0), emulator::Scene::frameTime(m->getSequenceNum(), 10.0), 1e-6);
        EXPECT_LT(group.getIntervalNs(), 5000000) << "the group's own spread";
        // The demultiplexed streams carry the group's own frames, in order.
        EXPECT_EQ(colours[i]->getSequenceNum(), c->getSequenceNum());
        EXPECT_EQ(monos[i]->getSequenceNum(), m->getSequenceNum());
        EXPECT_EQ(colours[i]->getWidth(), 640u);
        EXPECT_EQ(monos[i]->getWidth(), 320u);
        if(i > 0) {
            EXPECT_GT(m->getSequenceNum(), std::dynamic_pointer_cast<ImgFrame>((*grouped[i - 1])["mono"])->getSequenceNum()) << "a moment grouped twice";
        }
    }
}

const Placement Placements[] = {
    {"both on the device", false, false, SyncProperties::TimestampSource::DEFAULT},
    {"sync on the host by host time, demux on the device", true, false, SyncProperties::TimestampSource::HOST},
    {"sync on the device by device time, demux on the host", false, true, SyncProperties::TimestampSource::DEVICE},
    {"both on the host by device time", true, true, SyncProperties::TimestampSource::DEVICE},
};

std::string placementName(const ::testing::TestParamInfo<Placement>& info) {
    const char* names[] = {"DeviceDevice", "HostSyncDeviceDemux", "DeviceSyncHostDemux", "HostHost"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Placements, SyncJourneys, ::testing::ValuesIn(Placements), placementName);

}  // namespace
}  // namespace zel
