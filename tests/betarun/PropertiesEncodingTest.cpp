// Properties of the eight parsers in their three encodings, one table: libnop bytes against libnop's
// own serializer on mirror structures written here in wire order; the JSON text and the MessagePack
// bytes against the object python3's json and msgpack modules read from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

// The library's encodings (its std::optional encoding among them) come before libnop's serializer.
#include "zelvio/beta/properties/PPTextDetectionParserProperties.hpp"
#include "zelvio/beta/properties/RFDETRParserProperties.hpp"
#include "zelvio/beta/properties/RegressionParserProperties.hpp"
#include "zelvio/beta/properties/SCRFDParserProperties.hpp"
#include "zelvio/beta/properties/SuperAnimalParserProperties.hpp"
#include "zelvio/beta/properties/XFeatParserProperties.hpp"
#include "zelvio/beta/properties/YuNetParserProperties.hpp"

#include <nop/serializer.h>
#include <nop/structure.h>
#include <nop/types/optional.h>
#include <nop/utility/stream_writer.h>

#include "betautil/NumpyOracle.hpp"

namespace {

using namespace zel;
using namespace zel::beta;
using Bytes = std::vector<std::uint8_t>;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Gives the reference bytes: libnop writes the mirror into a string stream and the text is copied
// out byte by byte. A failed write throws, so an incomplete result is never used as the expected
// value.
template <typename T>
Bytes mirrorBytes(const T& value) {
    nop::Serializer<nop::StreamWriter<std::stringstream>> serializer;
    auto status = serializer.Write(value);
    if(!status) throw std::runtime_error(status.GetErrorMessage());
    const std::string text = serializer.writer().stream().str();
    return Bytes(text.begin(), text.end());
}

// Member names do not reach the wire, only the member count and the values in the order
// NOP_STRUCTURE lists them. That is why one mirror with neutral names can serve the SCRFD, YuNet
// and text detection configurations.
struct ThreeConfig {
    float a = 0;
    float b = 0;
    std::int32_t c = 0;
    NOP_STRUCTURE(ThreeConfig, a, b, c);
};
// ThreeConfig cannot be reused here: libnop marks floats and integers differently, so moving the
// integer to the middle changes the bytes.
struct MixedConfig {  // RF-DETR: float, int, float
    float a = 0;
    std::int32_t b = 0;
    float c = 0;
    NOP_STRUCTURE(MixedConfig, a, b, c);
};
// A configuration with one field is still written as a structure with its own prefix and member
// count; a bare float in the outer mirror would not match.
struct OneFloat {
    float a = 0;
    NOP_STRUCTURE(OneFloat, a);
};
struct OneInt {
    std::int32_t a = 0;
    NOP_STRUCTURE(OneInt, a);
};
// Element widths matter in the strides: libnop writes a vector of integers as one block of raw
// bytes, so three 64-bit strides take 24 bytes and a 32-bit mirror would differ.
struct MirrorScrfd {
    std::vector<std::string> names;
    ThreeConfig config;
    Size size;
    std::vector<std::int64_t> strides;
    std::int64_t anchors;
    std::vector<std::string> labels;
    NOP_STRUCTURE(MirrorScrfd, names, config, size, strides, anchors, labels);
};
// An empty nop::Optional is written as a nil marker and a filled one as the bare value. The
// properties' own optional encoding has to produce the same bytes.
struct MirrorYuNet {
    std::string loc, conf, iou;
    ThreeConfig config;
    nop::Optional<Size> size;
    std::vector<std::string> labels;
    NOP_STRUCTURE(MirrorYuNet, loc, conf, iou, config, size, labels);
};
// Labels and names have the same type, so swapping them would still compile. The row in cases()
// gives them different contents, which makes a swap visible in the bytes.
struct MirrorRfDetr {
    MixedConfig config;
    std::vector<std::string> labels;
    std::vector<std::string> names;
    nop::Optional<Size> size;
    NOP_STRUCTURE(MirrorRfDetr, config, labels, names, size);
};
struct MirrorText {
    std::string name;
    ThreeConfig config;
    NOP_STRUCTURE(MirrorText, name, config);
};
struct MirrorRegression {
    std::string name;
    NOP_STRUCTURE(MirrorRegression, name);
};
// Edges are arrays rather than pairs because libnop encodes the two differently: an array of two
// 32-bit integers is an 8-byte block, while a pair is a list of two separately encoded values.
struct MirrorSuperAnimal {
    std::string name;
    float scale;
    std::int64_t keypoints;
    OneFloat config;
    std::vector<std::string> labels;
    std::vector<std::array<std::uint32_t, 2>> edges;
    NOP_STRUCTURE(MirrorSuperAnimal, name, scale, keypoints, config, labels, edges);
};
// Used for both the mono and the stereo parser, which must therefore give identical bytes for
// equal values.
struct MirrorXFeat {
    std::string feats, keypoints, heatmaps;
    nop::Optional<Size> original;
    Size input;
    OneInt config;
    NOP_STRUCTURE(MirrorXFeat, feats, keypoints, heatmaps, original, input, config);
};

// The last member is a Python expression pasted into a script, not JSON, so an absent value is
// written None and strings take single quotes.
struct Case {
    const char* parser;
    std::function<std::unique_ptr<Properties>()> make;
    Bytes mirror;
    const char* python;  // the object json and msgpack must read back
};

// Each row states its values three times: by member name on the properties, by position in the
// mirror, and by key in the Python object. A new or moved property has to be changed in all of
// them. Thresholds such as 0.25 and 0.75 are exact in binary, so they read the same after widening
// from float to double.
std::vector<Case> cases() {
    std::vector<Case> out;
    {
        SCRFDParserProperties p;
        p.outputLayerNames = {"score_8", "bbox_8", "kps_8"};
        p.initialConfig.setConfidenceThreshold(0.25f);
        p.initialConfig.setIouThreshold(0.75f);
        p.initialConfig.setMaxDetections(7);
        p.inputSize = {640, 480};
        p.featStrideFpn = {8, 16, 32};
        p.numAnchors = 2;
        p.labelNames = {"face"};
        // The properties are captured by copy because p ends with its block, while the row is used
        // after this function returns.
        out.push_back({"SCRFDParser", [p] { return p.clone(); },
                       mirrorBytes(MirrorScrfd{{"score_8", "bbox_8", "kps_8"}, {0.25f, 0.75f, 7}, {640, 480}, {8, 16, 32}, 2, {"face"}}),
                       "{'outputLayerNames': ['score_8', 'bbox_8', 'kps_8'], 'initialConfig': {'confidenceThreshold': 0.25, 'iouThreshold': 0.75, "
                       "'maxDetections': 7}, 'inputSize': [640, 480], 'featStrideFpn': [8, 16, 32], 'numAnchors': 2, 'labelNames': ['face']}"});
    }
    // Run without and with a size, so both forms of the optional are encoded: nil and None in one
    // row, the pair in the other.
    for(const bool withSize : {false, true}) {
        YuNetParserProperties p;
        p.locOutputLayerName = "loc";
        p.initialConfig.setMaxDetections(-1);  // the configuration accepts any count
        if(withSize) p.inputSize = Size{640, 480};
        // The thresholds 0.8 and 0.3 are not set on p above, so this row also pins the defaults of
        // the configuration.
        MirrorYuNet m{"loc", "", "", {0.8f, 0.3f, -1}, withSize ? nop::Optional<Size>(Size{640, 480}) : nop::Optional<Size>(), {}};
        // The long decimals are the floats 0.8f and 0.3f widened to double. Python compares
        // doubles, so a plain 0.8 would not be equal to the number read back.
        out.push_back({"YuNetParser", [p] { return p.clone(); }, mirrorBytes(m),
                       withSize ? "{'locOutputLayerName': 'loc', 'confOutputLayerName': '', 'iouOutputLayerName': '', 'initialConfig': "
                                  "{'confidenceThreshold': 0.800000011920929, 'iouThreshold': 0.30000001192092896, 'maxDetections': -1}, "
                                  "'inputSize': [640, 480], 'labelNames': []}"
                                : "{'locOutputLayerName': 'loc', 'confOutputLayerName': '', 'iouOutputLayerName': '', 'initialConfig': "
                                  "{'confidenceThreshold': 0.800000011920929, 'iouThreshold': 0.30000001192092896, 'maxDetections': -1}, "
                                  "'inputSize': None, 'labelNames': []}"});
    }
    for(const bool withSize : {false, true}) {
        RFDETRParserProperties p;
        p.initialConfig.setConfidenceThreshold(0.25f);
        p.initialConfig.setMaxDetections(300);
        p.initialConfig.setMaskConfidence(0.5f);
        p.labelNames = {"a", "b"};
        p.outputLayerNames = {"dets", "labels"};
        if(withSize) p.inputSize = Size{640, 480};
        MirrorRfDetr m{{0.25f, 300, 0.5f}, {"a", "b"}, {"dets", "labels"}, withSize ? nop::Optional<Size>(Size{640, 480}) : nop::Optional<Size>()};
        out.push_back({"RFDETRParser", [p] { return p.clone(); }, mirrorBytes(m),
                       withSize ? "{'initialConfig': {'confidenceThreshold': 0.25, 'maxDetections': 300, 'maskConfidence': 0.5}, 'labelNames': ['a', 'b'], "
                                  "'outputLayerNames': ['dets', 'labels'], 'inputSize': [640, 480]}"
                                : "{'initialConfig': {'confidenceThreshold': 0.25, 'maxDetections': 300, 'maskConfidence': 0.5}, 'labelNames': ['a', 'b'], "
                                  "'outputLayerNames': ['dets', 'labels'], 'inputSize': None}"});
    }
    {
        PPTextDetectionParserProperties p;
        p.outputLayerName = "sigmoid";
        p.initialConfig.setMaskThreshold(0.75f);
        // Only the mask threshold was set; 0.5 and 100 are the configuration's defaults and have
        // to be updated here if those change.
        out.push_back({"PPTextDetectionParser", [p] { return p.clone(); }, mirrorBytes(MirrorText{"sigmoid", {0.5f, 0.75f, 100}}),
                       "{'outputLayerName': 'sigmoid', 'initialConfig': {'confidenceThreshold': 0.5, 'maskThreshold': 0.75, 'maxDetections': 100}}"});
    }
    {
        RegressionParserProperties p;
        p.outputLayerName = "age";
        out.push_back({"RegressionParser", [p] { return p.clone(); }, mirrorBytes(MirrorRegression{"age"}), "{'outputLayerName': 'age'}"});
    }
    {
        SuperAnimalParserProperties p;
        p.outputLayerName = "heatmaps";
        p.scaleFactor = 256.0f;
        p.nKeypoints = 39;
        p.initialConfig.setScoreThreshold(0.25f);
        p.labelNames = {"nose"};
        // 4294967295 is the largest unsigned 32-bit index; an encoding that went through a signed
        // 32-bit integer would read back as -1.
        p.edges = {{0, 1}, {1, 4294967295u}};
        out.push_back({"SuperAnimalParser", [p] { return p.clone(); },
                       mirrorBytes(MirrorSuperAnimal{"heatmaps", 256.0f, 39, {0.25f}, {"nose"}, {{0, 1}, {1, 4294967295u}}}),
                       "{'outputLayerName': 'heatmaps', 'scaleFactor': 256.0, 'nKeypoints': 39, 'initialConfig': {'scoreThreshold': 0.25}, "
                       "'labelNames': ['nose'], 'edges': [[0, 1], [1, 4294967295]]}"});
    }
    for(const bool mono : {true, false}) {
        // A generic lambda, so the same values go into both property types. The output layer names
        // are left alone, which makes the expected "feats", "keypoints" and "heatmaps" a check of
        // the defaults. The two sizes differ, so exchanging them would show.
        const auto fill = [](auto& p) {
            p.originalSize = Size{1280, 960};
            p.inputSize = {640, 480};
            p.initialConfig.setMaxKeypoints(512);
        };
        const auto bytes = mirrorBytes(MirrorXFeat{"feats", "keypoints", "heatmaps", nop::Optional<Size>(Size{1280, 960}), {640, 480}, {512}});
        const char* json = "{'outputLayerFeats': 'feats', 'outputLayerKeypoints': 'keypoints', 'outputLayerHeatmaps': 'heatmaps', "
                           "'originalSize': [1280, 960], 'inputSize': [640, 480], 'initialConfig': {'maxKeypoints': 512}}";
        if(mono) {
            XFeatMonoParserProperties p;
            fill(p);
            out.push_back({"XFeatMonoParser", [p] { return p.clone(); }, bytes, json});
        } else {
            XFeatStereoParserProperties p;
            fill(p);
            out.push_back({"XFeatStereoParser", [p] { return p.clone(); }, bytes, json});
        }
    }
    {
        // Nothing is set on p, so the row pins the defaults as a whole: the three layer names, no
        // original size, an input of 640 by 480 and 4096 keypoints.
        XFeatMonoParserProperties p;
        out.push_back({"XFeatMonoParser without an original size", [p] { return p.clone(); },
                       mirrorBytes(MirrorXFeat{"feats", "keypoints", "heatmaps", nop::Optional<Size>(), {640, 480}, {4096}}),
                       "{'outputLayerFeats': 'feats', 'outputLayerKeypoints': 'keypoints', 'outputLayerHeatmaps': 'heatmaps', "
                       "'originalSize': None, 'inputSize': [640, 480], 'initialConfig': {'maxKeypoints': 4096}}"});
    }
    return out;
}

// The libnop bytes are compared directly, while the JSON and MessagePack outputs are compared as
// objects after Python has read them, so key order does not matter there.
TEST(ParserProperties, ThreeEncodings) {
    for(const auto& c : cases()) {
        SCOPED_TRACE(c.parser);
        const auto properties = c.make();
        // libnop appends after what the vector holds.
        Bytes nop{0xAA};
        properties->serialize(nop, SerializationType::LIBNOP);
        ASSERT_FALSE(nop.empty());
        EXPECT_EQ(nop.front(), 0xAA);
        // The marker byte is skipped, since the mirror holds only what the serializer itself
        // wrote.
        EXPECT_EQ(Bytes(nop.begin() + 1, nop.end()), c.mirror);

        // Unlike libnop, the two JSON encodings must replace what the vector holds. The filler
        // bytes show it: a leftover 1, 2, 3 before the text would make json.loads fail.
        Bytes json{1, 2, 3}, msgpack{4};
        properties->serialize(json, SerializationType::JSON);
        properties->serialize(msgpack, SerializationType::JSON_MSGPACK);
        // Both outputs travel in one buffer: a 4-byte length, the JSON text, then MessagePack up
        // to the end. The script reads the length as little-endian, which is what memcpy yields on
        // a little-endian host.
        Bytes input(4);
        const auto jsonSize = static_cast<std::uint32_t>(json.size());
        std::memcpy(input.data(), &jsonSize, 4);
        input.insert(input.end(), json.begin(), json.end());
        input.insert(input.end(), msgpack.begin(), msgpack.end());
        // The raw string is closed and reopened to insert the expected object. The script also
        // requires text without a single space, which checks that the JSON is compact, so no
        // string value in the table may contain one. On a mismatch it prints both objects it read,
        // and they then appear in the failure.
        const std::string answer = test::runPython(std::string(R"(
import json, msgpack, struct, sys
data = open(sys.argv[1], 'rb').read()
n = struct.unpack('<I', data[:4])[0]
text = data[4:4 + n].decode('utf-8')
expected = )") + c.python + R"(
got_json = json.loads(text)
got_pack = msgpack.unpackb(data[4 + n:], raw=False)
print('ok' if got_json == expected and got_pack == expected and ' ' not in text else 'json %r msgpack %r' % (got_json, got_pack))
)",
                                                   input);
        EXPECT_EQ(answer, "ok\n");
        // The value 3 is cast in as an encoding that does not exist, and it must be refused with
        // an exception rather than fall through to one of the three.
        EXPECT_THROW(properties->serialize(nop, static_cast<SerializationType>(3)), std::invalid_argument);
    }
}

}  // namespace
