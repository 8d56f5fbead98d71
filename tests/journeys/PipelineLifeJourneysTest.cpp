// A pipeline's life as an application leads it, through the public headers on the emulated
// device: the device given by the application or found by the pipeline itself, the graph built
// and exported before the start (the JSON export and the whole-pipeline schema read back by
// Python's json, which must find every link's two ends among the nodes, the bridges the build
// added, and no host node in what the device receives), frames, the stop; and a pipeline of host
// nodes alone, started, stopped and started again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

const auto Deadline = 2 * test::patience();

// Counts the frames it takes and passes them on.
class Counter : public NodeCRTP<node::ThreadedHostNode, Counter> {
   public:
    static constexpr const char* NAME = "Counter";
    void run() override {
        while(mainLoop()) {
            auto message = in.get();
            ++taken;
            out.send(message);
        }
    }
    std::atomic<int> taken{0};
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// Sends a numbered buffer every few milliseconds.
class Numbers : public NodeCRTP<node::ThreadedHostNode, Numbers> {
   public:
    static constexpr const char* NAME = "Numbers";
    void run() override {
        std::int64_t n = 0;
        while(mainLoop()) {
            auto buffer = std::make_shared<Buffer>();
            buffer->setSequenceNum(n++);
            out.send(buffer);
            std::this_thread::sleep_for(5ms);
        }
    }
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// Python's reading of the two documents: the node ids and names of each, the link ends it cannot
// find among the nodes, the bridges, and the export's top-level keys.
const char* const ReadBack = R"(
import json, sys
doc = json.load(sys.stdin)
def facts(pipeline):
    ids = [entry[0] for entry in pipeline["nodes"]]
    names = sorted(entry[1]["name"] for entry in pipeline["nodes"])
    dangling = []
    for c in pipeline["connections"]:
        for end in ("node1Id", "node2Id"):
            if c[end] not in ids:
                dangling.append(c[end])
    return {"ids": sorted(ids), "names": names, "dangling": dangling, "bridges": pipeline["bridges"],
            "connections": len(pipeline["connections"]), "global": sorted(pipeline["globalProperties"].keys())}
out = {"export": facts(doc["export"]["pipeline"]), "schema": facts(doc["schema"]),
       "exportKeys": sorted(doc["export"].keys()), "assetKeys": sorted(doc["export"]["assets"].keys())}
print(json.dumps(out))
)";

struct DeviceCase {
    const char* name;
    const char* why;
    bool givenByTheApplication;
};

std::ostream& operator<<(std::ostream& out, const DeviceCase& c) {
    return out << c.why;
}

class PipelineLife : public ::testing::TestWithParam<DeviceCase> {
   protected:
    void SetUp() override {
        test::quietDevice();
        emulator = std::make_unique<test::Emulator>();
    }
    void TearDown() override {
        emulator.reset();
    }
    std::unique_ptr<test::Emulator> emulator;
};

TEST_P(PipelineLife, BuiltExportedRunAndStoppedOnTheDeviceItWasGivenOrFound) {
    const auto& c = GetParam();
    std::shared_ptr<Device> given;
    if(c.givenByTheApplication) given = std::make_shared<Device>(emulator->deviceInfo());
    auto pipeline = c.givenByTheApplication ? std::make_unique<Pipeline>(given) : std::make_unique<Pipeline>();
    const auto device = pipeline->getDefaultDevice();
    ASSERT_TRUE(device);
    if(given) {
        EXPECT_EQ(device, given);
    }
    EXPECT_EQ(device->getDeviceInfo().getDeviceId(), emulator->deviceInfo().getDeviceId());

    auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto manip = pipeline->create<node::ImageManip>();
    manip->initialConfig->setOutputSize(128, 96, ImageManipConfig::ResizeMode::STRETCH);
    camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f)->link(manip->inputImage);
    auto counter = pipeline->create<Counter>();
    manip->out.link(counter->in);
    auto frames = counter->out.createOutputQueue(4, false);
    pipeline->build();
    EXPECT_TRUE(pipeline->isBuilt());
    EXPECT_FALSE(pipeline->isHostOnly());

    nlohmann::json schema;
    to_json(schema, pipeline->getPipelineSchema(SerializationType::JSON));
    const nlohmann::json documents = {{"export", pipeline->serializeToJson(true)}, {"schema", schema}};
    const auto read = nlohmann::json::parse(test::runPythonScript(ReadBack, documents.dump()));
    const auto& exported = read.at("export");
    const auto& whole = read.at("schema");
    // The assets' map sits under "assets", their bytes beside it.
    EXPECT_EQ(read.at("exportKeys"), nlohmann::json({"assetStorage", "assets", "pipeline"}));
    EXPECT_EQ(read.at("assetKeys"), nlohmann::json({"map"}));
    EXPECT_EQ(exported.at("global"), nlohmann::json({"multiDeviceCalibration", "pipelineName", "pipelineVersion"}));
    EXPECT_TRUE(exported.at("dangling").empty()) << exported.dump();
    EXPECT_TRUE(whole.at("dangling").empty()) << whole.dump();
    EXPECT_TRUE(exported.at("bridges").empty()) << "the device receives no bridge list";

    // What the device receives: its own nodes and the stream writer the build added before the
    // host, never a host node.
    const auto deviceIds = exported.at("ids").get<std::set<std::int64_t>>();
    EXPECT_EQ(deviceIds.count(camera->id), 1u);
    EXPECT_EQ(deviceIds.count(manip->id), 1u);
    EXPECT_EQ(deviceIds.count(counter->id), 0u);
    const auto deviceNames = exported.at("names").get<std::multiset<std::string>>();
    EXPECT_EQ(deviceNames.count("XLinkOut"), 1u) << exported.dump();
    EXPECT_EQ(deviceNames.count("Counter"), 0u);
    EXPECT_EQ(deviceNames.count("XLinkInHost"), 0u);
    // The whole pipeline: the host nodes as well, and one bridge whose two ends are its nodes.
    const auto allIds = whole.at("ids").get<std::set<std::int64_t>>();
    EXPECT_EQ(allIds.count(counter->id), 1u);
    ASSERT_EQ(whole.at("bridges").size(), 1u) << whole.dump();
    for(const auto& end : whole.at("bridges").at(0)) EXPECT_EQ(allIds.count(end.get<std::int64_t>()), 1u) << whole.dump();

    pipeline->start();
    for(int i = 0; i < 3; ++i) {
        const auto frame = test::nextMessage<ImgFrame>(*frames, Deadline);
        ASSERT_TRUE(frame) << emulator->log();
        EXPECT_EQ(frame->getWidth(), 128u);
        EXPECT_EQ(frame->getHeight(), 96u);
    }
    EXPECT_GE(counter->taken.load(), 3);
    pipeline->stop();
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_TRUE(device->isClosed()) << "the stop closes the pipeline's device";
    pipeline.reset();
}

const DeviceCase DeviceCases[] = {
    {"Given", "the application opens the device and gives it to the pipeline", true},
    {"Found", "the pipeline finds and opens the device itself", false},
};

INSTANTIATE_TEST_SUITE_P(Devices, PipelineLife, ::testing::ValuesIn(DeviceCases), [](const auto& info) { return std::string(info.param.name); });

// Host nodes alone: no device is looked for or opened, the messages flow, and a second start
// after a stop either runs the nodes again or says in words why it cannot; never a hang.
TEST(PipelineLifeWithoutDevice, HostNodesAloneStartStopAndStartAgain) {
    test::quietDevice();
    Pipeline pipeline(false);
    auto numbers = pipeline.create<Numbers>();
    auto counter = pipeline.create<Counter>();
    numbers->out.link(counter->in);
    auto counted = counter->out.createOutputQueue(8, false);
    pipeline.start();
    EXPECT_TRUE(pipeline.isHostOnly());
    EXPECT_TRUE(pipeline.getDevices().empty());
    std::int64_t last = -1;
    for(int i = 0; i < 5; ++i) {
        const auto buffer = test::nextMessage<Buffer>(*counted, Deadline);
        ASSERT_TRUE(buffer);
        EXPECT_GT(buffer->getSequenceNum(), last);
        last = buffer->getSequenceNum();
    }
    pipeline.stop();
    EXPECT_FALSE(pipeline.isRunning());
    const int takenAtStop = counter->taken.load();

    std::string outcome = "ran again";
    try {
        auto again = counter->out.createOutputQueue(8, false);
        pipeline.start();
        const auto buffer = test::nextMessage<Buffer>(*again, Deadline);
        if(!buffer) outcome = "no message after the second start";
        pipeline.stop();
    } catch(const std::exception& e) {
        outcome = e.what();
        EXPECT_FALSE(outcome.empty()) << "an error without a text";
    }
    EXPECT_NE(outcome, "no message after the second start");
    if(outcome == "ran again") {
        EXPECT_GT(counter->taken.load(), takenAtStop);
    }
    EXPECT_FALSE(pipeline.isRunning());
}

}  // namespace
}  // namespace zel
