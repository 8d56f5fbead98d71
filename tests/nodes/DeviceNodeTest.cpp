// Device nodes: log levels on host or device, node groups, timing lines and the stream end nodes.
#include <gtest/gtest.h>

#include "zelvio/pipeline/DeviceAccess.hpp"
#include "zelvio/pipeline/DeviceNodeGroup.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/pipeline/node/internal/XLinkIn.hpp"
#include "zelvio/pipeline/node/internal/XLinkOut.hpp"

#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/ostream_sink.h>

using zel::LogLevel;

namespace {
// A stand-in device: the framework only hands it to the registered access hooks, which the device
// layer fills in the library and this test fills here.
struct FakeDevice {
    // Every call of the set hook is recorded in order, so a test can check both that the device
    // was asked and how often.
    std::vector<std::pair<std::int64_t, LogLevel>> levelsSet;
    // Returned by the get hook and not touched by the set hook. A level read back as ERR therefore
    // came from the device and not from a value remembered by the node.
    LogLevel level = LogLevel::ERR;
};
// Undoes the cast made in DeviceHandle. It is valid only for a device that came from there, as the
// object behind the reference is really a FakeDevice.
FakeDevice& fake(zel::Device& d) {
    return reinterpret_cast<FakeDevice&>(d);
}
struct DeviceHandle {
    FakeDevice state;
    // The deleter does nothing because the state is a member of this handle and not a separate
    // allocation. The handle must outlive each use of the pointer, and a copied handle would still
    // point at the state of the first.
    std::shared_ptr<zel::Device> ptr{reinterpret_cast<zel::Device*>(&state), [](zel::Device*) {}};
};

// Installs the access hooks before each test. They keep no state of their own and reach the fake
// through the device reference they are given.
struct Hooks : ::testing::Test {
    void SetUp() override {
        auto& access = zel::DeviceAccess::instance();
        access.setNodeLogLevel = [](zel::Device& d, std::int64_t id, LogLevel l) { fake(d).levelsSet.emplace_back(id, l); };
        access.getNodeLogLevel = [](zel::Device& d, std::int64_t) { return fake(d).level; };
    }
};

class Group : public zel::DeviceNodeGroup {
   public:
    zel::Subnode<zel::node::Sync> sync{*this, "sync"};
    zel::Subnode<zel::node::MessageDemux> demux{*this, "demux"};
    // Stays null, so that the group also holds a reference to a node that does not exist.
    std::shared_ptr<zel::Node> empty;
};
}  // namespace

TEST_F(Hooks, LogLevelGoesToHostLoggerOrDevice) {
    DeviceHandle handle;
    auto* device = &handle.state;
    auto sync = std::make_shared<zel::node::Sync>();
    // Set by hand, as no pipeline hands out ids here; the hook must receive this same number.
    sync->id = 12;
    sync->setDevice(handle.ptr);
    sync->setLogLevel(LogLevel::INFO);
    ASSERT_EQ(device->levelsSet.size(), 1u);
    EXPECT_EQ(device->levelsSet[0], std::make_pair(std::int64_t{12}, LogLevel::INFO));
    EXPECT_EQ(sync->getLogLevel(), LogLevel::ERR);
    // The device is still attached, so this shows that running on the host takes precedence over
    // having a device.
    sync->setRunOnHost(true);
    sync->setLogLevel(LogLevel::DEBUG);
    EXPECT_EQ(device->levelsSet.size(), 1u) << "a host-run node does not ask its device";
    EXPECT_EQ(sync->getLogLevel(), LogLevel::DEBUG);
}

TEST_F(Hooks, GroupPassesLevelToItsSubnodes) {
    DeviceHandle handle;
    auto* device = &handle.state;
    auto group = std::make_shared<Group>();
    group->setNodeRefs("empty", &group->empty);
    // One subnode takes the host route and the other the device route, so a single call on the
    // group exercises both.
    group->sync->setRunOnHost(true);
    group->demux->setDevice(handle.ptr);
    group->setLogLevel(LogLevel::TRACE);
    EXPECT_EQ(group->sync->getLogLevel(), LogLevel::TRACE);
    EXPECT_EQ(device->levelsSet.size(), 1u);
    EXPECT_STREQ(group->getName(), "DeviceNodeGroup");
    EXPECT_TRUE(group->isBuiltInNode());
    // Setting a level fans out to the subnodes, but reading one from the group throws; here they
    // would give different answers, TRACE and ERR.
    EXPECT_THROW(group->getLogLevel(), std::runtime_error);
    // The null reference is not counted, which leaves sync and demux.
    EXPECT_EQ(group->getSubnodes().size(), 2u);
}

TEST(DeviceNode, NoDeviceFailsCleanly) {
    zel::node::Sync sync;
    EXPECT_THROW(sync.setLogLevel(LogLevel::INFO), std::runtime_error);
}

TEST(DeviceNode, TimingLineTruncatesEachDuration) {
    auto stream = std::make_shared<std::ostringstream>();
    // The node passes its asynchronous logger; one on a private pool, flushed, gives the exact line.
    auto pool = std::make_shared<spdlog::details::thread_pool>(16, 1);
    // The logger holds its pool only weakly, so the local pool pointer must stay alive until the
    // line has been logged and flushed.
    auto async = std::make_shared<spdlog::async_logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream), pool);
    async->set_level(spdlog::level::trace);
    async->set_pattern("%v");
    zel::node::Sync sync;
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    using std::chrono::nanoseconds;
    // The total is 7.5 ms, shown as 7; input is 1.999999, shown as 1; processing is 3.000001,
    // shown as 3; sending is 2.5, shown as 2. The parts add up to 6 and not 7 because each is cut
    // on its own.
    sync.logTiming(async, start, start + nanoseconds(1999999), start + nanoseconds(5000000), start + nanoseconds(7500000));
    async->flush();
    // Destroying the pool joins its worker thread after the queued messages are handled, so the
    // stream is complete and no longer written to when it is read.
    pool.reset();
    async.reset();
    EXPECT_EQ(stream->str(), "Sync took 7ms, getting input 1ms, processing 3ms,  sending output 2ms\n");
}

TEST(StreamEndNodes, DefaultsAndSetters) {
    auto out = std::make_shared<zel::node::internal::XLinkOut>();
    out->buildInternal();
    EXPECT_EQ(out->getFpsLimit(), -1.0f);
    EXPECT_EQ(out->getPacketSize(), -1);
    EXPECT_EQ(out->getBytesPerSecondLimit(), -1);
    EXPECT_FALSE(out->getMetadataOnly());
    out->setFpsLimit(15.0f);
    EXPECT_EQ(out->properties.maxFpsLimit, 15.0f);
    EXPECT_TRUE(out->in.getBlocking());
    EXPECT_EQ(out->in.getMaxSize(), 3u);
    auto in = std::make_shared<zel::node::internal::XLinkIn>();
    EXPECT_EQ(in->getMaxDataSize(), 18482688u);
    EXPECT_EQ(in->getNumFrames(), 8u);
    in->setStreamName("abc");
    std::vector<std::uint8_t> bytes;
    in->getProperties().serialize(bytes, zel::SerializationType::LIBNOP);
    // The stream name is stored as its length 3 and its characters. 18482688 is 0x011A0600,
    // written lowest byte first after 0x82, and the frame count 8 fits in one byte.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xB9, 0x03, 0xBD, 0x03, 0x61, 0x62, 0x63, 0x82, 0x00, 0x06, 0x1A, 0x01, 0x08}));
    EXPECT_STREQ(in->getName(), "XLinkIn");
    EXPECT_TRUE(in->isBuiltInNode());
}
