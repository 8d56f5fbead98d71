// The properties of the beta parsers as the device and JSON readers see them: libnop bytes equal to
// mirror structures (embedded configurations as nested structures of their own fields only), JSON
// read by Python's json (sorted keys, null for unset optionals, nested "initialConfig") and
// MessagePack read by python3-msgpack equal to the JSON form.
#include <gtest/gtest.h>

#include "betanodes/BetaFixtures.hpp"
#include "zelvio/beta/node/FastSAMParser.hpp"
#include "zelvio/beta/node/HRNetParser.hpp"
#include "zelvio/beta/node/KeypointParser.hpp"
#include "zelvio/beta/node/LaneDetectionParser.hpp"
#include "zelvio/beta/node/MLSDParser.hpp"
#include "zelvio/beta/node/MPPalmDetectionParser.hpp"
#include "zelvio/pipeline/Pipeline.hpp"

namespace zel {
namespace {

// The mirrors restate each property layout by hand, so an accidental change to the real classes
// shows up as differing bytes. libnop writes a structure's members in the order NOP_STRUCTURE
// lists them and without their names, so that order and the member types must match the real
// properties; renaming a member changes nothing.
struct ScoreMirror {
    float scoreThreshold = 0.0f;
    NOP_STRUCTURE(ScoreMirror, scoreThreshold);
};
struct HRNetMirror {
    std::string outputLayerName;
    ScoreMirror initialConfig;
    std::vector<std::string> labelNames;
    std::vector<std::array<std::uint32_t, 2>> edges;
    NOP_STRUCTURE(HRNetMirror, outputLayerName, initialConfig, labelNames, edges);
};
struct PalmConfigMirror {
    float confidenceThreshold = 0.0f;
    float iouThreshold = 0.0f;
    std::int32_t maxDetections = 0;
    NOP_STRUCTURE(PalmConfigMirror, confidenceThreshold, iouThreshold, maxDetections);
};
struct PalmMirror {
    std::vector<std::string> outputLayerNames;
    PalmConfigMirror initialConfig;
    std::int32_t scale = 0;
    std::vector<std::string> labelNames;
    NOP_STRUCTURE(PalmMirror, outputLayerNames, initialConfig, scale, labelNames);
};
// An unset optional still takes its place in the encoding as an empty marker, so the three
// optionals must stay optional here even for cases that set them all.
struct LaneMirror {
    std::string outputLayerName;
    std::vector<std::int64_t> rowAnchors;
    std::optional<std::int64_t> gridingNum;
    std::optional<std::int64_t> clsNumPerLane;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inputSize;
    NOP_STRUCTURE(LaneMirror, outputLayerName, rowAnchors, gridingNum, clsNumPerLane, inputSize);
};

std::vector<std::uint8_t> encode(Properties& properties, SerializationType type) {
    std::vector<std::uint8_t> bytes;
    properties.serialize(bytes, type);
    return bytes;
}

TEST(BetaProperties, LibnopAgainstMirrors) {
    Pipeline pipeline(false);
    auto hrnet = pipeline.create<beta::node::HRNetParser>();
    hrnet->setOutputLayerName("heat");
    hrnet->setScoreThreshold(0.25f);
    hrnet->setLabelNames({"nose"});
    // The edges reach index 2 although only one label is set: the expected bytes carry both lists
    // exactly as given.
    hrnet->setEdges({{0, 1}, {1, 2}});
    EXPECT_EQ(encode(hrnet->getProperties(), SerializationType::LIBNOP), utility::serializeNop(HRNetMirror{"heat", {0.25f}, {"nose"}, {{{0, 1}}, {{1, 2}}}}));

    auto palm = pipeline.create<beta::node::MPPalmDetectionParser>();
    // This lands in the nested configuration. The confidence threshold and detection limit are
    // left alone, so the expected 0.5 and 100 also pin their defaults.
    palm->setIouThreshold(0.3f);
    palm->setScale(256);
    EXPECT_EQ(encode(palm->getProperties(), SerializationType::LIBNOP), utility::serializeNop(PalmMirror{{}, {0.5f, 0.3f, 100}, 256, {}}));

    auto lane = pipeline.create<beta::node::LaneDetectionParser>();
    lane->setRowAnchors({121, 131});
    lane->setGridingNum(100);
    EXPECT_EQ(encode(lane->getProperties(), SerializationType::LIBNOP), utility::serializeNop(LaneMirror{"", {121, 131}, 100, std::nullopt, std::nullopt}));
    // The same node is encoded a second time, so values set after an earlier serialization must
    // appear in the next one.
    lane->setInputSize(800, 288);
    lane->setClsNumPerLane(2);
    EXPECT_EQ(encode(lane->getProperties(), SerializationType::LIBNOP),
              utility::serializeNop(LaneMirror{"", {121, 131}, 100, 2, std::make_pair(800u, 288u)}));
}

// Each parser's JSON and MessagePack forms, read by Python: the same value, keys sorted.
TEST(BetaProperties, JsonAndMessagePackReadByPython) {
    Pipeline pipeline(false);
    auto fastsam = pipeline.create<beta::node::FastSAMParser>();
    fastsam->setYoloOutputs({"a_yolo"});
    fastsam->setPointLabel(1);
    auto keypoint = pipeline.create<beta::node::KeypointParser>();
    // 4000000000 fits an unsigned 32-bit integer but exceeds the signed maximum of 2147483647; a
    // signed conversion on the way would give -294967296 and fail the check.
    keypoint->setEdges({{0, 4000000000u}});
    auto mlsd = pipeline.create<beta::node::MLSDParser>();
    mlsd->setTopK(50);
    auto lane = pipeline.create<beta::node::LaneDetectionParser>();
    lane->setInputSize(800, 288);

    // Each check is a Python expression over `a`, the parsed JSON. The table keeps plain pointers
    // into the nodes, which the shared pointers above hold alive through the loop.
    const struct {
        const char* name;
        Properties* properties;
        const char* check;
    } cases[] = {
        {"FastSAM", &fastsam->getProperties(),
         "a['initialConfig'] == {'boundingBox': None, 'confidenceThreshold': 0.5, 'iouThreshold': 0.5, 'maskConfidence': 0.5, 'pointLabel': 1, "
         "'points': None, 'prompt': 0} and a['yoloOutputs'] == ['a_yolo'] and a['maskOutputs'] == [] and a['protosOutput'] == ''"},
        {"Keypoint", &keypoint->getProperties(), "a['nKeypoints'] is None and a['scoreThreshold'] is None and a['edges'] == [[0, 4000000000]] and a['scaleFactor'] == 1.0"},
        {"MLSD", &mlsd->getProperties(), "a['initialConfig']['topK'] == 50 and a['inputSize'] == [512, 512] and isinstance(a['initialConfig']['distanceThreshold'], float)"},
        {"Lane", &lane->getProperties(), "a['gridingNum'] is None and a['inputSize'] == [800, 288] and a['rowAnchors'] == []"},
    };
    for(const auto& c : cases) {
        auto both = encode(*c.properties, SerializationType::JSON);
        // The zero byte separates the two forms. JSON escapes control characters, so its text has
        // no raw zero; MessagePack may contain them (FastSAM's prompt 0 packs as one), which is
        // why the script splits only once.
        both.push_back(0);
        const auto packed = encode(*c.properties, SerializationType::JSON_MSGPACK);
        both.insert(both.end(), packed.begin(), packed.end());
        // Python's dict equality ignores key order, so order needs its own test: json.loads keeps
        // the order of the text, and sorted_keys descends through nested objects.
        const auto answer = test::runPython(std::string(R"(
import json, msgpack, sys
text, packed = open(sys.argv[1], 'rb').read().split(b'\0', 1)
a = json.loads(text.decode('utf-8'))
b = msgpack.unpackb(packed, raw=False)
def sorted_keys(v):
    if isinstance(v, dict): return list(v.keys()) == sorted(v.keys()) and all(sorted_keys(x) for x in v.values())
    return True
print(a == b, sorted_keys(a), bool()") + c.check + "))\n",
                                            both);
        // The three words stand for equal forms, sorted keys and the case's own check, so the
        // failing position tells which property broke.
        EXPECT_EQ(answer, "True True True\n") << c.name;
    }
}

}  // namespace
}  // namespace zel
