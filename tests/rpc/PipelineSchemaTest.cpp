// JSON forms of the pipeline schema and the asset map, checked with jq, and their trip to the device
// as MessagePack arguments, read back by python3-msgpack.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/PythonOracle.hpp"
#include "zelvio/device/PipelineSchema.hpp"
#include "zelvio/device/RpcCall.hpp"

namespace {
using nlohmann::json;

// Builds schemas and asset maps in memory, turns them into JSON text and lets jq pick out the
// parts to compare. The last test instead passes them to an RPC client whose transport is a
// lambda, keeps the request bytes and has Python decode them. Both ways end in text from an
// independent parser, so a form that only this library could read would fail.
std::string dump(const json& value) {
    return value.dump();
}
}  // namespace

TEST(PipelineSchema, EmptySchema) {
    const auto text = dump(json(zel::PipelineSchema{}));
    // The inner brackets collect the values of the global properties: all three are unset and
    // appear as null, not as missing keys.
    EXPECT_EQ(zel::test::runJq("[keys_unsorted, .connections, .nodes, .bridges, [.globalProperties[]]]", text),
              "[[\"bridges\",\"connections\",\"globalProperties\",\"nodes\"],[],[],[],[null,null,null]]\n");
    EXPECT_EQ(dump(json(zel::AssetsMutable{})), "{\"map\":{}}");
}

TEST(PipelineSchema, NodesPortsConnectionsAndBridges) {
    zel::PipelineSchema schema;
    zel::NodeObjInfo fresh;
    // Only the id is set, so this node shows the defaults, such as parent -1 and log level 3. The
    // camera node carries the chosen values.
    fresh.id = 4;
    schema.nodes[4] = fresh;
    zel::NodeObjInfo camera;
    camera.id = 7;
    camera.name = "Camera";
    camera.deviceId = "dev";
    camera.properties = {0x00, 0xFF, 0xB9};
    camera.logLevel = zel::LogLevel::ERR;
    zel::NodeIoInfo out;
    out.name = "out";
    out.type = 1;
    out.id = 12;
    // The key is the pair of group and name, here with an empty group. It becomes the array
    // ["","out"] in JSON, because an object key could not hold a pair.
    camera.ioInfo[{"", "out"}] = out;
    schema.nodes[7] = camera;
    // On either side the order is node, group, name. The neighbouring strings share a type, so
    // swapping group and name would compile and show only in the JSON below.
    schema.connections.push_back({7, "", "out", 4, "inputs", "in"});
    schema.bridges.push_back({-3, 9});
    const auto text = dump(json(schema));

    // Nodes are picked by id, so the check does not depend on the order in which they are written.
    EXPECT_EQ(zel::test::runJq(".nodes | map(select(.[0] == 4))[0][1] | [keys_unsorted, .id, .parentId, .deviceNode, .builtInNode, .logLevel, .properties, .ioInfo]", text),
              "[[\"alias\",\"builtInNode\",\"deviceId\",\"deviceNode\",\"id\",\"ioInfo\",\"logLevel\",\"name\",\"parentId\",\"properties\"],"
              "4,-1,true,false,3,[],[]]\n");
    EXPECT_EQ(zel::test::runJq(".nodes | map(select(.[0] == 7))[0][1] | [.properties, .logLevel, .ioInfo]", text),
              "[[0,255,185],4,[[[\"\",\"out\"],{\"blocking\":false,\"group\":\"\",\"id\":12,\"name\":\"out\",\"queueSize\":8,\"type\":1,\"waitForMessage\":false}]]]\n");
    EXPECT_EQ(zel::test::runJq("[.connections, .bridges]", text),
              "[[{\"node1Id\":7,\"node1Output\":\"out\",\"node1OutputGroup\":\"\",\"node2Id\":4,\"node2Input\":\"in\",\"node2InputGroup\":\"inputs\"}],[[-3,9]]]\n");
}

TEST(PipelineSchema, PortKeysJoinForHashButStayDistinct) {
    zel::NodeObjInfo::IoInfoKey hash;
    const std::tuple<std::string, std::string> a{"ab", "c"};
    const std::tuple<std::string, std::string> b{"a", "bc"};
    // Both keys join to "abc", so their hashes are equal. This is allowed: the map tells keys in
    // one bucket apart by comparing the tuples.
    EXPECT_EQ(hash(a), hash(b));
    zel::NodeObjInfo node;
    node.ioInfo[a].name = "c";
    node.ioInfo[b].name = "bc";
    EXPECT_EQ(node.ioInfo.size(), 2u);
    // Sorted, because a hash map promises no order.
    EXPECT_EQ(zel::test::runJq("[.ioInfo[][0]] | sort", dump(json(node))), "[[\"a\",\"bc\"],[\"ab\",\"c\"]]\n");
}

TEST(PipelineSchema, TravelsAsMessagePackArguments) {
    zel::PipelineSchema schema;
    zel::NodeObjInfo node;
    node.id = 1;
    node.properties = {0, 255};
    schema.nodes[1] = node;
    schema.globalProperties.pipelineName = "demo";
    zel::AssetsMutable assets;
    assets.set("/pipeline/blob", 64, 1000, 64);

    std::vector<std::uint8_t> lastRequest;
    // Stands in for the connection: it stores the request by reference and returns a fixed reply,
    // an array of four ending in the pair true and empty text. Both calls accept that same reply.
    auto client = std::make_shared<zel::rpc::Client>([&](std::vector<std::uint8_t> request) {
        lastRequest = std::move(request);
        return std::vector<std::uint8_t>{0x94, 0x01, 0x02, 0x01, 0x92, 0xC3, 0xA0};
    });
    zel::rpc::callCheckedVoid(client, "setPipelineSchema", schema);
    // The fourth item of the request is the argument list, and its first entry is the schema.
    const auto schemaArgs = zel::test::runPython(
        "import json, msgpack, sys\n"
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False, strict_map_key=False)\n"
        "s = v[3][0]\n"
        "print(json.dumps([s['nodes'][0][1]['properties'], s['globalProperties']['pipelineName']]))\n",
        zel::test::toHex(lastRequest));
    EXPECT_EQ(schemaArgs, "[[0, 255], \"demo\"]\n");

    // The cast makes the template see the base type Assets, so that type's form is sent.
    zel::rpc::callCheckedVoid(client, "setAssets", static_cast<const zel::Assets&>(assets));
    const auto assetArgs = zel::test::runPython(
        "import json, msgpack, sys\n"
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
        "print(json.dumps(v[3][0], sort_keys=True))\n",
        zel::test::toHex(lastRequest));
    EXPECT_EQ(assetArgs, "{\"map\": {\"/pipeline/blob\": {\"alignment\": 64, \"offset\": 64, \"size\": 1000}}}\n");
}
