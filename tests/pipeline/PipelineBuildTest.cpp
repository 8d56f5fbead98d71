// The pipeline build: the stream-bridge naming table, shared and reused bridges, moved output
// queues, host relays between devices, and the build's refusals.
#include <gtest/gtest.h>

#include "PipelineFixtures.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"

using namespace pipetest;
using zel::node::internal::XLinkInHost;

namespace {

// Gives each test two fake devices, A and B, and a way to read the stream name of a port's bridge.
// Ports get their bridges from build(), so streamOf is meaningful only after it.
class Build : public ::testing::Test {
   protected:
    void SetUp() override {
        // The last argument 1 overwrites a value inherited from the environment, so the caller's
        // shell cannot change how these pipelines build. It must be set before a test creates its
        // pipeline, and it stays set for the rest of the process.
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        deviceA = devices.make("A");
        deviceB = devices.make("B");
    }
    // A port without a bridge yields an empty string, so a missing bridge shows up as a failed
    // name comparison instead of a null dereference. For an output the name is read from the
    // device-side writer, for an input from the device-side reader.
    std::string streamOf(const zel::Node::Output& out) {
        auto bridge = out.getXLinkBridge();
        return bridge ? bridge->xLinkOut->getStreamName() : "";
    }
    std::string streamOf(const zel::Node::Input& in) {
        auto bridge = in.getXLinkBridge();
        return bridge ? bridge->xLinkIn->getStreamName() : "";
    }
    FakeDevices devices;
    std::shared_ptr<Device> deviceA;
    std::shared_ptr<Device> deviceB;
};

}  // namespace

TEST_F(Build, StreamNamesAndSharedBridges) {
    zel::Pipeline p(deviceA);
    auto dev = p.create<DevNode>();
    auto host1 = p.create<HostLoop>();
    auto host2 = p.create<HostLoop>();
    auto sink = p.create<DevNode>();
    dev->out.link(host1->in);
    dev->out.link(host2->in);  // a second host input of the same output: the same stream
    // Created on the device output before the build. The pointer is kept because the build moves
    // this same queue to the host reader, which is checked by identity below.
    auto queue = dev->out.createOutputQueue();
    auto onlyQueue = dev->other.createOutputQueue();
    // The group becomes part of the stream name, so it has to be set before the build: with id 3
    // the name would be "__x_3_grp_in".
    sink->in.setGroup("grp");
    host1->out.link(sink->in);
    p.build();

    // "__x_{id}_{group}_{name}": an empty group leaves two underscores.
    EXPECT_EQ(streamOf(dev->out), fmt::format("__x_{}__out", dev->id));
    // An output that only feeds queues uses "__x_{id}_{name}".
    EXPECT_EQ(streamOf(dev->other), fmt::format("__x_{}_other", dev->id));
    EXPECT_EQ(streamOf(sink->in), fmt::format("__x_{}_grp_in", sink->id));

    // The host end of the stream shared by both links and the queue; the fan-out happens at this
    // node's own output.
    auto reader = dev->out.getXLinkBridge()->xLinkInHost;
    const auto links = reader->out.getConnections();
    // Fatal on a mismatch, because the next lines index both entries. The order of the two links
    // is left open, so each input is looked for at either index.
    ASSERT_EQ(links.size(), 2U);
    EXPECT_EQ(links[0].inputPort == &host1->in || links[1].inputPort == &host1->in, true);
    EXPECT_EQ(links[0].inputPort == &host2->in || links[1].inputPort == &host2->in, true);
    EXPECT_TRUE(dev->out.getQueueConnections().empty()) << "the application queue moved to the host reader";
    ASSERT_EQ(reader->out.getQueueConnections().size(), 1U);
    EXPECT_EQ(reader->out.getQueueConnections()[0].queue, queue);
    EXPECT_EQ(dev->other.getXLinkBridge()->xLinkInHost->out.getQueueConnections()[0].queue, onlyQueue);

    // Three bridges, links first and queue-only outputs last: out, the writer into sink.in, other;
    // each as (writer id, reader id).
    const auto bridges = p.impl()->getBridges();
    ASSERT_EQ(bridges.size(), 3U);
    EXPECT_EQ(bridges[0], std::make_pair(dev->out.getXLinkBridge()->xLinkOut->id, reader->id));
    // The pair runs the other way round here: data goes from host to device, so the writer is the
    // host node and the reader the device node.
    EXPECT_EQ(bridges[1], std::make_pair(sink->in.getXLinkBridge()->xLinkOutHost->id, sink->in.getXLinkBridge()->xLinkIn->id));
    EXPECT_TRUE(sink->in.getXLinkBridge()->xLinkOutHost->in.getBlocking()) << "only host relays drop";
    EXPECT_FALSE(p.impl()->isFatalDevice(deviceA));

    // The device part holds no host node and no link that crosses to the host.
    const auto schema = p.impl()->getDevicePipelineSchema(zel::SerializationType::JSON, true, std::string("A"));
    // The pipeline itself still reports its three bridges. Each pair names a host node, and such
    // nodes are left out of the device part.
    EXPECT_TRUE(schema.bridges.empty());
    for(const auto& n : schema.nodes) EXPECT_TRUE(n.second.deviceNode) << n.second.name;
    EXPECT_EQ(schema.nodes.count(host1->id), 0U);
    EXPECT_EQ(schema.nodes.count(dev->id), 1U);
    // Both ends must be in the node map. As the map was just shown to hold device nodes only, this
    // proves that no link reaches the host.
    for(const auto& c : schema.connections) {
        EXPECT_EQ(schema.nodes.count(c.node1Id), 1U);
        EXPECT_EQ(schema.nodes.count(c.node2Id), 1U);
    }

    // Counted after the first build, when the bridge nodes are already in place; a second build
    // that bridged the links again would raise the number.
    const auto before = p.impl()->getAllNodes().size();
    p.build();
    EXPECT_EQ(p.impl()->getAllNodes().size(), before) << "a second build changes nothing";
}

// One link from A to B becomes two streams joined on the host: writer on A, host reader, host
// writer, reader on B.
TEST_F(Build, HostRelayBetweenDevices) {
    zel::Pipeline p(deviceA);
    auto onA = p.create<DevNode>(deviceA);
    auto onB = p.create<DevNode>(deviceB);
    auto alsoOnA = p.create<DevNode>(deviceA);
    onA->out.link(onB->in);
    onA->other.link(alsoOnA->in);  // inside one device: no bridge
    p.build();

    auto out = onA->out.getXLinkBridge();
    auto in = onB->in.getXLinkBridge();
    ASSERT_TRUE(out && in);
    EXPECT_FALSE(onA->other.getXLinkBridge());
    EXPECT_FALSE(alsoOnA->in.getXLinkBridge());
    // A full relay queue of 8 messages drops instead of blocking, so a slow device B does not hold
    // up the host reader that drains device A.
    EXPECT_FALSE(in->xLinkOutHost->in.getBlocking());
    EXPECT_EQ(in->xLinkOutHost->in.getMaxSize(), 8U);
    ASSERT_EQ(out->xLinkInHost->out.getConnections().size(), 1U);
    // The two halves are joined by an ordinary host link, checked by the address of the input.
    EXPECT_EQ(out->xLinkInHost->out.getConnections()[0].inputPort, &in->xLinkOutHost->in);
    // B is both the non-default device and the receiving end, so these two checks fix the result
    // without telling which of the two decides it.
    EXPECT_TRUE(p.impl()->isFatalDevice(deviceB));
    EXPECT_FALSE(p.impl()->isFatalDevice(deviceA));
    EXPECT_EQ(p.impl()->getBridges().size(), 2U);
}

TEST_F(Build, Refusals) {
    // One refused pipeline: the label for failure output, the steps that assemble it, and the
    // complete error text that build() must throw.
    struct Case {
        const char* why;
        std::function<void(zel::Pipeline&)> assemble;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"'{group}_{name}' pairs can collide: group \"\" with \"_a\" and group \"_\" with \"a\"",
         [](zel::Pipeline& p) {
             // Both names come out the same: "" + "_" + "_a" and "_" + "_" + "a" are each "__a",
             // which after "__x_0_" gives "__x_0___a". The node must be created first, since the
             // expected text contains its id 0.
             auto dev = p.create<DevNode>();
             auto host = p.create<HostLoop>();
             dev->out.setName("_a");
             dev->other.setGroup("_");
             dev->other.setName("a");
             // Both outputs must be linked to the host, because only a bridged output gets a
             // stream name that can collide.
             dev->out.link(host->in);
             dev->other.link(host->in2);
         },
         "Stream name '__x_0___a' is not unique"},
        {"two or more devices with pipeline debugging",
         [this](zel::Pipeline& p) {
             // Creating a node on each device is enough to make the pipeline multi-device; no link
             // is needed.
             p.create<DevNode>(deviceA);
             p.create<DevNode>(deviceB);
             p.enablePipelineDebugging(true);
         },
         "Pipeline debugging is not supported for multi-device pipelines in this MVP"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zel::Pipeline p(deviceA);
        c.assemble(p);
        try {
            p.build();
            // Reached only if the build did not throw. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "built";
        } catch(const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        // A refused build must not leave the pipeline marked as built.
        EXPECT_FALSE(p.isBuilt());
    }

    // Without any device a device node linked to the host cannot be bridged.
    zel::Pipeline noDevice(false);
    auto dev = noDevice.create<DevNode>();
    auto host = noDevice.create<HostLoop>();
    dev->out.link(host->in);
    try {
        noDevice.build();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device node 'DevNode' has no assigned device");
    }
}

// There is no build here: the source device is worked out from the links alone.
TEST_F(Build, InputSourceDevices) {
    zel::Pipeline p(deviceA);
    auto a1 = p.create<DevNode>(deviceA);
    auto a2 = p.create<DevNode>(deviceA);
    auto b = p.create<DevNode>(deviceB);
    auto h = p.create<HostLoop>();
    auto sameDevice = p.create<HostLoop>();
    auto twoDevices = p.create<HostLoop>();
    auto fromHost = p.create<HostLoop>();
    a1->out.link(sameDevice->in);
    a2->out.link(sameDevice->in);
    a1->other.link(twoDevices->in);
    b->out.link(twoDevices->in);
    h->out.link(fromHost->in);
    EXPECT_EQ(sameDevice->in.getSourceDevice(), deviceA);
    EXPECT_EQ(fromHost->in.getSourceDevice(), nullptr);
    // The sources are a1 on A and b on B, so there is no single answer and the call throws rather
    // than picking one. Two sources on the same device, as above, are fine.
    EXPECT_THROW(twoDevices->in.getSourceDevice(), std::runtime_error);
}

TEST_F(Build, SchemaPortsAndExport) {
    zel::Pipeline p(deviceA);
    auto dev = p.create<DevNode>();
    auto host = p.create<HostLoop>();
    host->out.link(dev->in);
    // Unbuilt, the direct host-to-device link cannot be serialized.
    try {
        p.getPipelineSchema();
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Connection from host node 'HostLoop' to device node 'DevNode' is not allowed during serialization.");
    }
    // The build replaces the direct link with a bridge, after which the same pipeline can be
    // serialized.
    p.build();
    const auto schema = p.getPipelineSchema(zel::SerializationType::JSON, false);
    // Port ids run on across nodes in node order, inputs before outputs; event outputs take none.
    std::vector<std::uint32_t> ids;
    for(const auto& node : p.impl()->getAllNodes()) {
        const auto& info = schema.nodes.at(node->id);
        std::vector<std::uint32_t> own;
        for(const auto& port : info.ioInfo) {
            EXPECT_NE(port.second.name, "pipelineEventOutput");
            own.push_back(port.second.id);
        }
        // ioInfo is ordered by its port key and not by id, so the ids are sorted within a node
        // before they are appended. A first node with ids 1 and 0 contributes 0, 1, and the next
        // node has to go on at 2.
        std::sort(own.begin(), own.end());
        ids.insert(ids.end(), own.begin(), own.end());
    }
    // A gap, a duplicate or a restart at a new node makes some id differ from its position.
    for(std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i);
    // Unlike the device part, the full schema keeps host nodes, but marks them and leaves their
    // properties empty.
    const auto& hostInfo = schema.nodes.at(host->id);
    EXPECT_FALSE(hostInfo.deviceNode);
    EXPECT_TRUE(hostInfo.properties.empty());
    EXPECT_EQ(schema.nodes.at(dev->id).deviceId, "A");
    EXPECT_EQ(schema.nodes.at(dev->id).ioInfo.at({"", "in"}).type, 3);

    const auto json = p.serializeToJson(true);
    EXPECT_TRUE(json.at("assets").at("map").is_object());
    EXPECT_TRUE(json.at("assetStorage").is_array());
    // Each node is written as an array whose second element holds the node's data, hence at(1).
    for(const auto& n : json.at("pipeline").at("nodes")) EXPECT_TRUE(n.at(1).at("properties").is_object());
    EXPECT_EQ(p.serializeToJson(false).size(), 1U);

    // A port key used twice.
    zel::Pipeline twice(deviceA);
    auto clash = twice.create<DevNode>();
    // The input "in" also has an empty group, so both ports now have the key ("", "in"). Inputs
    // and outputs share one key space, and the clash is reported by the schema, not by setName.
    clash->other.setName("in");
    try {
        twice.getPipelineSchema();
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'DevNode.in' redefined. Inputs and outputs must have unique names");
    }
}
