// What the emulated device receives when a pipeline starts, read back from the raw request bytes of
// its call log by Debian's python3-msgpack (not by our own MessagePack code): the schema field by
// field, and the asset map beside the asset storage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LoggedCalls.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/node/Gate.hpp"
#include "zelvio/pipeline/node/Script.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pipetest::loggedArguments;

// Each test calls this before it creates the emulator and the device. The final argument of setenv
// decides who wins: with 0 a value already in the environment is kept, so a run can override the
// timeouts, while autocalibration is forced off with 1.
void quietDefaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
}

using ConnectionKey = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::string, std::string>;

// Finds a node the test did not create itself, such as the stream ends the pipeline adds. The loop
// goes through all nodes so that a second match is reported, and a missing node throws, so callers
// can dereference the result.
std::shared_ptr<zel::Node> onlyNode(zel::Pipeline& p, const std::string& name) {
    std::shared_ptr<zel::Node> found;
    for(const auto& n : p.getAllNodes()) {
        if(n->getName() != name) continue;
        EXPECT_FALSE(found) << "two " << name << " nodes";
        found = n;
    }
    if(!found) throw std::runtime_error("no " + name + " node");
    return found;
}

}  // namespace

// Starts host -> first gate -> second gate -> host and compares the schema the device logged with
// the pipeline on the host. Structure is checked with ASSERT before anything is indexed, single
// values with EXPECT.
TEST(PipelineSchemaOnDevice, DecodedSchemaHoldsTheDevicePartOnly) {
    quietDefaults();
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    // Drops the requests logged while connecting, so the log read later starts with this pipeline.
    emu.control().clearCalls();

    zel::Pipeline p(device);
    zel::GlobalProperties global;
    global.pipelineName = "schema-check";
    global.pipelineVersion = "7";
    p.setGlobalProperties(global);
    auto first = p.create<zel::node::Gate>();
    auto second = p.create<zel::node::Gate>();
    first->input.setBlocking(true);
    first->input.setMaxSize(5);
    // The 8 belongs to the host's queue. The device port keeps the 5 set just above, as the port
    // table further down confirms.
    auto input = first->input.createInputQueue(8, true);
    first->output.link(second->input);
    auto output = second->output.createOutputQueue(8, true);
    p.start();
    ASSERT_TRUE(p.isRunning());

    const json args = loggedArguments(emu, "setPipelineSchema");
    ASSERT_EQ(args.size(), 1U);
    const json& schema = args.at(0);

    // Nodes: the two gates and the two device stream ends; the host reader and writer stay home.
    const auto xLinkIn = onlyNode(p, "XLinkIn");
    // The names are seen from the device: XLinkIn brings host messages to the first gate, XLinkOut
    // takes the second gate's output back.
    const auto xLinkOut = onlyNode(p, "XLinkOut");
    std::map<std::int64_t, std::string> expectedNodes{
        {first->id, "Gate"}, {second->id, "Gate"}, {xLinkIn->id, "XLinkIn"}, {xLinkOut->id, "XLinkOut"}};
    std::map<std::int64_t, json> nodes;
    // The nodes arrive as a list of [id, node] pairs, and the id is repeated inside the node, so
    // both copies must agree.
    for(const auto& entry : schema.at("nodes")) {
        ASSERT_EQ(entry.size(), 2U);
        const auto id = entry.at(0).get<std::int64_t>();
        EXPECT_EQ(entry.at(1).at("id").get<std::int64_t>(), id);
        nodes[id] = entry.at(1);
    }
    // Equal sizes here and the lookup of every expected id below together prove that the schema
    // holds exactly these four nodes.
    ASSERT_EQ(nodes.size(), expectedNodes.size()) << schema.at("nodes").dump();
    // Declared outside the loop because port ids must be unique over the whole schema, not just
    // within one node.
    std::set<std::uint32_t> portIds;
    for(const auto& [id, name] : expectedNodes) {
        ASSERT_EQ(nodes.count(id), 1U) << name << " " << id;
        const json& node = nodes.at(id);
        EXPECT_EQ(node.at("name"), name);
        EXPECT_EQ(node.at("deviceId"), emu.deviceId());
        EXPECT_EQ(node.at("deviceNode"), true);
        EXPECT_EQ(node.at("parentId"), -1);
        // The cast to a reference throws std::bad_cast if the id belongs to something other than a
        // device node.
        EXPECT_EQ(node.at("logLevel").get<int>(), static_cast<int>(dynamic_cast<zel::DeviceNode&>(*p.getNode(id)).getLogLevel())) << name;
        // The settings travel as the node's own encoding, byte for byte.
        std::vector<std::uint8_t> properties;
        // The properties are a byte blob inside the MessagePack schema with an encoding of their
        // own, which is why LIBNOP is named here. In the JSON view they appear as an array of
        // numbers.
        dynamic_cast<zel::DeviceNode&>(*p.getNode(id)).getProperties().serialize(properties, zel::SerializationType::LIBNOP);
        EXPECT_EQ(node.at("properties").get<std::vector<std::uint8_t>>(), properties) << name;
        for(const auto& port : node.at("ioInfo")) {
            ASSERT_EQ(port.size(), 2U);
            // A port is a pair too: its key is [group, name], and both parts are repeated in the
            // port's own record.
            EXPECT_EQ(port.at(0).at(0), port.at(1).at("group"));
            EXPECT_EQ(port.at(0).at(1), port.at(1).at("name"));
            EXPECT_TRUE(portIds.insert(port.at(1).at("id").get<std::uint32_t>()).second) << "port id used twice: " << port.dump();
        }
    }

    // The first gate's ports, field by field: its input as set above, its outputs with the fixed values.
    std::map<std::string, json> gatePorts;
    // The name alone is enough as a key, since all ports of a gate have an empty group. Two ports
    // with the same name would make the count of four fail.
    for(const auto& port : nodes.at(first->id).at("ioInfo")) gatePorts[port.at(1).at("name").get<std::string>()] = port.at(1);
    ASSERT_EQ(gatePorts.size(), 4U) << nodes.at(first->id).at("ioInfo").dump();
    const struct {
        const char* name;
        int type;
        bool blocking;
        int queueSize;
    } ports[] = {{"input", 3, true, 5}, {"inputControl", 3, false, 4}, {"output", 0, false, 8}, {"pipelineEventOutput", 0, false, 8}};
    for(const auto& want : ports) {
        const json& port = gatePorts.at(want.name);
        EXPECT_EQ(port.at("group"), "") << want.name;
        EXPECT_EQ(port.at("type"), want.type) << want.name;
        EXPECT_EQ(port.at("blocking"), want.blocking) << want.name;
        EXPECT_EQ(port.at("queueSize"), want.queueSize) << want.name;
        EXPECT_EQ(port.at("waitForMessage"), false) << want.name;
    }

    // Connections: exactly the three links that stay on the device.
    std::set<ConnectionKey> connections;
    // Collected into a set, so the order in which the device received the connections does not
    // matter.
    for(const auto& c : schema.at("connections")) {
        connections.emplace(c.at("node1Id").get<std::int64_t>(),
                            c.at("node1OutputGroup").get<std::string>(),
                            c.at("node1Output").get<std::string>(),
                            c.at("node2Id").get<std::int64_t>(),
                            c.at("node2InputGroup").get<std::string>(),
                            c.at("node2Input").get<std::string>());
    }
    // Read in order, this is the path of a message on the device: in from the stream, through both
    // gates, out to the stream. The hops between host and device are not connections in the
    // schema.
    const std::set<ConnectionKey> expectedConnections{
        {xLinkIn->id, "", "out", first->id, "", "input"},
        {first->id, "", "output", second->id, "", "input"},
        {second->id, "", "output", xLinkOut->id, "", "in"},
    };
    EXPECT_EQ(connections, expectedConnections) << schema.at("connections").dump();

    const json& globals = schema.at("globalProperties");
    EXPECT_EQ(globals.at("pipelineName"), "schema-check");
    EXPECT_EQ(globals.at("pipelineVersion"), "7");
    // No multi-device calibration was set, and the absent value travels as null.
    EXPECT_TRUE(globals.at("multiDeviceCalibration").is_null());

    // No assets, no asset calls and nothing stored.
    const auto names = emu.control().callNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "setAssets"), 0);
    EXPECT_EQ(emu.control().status().at("assetStorageSize"), 0);
    p.stop();
}

// Follows two assets, one of the pipeline and one of a script node, from the host to the device's
// storage, and checks order of calls, map entries and stored bytes.
TEST(PipelineSchemaOnDevice, AssetMapAndStorageOfAScript) {
    quietDefaults();
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    emu.control().clearCalls();

    zel::Pipeline p(device);
    const std::string text = "while True:\n    node.io['out'].send(node.io['in'].get())\n";
    auto script = p.create<zel::node::Script>();
    script->setScript(text, "relay");
    // Seven bytes with an alignment of 64, so the size is no multiple of the alignment and the
    // offset has to be checked separately from the size.
    const std::vector<std::uint8_t> blob{1, 2, 3, 4, 5, 6, 7};
    p.impl()->getAssetManager().set("blob", blob, 64);
    // The emulated device cannot run scripts, so the start ends at "buildPipeline"; the asset
    // transfer happens before that.
    EXPECT_THROW(p.start(), std::exception);
    EXPECT_FALSE(p.isRunning());

    const auto names = emu.control().callNames();
    // Gives the position of the first call with that name, or names.size() if there is none. A
    // missing call on the left of a comparison below therefore makes it fail.
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("setPipelineSchema"), at("setAssets"));
    EXPECT_LT(at("setAssets"), at("readAssetStorageFromXLink"));
    EXPECT_LT(at("readAssetStorageFromXLink"), at("buildPipeline"));

    const json map = loggedArguments(emu, "setAssets").at(0).at("map");
    // Assets are keyed by owner: those of the pipeline under /pipeline/, those of a node under
    // /node/ and its id. A script with id 3 would have the key /node/3/__script.
    const std::string scriptKey = "/node/" + std::to_string(script->id) + "/__script";
    ASSERT_EQ(map.size(), 2U) << map.dump();
    ASSERT_TRUE(map.contains("/pipeline/blob")) << map.dump();
    ASSERT_TRUE(map.contains(scriptKey)) << map.dump();

    // The storage the host sends, laid over the decoded map: each asset at its aligned offset,
    // zero bytes in between, the whole as long as the device says it received.
    zel::PipelineSchema schema;
    zel::Assets assets;
    std::vector<std::uint8_t> storage;
    // Serializes the pipeline again to get the bytes the host sends. Only storage is used from
    // this call; the map it is compared with is the one the device logged.
    p.impl()->serialize(schema, assets, storage, zel::SerializationType::LIBNOP, emu.deviceId());
    const auto status = emu.control().status();
    EXPECT_EQ(status.at("assetStorageSize").get<std::uint64_t>(), storage.size());
    // The storage may arrive in several packets, so their sizes are added up and must give the
    // whole.
    std::uint64_t packetBytes = 0;
    for(const auto& n : status.at("assetPackets")) packetBytes += n.get<std::uint64_t>();
    EXPECT_EQ(packetBytes, storage.size());

    const std::vector<std::uint8_t> scriptBytes(text.begin(), text.end());
    // One flag per storage byte, set where an asset lies. Whatever stays false is padding and must
    // be zero.
    std::vector<bool> covered(storage.size(), false);
    for(const auto& [key, bytes] : std::map<std::string, std::vector<std::uint8_t>>{{"/pipeline/blob", blob}, {scriptKey, scriptBytes}}) {
        const auto offset = map.at(key).at("offset").get<std::uint64_t>();
        const auto size = map.at(key).at("size").get<std::uint64_t>();
        const auto alignment = map.at(key).at("alignment").get<std::uint64_t>();
        // Fatal, because the next line divides by it and a remainder by zero is undefined.
        ASSERT_GT(alignment, 0U) << key;
        EXPECT_EQ(offset % alignment, 0U) << key;
        ASSERT_EQ(size, bytes.size()) << key;
        // The size and the end of the range must hold before the bytes are compared, or std::equal
        // would read past the end of storage.
        ASSERT_LE(offset + size, storage.size()) << key;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), storage.begin() + static_cast<std::ptrdiff_t>(offset))) << key;
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(offset), covered.begin() + static_cast<std::ptrdiff_t>(offset + size), true);
    }
    EXPECT_EQ(map.at("/pipeline/blob").at("alignment"), 64);
    EXPECT_LT(map.at("/pipeline/blob").at("offset").get<std::uint64_t>(), map.at(scriptKey).at("offset").get<std::uint64_t>())
        << "pipeline assets come first";
    for(std::size_t i = 0; i < storage.size(); ++i) {
        if(!covered[i]) {
            EXPECT_EQ(storage[i], 0) << "padding byte " << i;
        }
    }

    // The script's settings name it by the relative URI of that storage key.
    bool scriptInSchema = false;
    const json sent = loggedArguments(emu, "setPipelineSchema");
    for(const auto& entry : sent.at(0).at("nodes")) {
        // The flag stays false if no entry has the script's id, so a schema without the node fails
        // as well as one with another name.
        if(entry.at(0) == script->id) {
            scriptInSchema = entry.at(1).at("name") == "Script";
        }
    }
    EXPECT_TRUE(scriptInSchema);
}

// A message without payload crosses the device like any other, and the stream keeps working after it.
TEST(PipelineGateOnDevice, EmptyPayloadComesBack) {
    // Each message is sent only after the one before has come back, so a lost or stuck message is
    // noticed at its own step.
    quietDefaults();
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    zel::Pipeline p(device);
    auto gate = p.create<zel::node::Gate>();
    auto input = gate->input.createInputQueue(8, true);
    auto output = gate->output.createOutputQueue(8, true);
    p.start();
    // Empty messages come first, between others and twice in a row; the last one with 5 bytes
    // shows that the stream still carries data after them.
    const std::size_t sizes[] = {0, 32, 0, 0, 5};
    std::int64_t seq = 10;
    for(const auto size : sizes) {
        auto b = std::make_shared<zel::Buffer>();
        b->setSequenceNum(seq);
        // The parentheses select the count and value constructor: size bytes of value 7, and an
        // empty vector for 0.
        b->setData(std::vector<std::uint8_t>(size, 7));
        input->send(b);
        bool timedOut = false;
        // The wait is bounded, so a message that never returns fails the test instead of hanging
        // it.
        auto m = output->get<zel::Buffer>(zel::test::patience(), timedOut);
        ASSERT_FALSE(timedOut) << "message " << seq << " with " << size << " payload bytes did not come back";
        ASSERT_TRUE(m);
        // The numbers run from 10 to 14. For the empty messages, which all have the same payload,
        // the number is what tells one from another.
        EXPECT_EQ(m->getSequenceNum(), seq);
        EXPECT_EQ(m->getData().size(), size);
        ++seq;
    }
    p.stop();
}
