// The detection, text, regression, keypoint and feature parser nodes (palm, text, regression,
// RF-DETR, SCRFD, SuperAnimal, XFeat mono and stereo, YuNet): head selection counting matches, the
// head keys of each parser as tables, the model-input size from archives packed by GNU tar, and
// their host loops end to end (results against the run decoders on the same tensors, the trigger
// and pairing rules, the parsers' own invalid-configuration warnings).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>

#include "beta/decoding/ScrfdDecoding.hpp"
#include "betanodes/BetaFixtures.hpp"
#include "zelvio/beta/node/MPPalmDetectionParser.hpp"
#include "zelvio/beta/node/PPTextDetectionParser.hpp"
#include "zelvio/beta/node/RFDETRParser.hpp"
#include "zelvio/beta/node/RegressionParser.hpp"
#include "zelvio/beta/node/SCRFDParser.hpp"
#include "zelvio/beta/node/SuperAnimalParser.hpp"
#include "zelvio/beta/node/XFeatMonoParser.hpp"
#include "zelvio/beta/node/XFeatStereoParser.hpp"
#include "zelvio/beta/node/YuNetParser.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace {

using namespace beta::node;
using nlohmann::json;

// Runs the action and returns the text of the std::exception it throws, or "" if it returns
// normally. The tables below rely on this: an empty expected error means that the call must
// succeed. Anything thrown that is not a std::exception passes through and ends the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

// Builds one head for a packed archive. A null outputs value leaves the "outputs" key out of the
// head altogether, which is a different case from an empty list. Metadata defaults to an empty
// object, so that key is present in every head built here.
json headJson(const std::string& parser, const json& outputs, const json& metadata = json::object()) {
    json head = {{"parser", parser}, {"metadata", metadata}};
    if(!outputs.is_null()) head["outputs"] = outputs;
    return head;
}

// Zero, one and two heads naming the parser (with a head of another parser beside them).
template <typename Parser>
void checkSelection(const std::filesystem::path& folder, const std::string& article, const json& goodHead, const json& input) {
    // The article is a parameter because the error texts say "a" or "an" depending on the parser's
    // name. goodHead must be one that the parser accepts in full: the case with one match runs the
    // whole of setNNArchive, so bad outputs or an unusable model input would fail it too.
    Pipeline pipeline(false);
    const std::string name = Parser::NAME;
    SCOPED_TRACE(name);
    const json other = headJson("OtherParser", {"x"});
    // An empty error means the archive is accepted. The last row lowers only the first letter of
    // the name, for example "YuNetParser" to "yuNetParser", and expects the same text as an
    // archive with no match, so names are compared with regard to case.
    const struct {
        const char* why;
        json heads;
        std::string error;
    } cases[] = {
        {"none", json::array({other}), "NNArchive does not contain " + article + " " + name + " head."},
        {"one", json::array({other, goodHead}), ""},
        {"two", json::array({goodHead, other, goodHead}), "NNArchive contains 2 " + name + " heads. Please build with a specific head."},
        {"letter case", json::array({headJson(std::string(1, static_cast<char>(std::tolower(name[0]))) + name.substr(1), goodHead["outputs"])}),
         "NNArchive does not contain " + article + " " + name + " head."},
    };
    int index = 0;
    for(const auto& c : cases) {
        // A new node for each row, so that nothing a former archive configured can influence the
        // next one.
        auto parser = pipeline.create<Parser>();
        EXPECT_STREQ(parser->getName(), Parser::NAME);
        // The running index gives each row a path of its own, such as "YuNetParser0" to
        // "YuNetParser3", all in the folder the caller shares between the parsers.
        const NNArchive archive(test::archive(folder / (name + std::to_string(index++)), c.heads, input));
        EXPECT_EQ(errorOf([&] { parser->setNNArchive(archive); }), c.error) << c.why;
    }
    // A head handed over directly goes another way than an archive: there is nothing to count, so
    // the refusal names the parser that was found instead of reporting a missing head.
    auto parser = pipeline.create<Parser>();
    EXPECT_EQ(errorOf([&] { parser->setNNArchiveHead(test::head("OtherParser", {"x"})); }),
              "The provided head is not " + article + " " + name + " head, got 'OtherParser'.");
}

// The model input shared by the selection checks. It has a layout and four dimensions because
// parsers that read their input size from the archive do so in the accepted case as well; NCHW
// with 1, 3, 64, 64 gives them 64 x 64.
const json imageInput = {{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"layout", "NCHW"}, {"shape", {1, 3, 64, 64}}, {"preprocessing", json::object()}};

// Each head carries the outputs its parser demands, such as two for palm, one for regression and
// three for XFeat. With fewer or more, the accepted case would fail on the outputs and say nothing
// about the selection.
TEST(BetaFamilyNodes, HeadSelectionCountsMatches) {
    test::TempDir dir;
    const auto d = dir.path();
    checkSelection<MPPalmDetectionParser>(d, "an", headJson("MPPalmDetectionParser", {"boxes", "scores"}), imageInput);
    checkSelection<PPTextDetectionParser>(d, "a", headJson("PPTextDetectionParser", {"map"}), imageInput);
    checkSelection<RegressionParser>(d, "a", headJson("RegressionParser", {"value"}), imageInput);
    checkSelection<RFDETRParser>(d, "an", headJson("RFDETRParser", {"boxes", "logits"}), imageInput);
    checkSelection<SCRFDParser>(d, "an", headJson("SCRFDParser", {"score_8", "bbox_8", "kps_8"}), imageInput);
    checkSelection<SuperAnimalParser>(d, "a", headJson("SuperAnimalParser", {"heat"}), imageInput);
    checkSelection<XFeatMonoParser>(d, "an", headJson("XFeatMonoParser", {"feats", "keypoints", "heatmaps"}), imageInput);
    checkSelection<XFeatStereoParser>(d, "an", headJson("XFeatStereoParser", {"feats", "keypoints", "heatmaps"}), imageInput);
    checkSelection<YuNetParser>(d, "a", headJson("YuNetParser", {"loc", "conf", "iou"}), imageInput);
}

// Each parser is one node that takes many heads in turn, so values carry over from one head to the
// next. Several checks depend on this: they show what a refused head, or a head without a key,
// leaves in place. Moving a row or a call can change the expected values after it.
TEST(BetaFamilyNodes, DetectionHeadKeys) {
    Pipeline pipeline(false);
    // SCRFD and YuNet: thresholds, then a count that must fit 32 bits (4294967301 is refused, not 5).
    auto scrfd = pipeline.create<SCRFDParser>();
    auto yunet = pipeline.create<YuNetParser>();
    // The rows build on each other. The first sets the count to 7, the second must leave that 7
    // alone, and the last sets YuNet's count to 0. The heads have no outputs, which both parsers
    // accept here, so only the metadata decides the result.
    const struct {
        const char* why;
        json metadata;
        std::string scrfdError;
        std::string yunetError;
    } counts[] = {
        {"a count of 7", {{"max_det", 7}}, "", ""},
        {"a count beyond 32 bits", {{"conf_threshold", 0.25}, {"max_det", 4294967301LL}}, "Maximum detections must be positive.", "Maximum detections must be positive."},
        {"a threshold out of range", {{"iou_threshold", 1.5}}, "IoU threshold must be between 0 and 1.", "IoU threshold must be between 0 and 1."},
        // YuNet's configuration takes any count that fits; SCRFD's wants one above 0.
        {"zero", {{"max_det", 0}}, "Maximum detections must be positive.", ""},
    };
    // Both parsers get the same metadata in a head with their own name, and only the row with a
    // count of 0 separates them.
    for(const auto& c : counts) {
        EXPECT_EQ(errorOf([&] { scrfd->setConfig(test::head("SCRFDParser", nullptr, c.metadata)); }), c.scrfdError) << c.why;
        EXPECT_EQ(errorOf([&] { yunet->setConfig(test::head("YuNetParser", nullptr, c.metadata)); }), c.yunetError) << c.why;
        // The kept count has to be read during this row, since the last row changes YuNet's count
        // to 0. 4294967301 is 2^32 + 5, so a plain cut to 32 bits would show up here as 5 instead
        // of 7.
        if(std::string(c.why) == "a count beyond 32 bits") {
            EXPECT_EQ(scrfd->getMaxDetections(), 7) << "a refused count keeps the one before";
            EXPECT_EQ(yunet->getMaxDetections(), 7) << "a refused count keeps the one before";
        }
    }
    // The 0.25 came in the same head as the refused count. It also outlasts the two later rows,
    // which do not have the key, so a missing key leaves the value as it was.
    EXPECT_FLOAT_EQ(scrfd->getConfidenceThreshold(), 0.25f) << "keys before the failing one stay applied";
    EXPECT_EQ(yunet->getMaxDetections(), 0);

    // Where outputs are null, the names cannot be the reason for a refusal and the metadata is
    // tested alone. In the first row "score_8" and "score_16" count as two score layers against
    // one bbox and one kps layer. 16.0 is refused although it is a whole number, because JSON
    // keeps it as a floating value.
    const struct {
        const char* why;
        json outputs;
        json metadata;
        std::string error;
    } scrfdCases[] = {
        {"uneven names", {"score_8", "bbox_8", "kps_8", "score_16"}, json::object(), "Number of score, bbox, and kps layers should be equal, got 2, 1, and 1 layers."},
        {"a floating stride", {"score_8", "bbox_8", "kps_8"}, {{"feat_stride_fpn", {8, 16.0}}}, "Feature stride must be a list of integers."},
        {"a negative stride", nullptr, {{"feat_stride_fpn", {8, -16}}}, "Feature stride must be positive, got -16."},
        {"strides not a list", nullptr, {{"feat_stride_fpn", 8}}, "feat_stride_fpn must be a list."},
        {"anchors as text", nullptr, {{"num_anchors", "2"}}, "Number of anchors must be an integer."},
        {"strides and anchors", {"score_16", "bbox_16", "kps_16"}, {{"feat_stride_fpn", {16}}, {"num_anchors", 1}, {"classes", {"face", "head"}}}, ""},
    };
    // The only accepted row is the last one, so the getters after this loop read exactly its
    // values: stride 16, one anchor and the three names ending in 16.
    for(const auto& c : scrfdCases) EXPECT_EQ(errorOf([&] { scrfd->setConfig(test::head("SCRFDParser", c.outputs, c.metadata)); }), c.error) << c.why;
    EXPECT_EQ(scrfd->getFeatStrideFPN(), (std::vector<std::int64_t>{16}));
    EXPECT_EQ(scrfd->getNumAnchors(), 1);
    EXPECT_EQ(scrfd->getOutputLayerNames(), (std::vector<std::string>{"score_16", "bbox_16", "kps_16"}));
    EXPECT_EQ(errorOf([&] { scrfd->setInputSize(0, 480); }), "Input size must be greater than 0.");
    // The size is still the one the node began with. The valid height of 480 was not taken over
    // when the width of 0 was refused, so the call changes both sides or neither.
    EXPECT_EQ(scrfd->getInputSize(), (std::pair<std::uint32_t, std::uint32_t>{640, 640}));

    // A name gets its role by containing "loc", "conf" or "iou", so prefixes and suffixes are
    // allowed. The names are taken in list order and the unknown "bbox" comes last, which is why
    // the three before it are already stored when the head is refused.
    EXPECT_EQ(errorOf([&] { yunet->setConfig(test::head("YuNetParser", {"out_loc", "out_conf", "iou_x", "bbox"})); }),
              "Unexpected output layer bbox. Only loc, conf, and iou output layers are supported.");
    EXPECT_EQ(yunet->getOutputLayerLoc(), "out_loc");
    EXPECT_EQ(yunet->getOutputLayerConf(), "out_conf");
    EXPECT_EQ(yunet->getOutputLayerIou(), "iou_x");

    // Palm: the scale must be an integer, outputs exactly two (checked after the earlier keys).
    auto palm = pipeline.create<MPPalmDetectionParser>();
    palm->setConfig(test::head("MPPalmDetectionParser", {"a", "b"}, {{"scale", 192}}));
    EXPECT_EQ(palm->getScale(), 192);
    EXPECT_EQ(errorOf([&] { palm->setConfig(test::head("MPPalmDetectionParser", {"a", "b"}, {{"scale", 192.0}})); }), "Scale must be an integer.");
    // A null scale counts as no scale: there is no error, and the 192 from the first head stays.
    palm->setConfig(test::head("MPPalmDetectionParser", {"a", "b"}, {{"scale", nullptr}}));
    EXPECT_EQ(palm->getScale(), 192);
    // The number of outputs is checked last, so this refused head still leaves its threshold,
    // count and labels in the node. Its three output names are not stored; the "a" and "b" seen
    // below come from the heads before it.
    EXPECT_EQ(errorOf([&] {
                  palm->setConfig(test::head("MPPalmDetectionParser", {"a", "b", "c"}, {{"conf_threshold", 0.75}, {"max_det", 4}, {"classes", {"palm", "hand"}}}));
              }),
              "Only two output layers are supported for MPPalmDetectionParser, got 3 layers.");
    EXPECT_FLOAT_EQ(palm->getConfidenceThreshold(), 0.75f);
    EXPECT_EQ(palm->getMaxDetections(), 4);
    EXPECT_EQ(palm->getLabelNames(), (std::vector<std::string>{"palm", "hand"}));
    EXPECT_EQ(palm->getOutputLayerNames(), (std::vector<std::string>{"a", "b"}));
    // Missing outputs count as 0 layers and are refused here, while RF-DETR below accepts a head
    // without them.
    EXPECT_EQ(errorOf([&] { palm->setConfig(test::head("MPPalmDetectionParser", nullptr)); }),
              "Only two output layers are supported for MPPalmDetectionParser, got 0 layers.");

    // RF-DETR: mask confidence of any number kind, 0, 2 or 3 outputs.
    auto rfdetr = pipeline.create<RFDETRParser>();
    // The integer 1 is read as 1.0, unlike the palm scale, which insists on one kind of number.
    // The three outputs also set up the check of the names below.
    rfdetr->setConfig(test::head("RFDETRParser", {"boxes", "logits", "masks"}, {{"mask_conf", 1}}));
    EXPECT_FLOAT_EQ(rfdetr->getMaskConfidence(), 1.0f);
    EXPECT_EQ(errorOf([&] { rfdetr->setConfig(test::head("RFDETRParser", nullptr, {{"mask_conf", "0.5"}})); }), "mask_conf must be a number.");
    EXPECT_EQ(errorOf([&] { rfdetr->setConfig(test::head("RFDETRParser", {"boxes"})); }),
              "RFDETRParser expects 2 outputs for detection or 3 outputs for segmentation, got 1 outputs: [boxes].");
    // Two refused heads lie between the first one and this check. The one with null outputs would
    // have cleared the names had it been accepted, so the error in mask_conf comes before the
    // names are touched.
    EXPECT_EQ(rfdetr->getOutputLayerNames().size(), 3U);
    rfdetr->setConfig(test::head("RFDETRParser", nullptr, {{"mask_conf", nullptr}}));
    EXPECT_TRUE(rfdetr->getOutputLayerNames().empty()) << "no outputs: every tensor of the message";
    EXPECT_FLOAT_EQ(rfdetr->getMaskConfidence(), 1.0f);
    EXPECT_EQ(errorOf([&] { rfdetr->setInputSize(640, 0); }), "Input size must be greater than 0.");
    // The size is optional for this parser. A refused call leaves it without a value instead of
    // half set.
    EXPECT_FALSE(rfdetr->getInputSize().has_value());

    // Text: the mask threshold from any number, never the output name from the head.
    auto text = pipeline.create<PPTextDetectionParser>();
    // Set by hand first, so that the head's "other" has something it could overwrite. The getter
    // must still return "map" afterwards.
    text->setOutputLayerName("map");
    text->setConfig(test::head("PPTextDetectionParser", {"other"}, {{"mask_threshold", 1}}));
    EXPECT_FLOAT_EQ(text->getMaskThreshold(), 1.0f);
    EXPECT_EQ(text->getOutputLayerName(), "map");
    EXPECT_EQ(errorOf([&] { text->setConfig(test::head("PPTextDetectionParser", nullptr, {{"mask_threshold", "0.3"}})); }), "Mask threshold must be a float.");
    // setConfig checks the head's parser name as well, so a head of another parser is refused here
    // and not only in setNNArchiveHead.
    EXPECT_EQ(errorOf([&] { text->setConfig(test::head("YuNetParser", nullptr)); }), "The provided head is not a PPTextDetectionParser head, got 'YuNetParser'.");
}

TEST(BetaFamilyNodes, KeypointAndFeatureHeadKeys) {
    Pipeline pipeline(false);
    auto regression = pipeline.create<RegressionParser>();
    EXPECT_EQ(errorOf([&] { regression->setConfig(test::head("RegressionParser", nullptr)); }), "Only one output layer supported for RegressionParser, got 0 layers.");
    regression->setConfig(test::head("RegressionParser", {"value"}));
    EXPECT_EQ(regression->getOutputLayerName(), "value");

    auto animal = pipeline.create<SuperAnimalParser>();
    // One edge is set before the table, so that the final check can tell "kept" from "replaced by
    // an empty list". Without it both would leave no edges.
    animal->setEdges({{0, 1}});
    // One node takes all rows in order. Only the row with the integer threshold is accepted; the
    // two rows after it carry malformed edges and must leave the edge list alone. Each row that
    // fails on its metadata still has one output, so the output count cannot be what refuses it.
    const struct {
        const char* why;
        json outputs;
        json metadata;
        std::string error;
    } animalCases[] = {
        {"no outputs", nullptr, json::object(), "Only one output layer supported for SuperAnimalParser, got 0 layers."},
        {"two outputs", {"a", "b"}, json::object(), "Only one output layer supported for SuperAnimalParser, got 2 layers."},
        {"scale as text", {"heat"}, {{"scale_factor", "x"}}, "scale_factor must be a number."},
        {"scale zero after the name", {"heat0"}, {{"scale_factor", 0}}, "Scale factor must be greater than 0."},
        {"threshold above 1", {"heat"}, {{"score_threshold", 1.5}}, "Score threshold must be between 0 and 1."},
        {"integer threshold, empty edges keep the old ones", {"heat"}, {{"score_threshold", 1}, {"keypoint_labels", json::array()}, {"skeleton_edges", json::array()}}, ""},
        {"a triple edge", {"heat"}, {{"skeleton_edges", {{0, 1, 2}}}}, "All skeleton edges must be pairs of keypoint indices."},
        {"a floating index", {"heat"}, {{"skeleton_edges", {{0, 1.0}}}}, "All skeleton edge indices must be non-negative integers."},
    };
    for(const auto& c : animalCases) {
        EXPECT_EQ(errorOf([&] { animal->setConfig(test::head("SuperAnimalParser", c.outputs, c.metadata)); }), c.error) << c.why;
        // Read inside the loop because later rows name their output "heat" and would replace
        // "heat0".
        if(std::string(c.why) == "scale zero after the name") {
            EXPECT_EQ(animal->getOutputLayerName(), "heat0") << "the name is set before the failing key";
        }
    }
    // The 1.0 shows that the upper end of the range is allowed and that an integer is taken. The
    // 1.5 of the row before it was refused.
    EXPECT_FLOAT_EQ(animal->getScoreThreshold(), 1.0f);
    EXPECT_TRUE(animal->getLabelNames().empty());
    // Still the edge set by hand: the empty list did not clear it, and the triple and the floating
    // index were refused before replacing it.
    EXPECT_EQ(animal->getEdges().size(), 1U);

    // XFeat: three outputs by role, the pair rule and the keypoint count (the Part's table).
    auto mono = pipeline.create<XFeatMonoParser>();
    auto stereo = pipeline.create<XFeatStereoParser>();
    // The outputs are listed out of order on purpose, since roles come from the names and not from
    // the position. "feats_keypoints" fits two roles and goes to the features, which leaves
    // "net_keypoints_1" for the keypoints. In original_size a whole float such as 720.0 is
    // accepted, while max_keypoints below refuses 512.0.
    mono->setConfig(test::head("XFeatMonoParser", {"x_heatmaps", "feats_keypoints", "net_keypoints_1"}, {{"original_size", {1280, 720.0}}}));
    EXPECT_EQ(mono->getOutputLayerFeats(), "feats_keypoints") << "features win over keypoints";
    EXPECT_EQ(mono->getOutputLayerKeypoints(), "net_keypoints_1");
    EXPECT_EQ(mono->getOutputLayerHeatmaps(), "x_heatmaps");
    EXPECT_EQ(mono->getOriginalSize(), (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
    const json three = {"feats", "keypoints", "heatmaps"};
    // A known start value for both nodes, so that the first rows can show that a refused or null
    // count leaves 100 in place.
    mono->setMaxKeypoints(100);
    stereo->setMaxKeypoints(100);
    // maxKeypoints is the count expected after the row has run, not the one in the row's metadata.
    // It stays 100 until the row with 512 is accepted, and the two rows after it keep 512 because
    // they fail on a size. Cut to 32 bits, 4294967301 would become a valid-looking 5, so it has to
    // be refused before any narrowing.
    const struct {
        const char* why;
        json outputs;
        json metadata;
        std::string error;
        int maxKeypoints;
    } xfeatCases[] = {
        {"two outputs", {"feats", "keypoints"}, json::object(), "Only three output layers supported for XFeat, got 2 layers.", 100},
        {"no outputs", nullptr, json::object(), "Only three output layers supported for XFeat, got 0 layers.", 100},
        {"512 as a float", three, {{"max_keypoints", 512.0}}, "Maximum number of keypoints must be an int!", 100},
        {"null", three, {{"max_keypoints", nullptr}}, "", 100},
        {"zero", three, {{"max_keypoints", 0}}, "Maximum keypoints must be positive.", 100},
        {"beyond 32 bits", three, {{"max_keypoints", 4294967301LL}}, "Maximum keypoints must be positive.", 100},
        {"512", three, {{"max_keypoints", 512}}, "", 512},
        {"a zero side", three, {{"original_size", {1280, 0}}}, "original_size must be a list of two positive integers, got 0.", 512},
        {"one side", three, {{"input_size", {640}}}, "input_size must be a list of two positive integers.", 512},
    };
    // Mono and stereo take the same rows and must give the same texts and counts; only the parser
    // name in the head differs.
    for(const auto& c : xfeatCases) {
        EXPECT_EQ(errorOf([&] { mono->setConfig(test::head("XFeatMonoParser", c.outputs, c.metadata)); }), c.error) << c.why;
        EXPECT_EQ(mono->getMaxKeypoints(), c.maxKeypoints) << c.why;
        EXPECT_EQ(errorOf([&] { stereo->setConfig(test::head("XFeatStereoParser", c.outputs, c.metadata)); }), c.error) << c.why;
        EXPECT_EQ(stereo->getMaxKeypoints(), c.maxKeypoints) << c.why;
    }
    // The outputs are valid for both parsers, so it is the name alone that refuses this head.
    EXPECT_EQ(errorOf([&] { stereo->setConfig(test::head("XFeatMonoParser", three)); }), "The provided head is not an XFeatStereoParser head, got 'XFeatMonoParser'.");
    EXPECT_EQ(errorOf([&] { mono->setInputSize(0, 1); }), "Input image size must be greater than 0.");
    EXPECT_EQ(errorOf([&] { mono->setOriginalSize(1, 0); }), "Original image size must be greater than 0.");
}

TEST(BetaFamilyNodes, ModelInputSizeFromTheArchive) {
    test::TempDir dir;
    Pipeline pipeline(false);
    // Builds a model input with a chosen layout and shape. A null layout leaves the key out, which
    // is how the rows without a layout are made.
    const auto input = [](const json& layout, const json& shape) {
        json value = {{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"shape", shape}, {"preprocessing", json::object()}};
        if(!layout.is_null()) value["layout"] = layout;
        return value;
    };
    // The count of 9 is a marker. It is checked after the refused sizes too, and shows that the
    // head was already applied when reading the size failed.
    const json scrfdHead = json::array({headJson("SCRFDParser", nullptr, {{"max_det", 9}})});
    // Sizes are pairs of width and height, whatever the order in the shape: NHWC 1, 480, 640, 3
    // gives (640, 480), and NCHW 1, 3, 432, 576 gives (576, 432). The sides differ so that a swap
    // would be noticed. The refused rows expect 640 x 640, the size a new node starts with.
    const struct {
        const char* why;
        json input;
        std::string error;
        std::pair<std::uint32_t, std::uint32_t> size;
    } cases[] = {
        {"NHWC", input("NHWC", {1, 480, 640, 3}), "", {640, 480}},
        {"NCHW", input("NCHW", {1, 3, 432, 576}), "", {576, 432}},
        {"three dimensions", input("NCHW", {3, 432, 576}), "Expected a 4D input shape for layout NCHW, got 3 dimensions.", {640, 640}},
        {"no layout", input(nullptr, {1, 3, 4, 4}), "Input layout None not supported for input_size extraction.", {640, 640}},
        {"a negative side", input("NCHW", {1, 3, -1, 4}), "Invalid input size (4, -1) declared by the model input.", {640, 640}},
    };
    int index = 0;
    for(const auto& c : cases) {
        // Each row needs a new node, otherwise the size read from a former archive would stand
        // where the starting size is expected.
        auto parser = pipeline.create<SCRFDParser>();
        const NNArchive archive(test::archive(dir.path() / std::to_string(index++), scrfdHead, c.input));
        EXPECT_EQ(errorOf([&] { parser->setNNArchive(archive); }), c.error) << c.why;
        EXPECT_EQ(parser->getInputSize(), c.size) << c.why;
        EXPECT_EQ(parser->getMaxDetections(), 9) << c.why << ": the head is applied before the size";
    }
    // YuNet names itself; RF-DETR's form skips a model input without a layout and refuses another one.
    auto yunet = pipeline.create<YuNetParser>();
    const NNArchive yunetArchive(test::archive(dir.path() / "y", json::array({headJson("YuNetParser", nullptr)}), input("NHWC", {1, 320, 320, 3})));
    yunet->setNNArchive(yunetArchive);
    EXPECT_EQ(yunet->getInputSize(), (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{320, 320}}));
    auto rfdetr = pipeline.create<RFDETRParser>();
    const json rfHead = json::array({headJson("RFDETRParser", {"boxes", "logits"})});
    // Without a layout RF-DETR raises no error and leaves its size unset, where SCRFD refuses the
    // same input in the table above.
    rfdetr->setNNArchive(NNArchive(test::archive(dir.path() / "r1", rfHead, input(nullptr, {1, 3, 4, 4}))));
    EXPECT_FALSE(rfdetr->getInputSize().has_value());
    // Layout names are compared with regard to case: "nchw" is refused although "NCHW" is a known
    // layout. The node is used again for the next archive, so the refusal does not prevent a later
    // success.
    EXPECT_EQ(errorOf([&] { rfdetr->setNNArchive(NNArchive(test::archive(dir.path() / "r2", rfHead, input("nchw", {1, 3, 4, 4})))); }),
              "Unsupported input layout: nchw");
    rfdetr->setNNArchive(NNArchive(test::archive(dir.path() / "r3", rfHead, input("NHWC", {1, 432, 576, 3}))));
    EXPECT_EQ(rfdetr->getInputSize(), (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{576, 432}}));
    // XFeat: a head's "input_size" settles the size even for a layout the step would refuse.
    auto mono = pipeline.create<XFeatMonoParser>();
    const json feats = {"feats", "keypoints", "heatmaps"};
    // The input is given as CHW with three dimensions, which cannot yield a size. The call
    // succeeds only because the head brings its own 320 x 240.
    mono->setNNArchive(NNArchive(test::archive(dir.path() / "x1", json::array({headJson("XFeatMonoParser", feats, {{"input_size", {320, 240}}})}), input("CHW", {3, 4, 4}))));
    EXPECT_EQ(mono->getInputSize(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
    auto stereo = pipeline.create<XFeatStereoParser>();
    // The same model input without "input_size" in the head: now the size must come from the
    // layout, and CHW is refused.
    EXPECT_EQ(errorOf([&] { stereo->setNNArchive(NNArchive(test::archive(dir.path() / "x2", json::array({headJson("XFeatStereoParser", feats)}), input("CHW", {3, 4, 4})))); }),
              "Input layout CHW not supported for input_size extraction.");
}

// ---- Host loops

TEST(BetaFamilyNodes, RegressionAndScrfdOnTheHost) {
    Pipeline pipeline(false);
    auto regression = pipeline.create<test::Probed<RegressionParser>>();
    regression->probe();
    auto scrfd = pipeline.create<test::Probed<SCRFDParser>>();
    scrfd->probe();
    // A 16 x 8 input with stride 8 and two anchors: four anchors of which the third scores.
    scrfd->setInputSize(16, 8);
    // The grid has to agree with the tensors sent later: 16 / 8 = 2 columns times 8 / 8 = 1 row
    // times 2 anchors makes 4 rows in each tensor. Changing the size, stride or anchors means
    // changing the shapes in faceMessage as well.
    scrfd->setFeatStrideFPN({8});
    scrfd->setNumAnchors(2);
    scrfd->setLabelNames({"face", "head"});
    auto regressionIn = regression->input.createInputQueue();
    auto scrfdIn = scrfd->input.createInputQueue();
    auto scrfdConfig = scrfd->inputConfig.createInputQueue();
    auto predictions = regression->out.createOutputQueue(8, false);
    auto faces = scrfd->out.createOutputQueue(8, false);
    pipeline.start();
    EXPECT_TRUE(regression->waitFor("RegressionParser running on host."));
    EXPECT_TRUE(scrfd->waitFor("SCRFDParser running on host."));

    // A tensor of shape 1, 4, 1 becomes four predictions in the order of its values. The sequence
    // number 41 must reappear on the output message.
    regressionIn->send(test::message({{"value", {1, 4, 1}, {1, 2, 3, 4}}}, 41));
    const auto values = test::nextMessage<beta::Predictions>(*predictions);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->predictions.size(), 4U);
    for(int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(values->predictions[i].prediction, static_cast<float>(i + 1));
    EXPECT_EQ(values->getSequenceNum(), 41);
    EXPECT_TRUE(values->transformation.has_value());

    // One row per anchor: 4 scores, 4 x 4 box values and 4 x 10 keypoint values. Ten values are
    // five x and y pairs, hence the five keypoints expected below. Only the sequence number
    // differs between messages, so each one must decode to the same single detection.
    const auto faceMessage = [](std::int64_t sequence) {
        std::vector<float> scores{0.1f, 0.2f, 0.9f, 0.3f};
        std::vector<float> boxes(16, 0.5f), points(40, 0.25f);
        return test::message({{"score_8", {1, 4, 1}, scores}, {"bbox_8", {1, 4, 4}, boxes}, {"kps_8", {1, 4, 10}, points}}, sequence);
    };
    // The decoder on the same tensors is the reference of the node's loop.
    beta::decoding::ScrfdDecoding reference({});
    // Uses the node's own properties, so the reference sees the same input size, stride, anchors
    // and labels as the loop. The size check after it also guards the access to the first
    // detection further down.
    const auto expected = reference.decode(*faceMessage(0), scrfd->getProperties().initialConfig, scrfd->getProperties());
    ASSERT_EQ(expected->detections.size(), 1U);
    scrfdIn->send(faceMessage(7));
    const auto got = test::nextMessage<ImgDetections>(*faces);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->detections.size(), 1U);
    EXPECT_EQ(got->getSequenceNum(), 7);
    EXPECT_FLOAT_EQ(got->detections[0].confidence, expected->detections[0].confidence);
    // The first entry of the label names set above, so the detection carries label 0.
    EXPECT_EQ(got->detections[0].labelName, "face");
    EXPECT_EQ(got->detections[0].getKeypoints().size(), 5U);

    // An invalid runtime configuration (a threshold above 1, as a peer that skipped the setter sends it) keeps the working one.
    beta::SCRFDParserConfig valid;
    // The default configuration is serialized so that a threshold can be changed in the bytes.
    // Deserializing them afterwards fills the object without passing through a setter that would
    // refuse the value.
    auto bytes = utility::serializeNop(valid);
    const float half = 0.5f, tooHigh = 1.5f;
    // Looks for the first place where the four bytes of 0.5f stand and puts 1.5f there. This needs
    // a default of 0.5 stored as a raw float; if the default changes, the assertion below stops
    // the test before anything is written at the end of the buffer. The copy goes through memcpy
    // because the position need not be aligned for a float.
    const auto at = std::search(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(&half), reinterpret_cast<const std::uint8_t*>(&half) + 4);
    ASSERT_NE(at, bytes.end());
    std::memcpy(&*at, &tooHigh, 4);
    auto invalid = std::make_shared<beta::SCRFDParserConfig>();
    utility::deserializeNop(bytes.data(), bytes.size(), *invalid);
    // Makes sure that the changed bytes belong to a value that validation looks at. Otherwise the
    // loop would rightly accept the configuration and the rest of the test would prove nothing.
    ASSERT_FALSE(invalid->validate());
    scrfdConfig->send(invalid);
    // The loop takes the configuration with the first message after it has arrived (the input
    // queue hands it over on a thread of its own): messages keep coming until the refusal is
    // logged, and each one, as well as one after the refusal, is decoded with the working one.
    const std::string refusal = "SCRFDParser ignored an invalid runtime configuration.";
    const auto deadline = std::chrono::steady_clock::now() + test::patience();
    std::int64_t sequence = 8;
    bool refused = false;
    // Each round sends one message and waits for its result, so results cannot pile up in the
    // queue. When the refusal is first seen, refused is set only after that round's checks; the
    // next round then decodes one more message and leaves. If the refusal does not come, the
    // deadline ends the loop and the waitFor after it reports the failure.
    while(true) {
        scrfdIn->send(faceMessage(sequence++));
        const auto after = test::nextMessage<ImgDetections>(*faces);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->detections.size(), 1U) << "the working configuration stays";
        if(refused || std::chrono::steady_clock::now() > deadline) break;
        refused = scrfd->count(refusal) > 0;
    }
    EXPECT_TRUE(scrfd->waitFor(refusal));
    scrfd->mark();
    EXPECT_EQ(scrfd->count("received an invalid configuration"), 0U) << "this parser's own text";
    pipeline.stop();
}

// A 32 x 32 network input: 8 feature channels and 65 keypoint logits on a 4 x 4 grid, heat 1.
std::shared_ptr<NNData> xfeatFrame(std::int64_t sequence, bool withKeypoints, unsigned seed = 3) {
    // All sizes follow from the 4 x 4 grid: 16 cells with 8 feature channels, 16 cells with 65
    // logits, and a heat map at the full 32 x 32. The heat is 1 everywhere, so it favours no
    // position.
    std::vector<float> feats(8 * 16), logits(65 * 16, 0.0f), heat(32 * 32, 1.0f);
    // The seed is fixed, so two frames made with the same seed have identical features. The
    // matching tests depend on this: the callers below all use the default seed, and only the
    // sequence number and the keypoints vary.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for(float& v : feats) v = uniform(random);
    if(withKeypoints) {
        // Raises one logit per cell. The tensor is stored channel by channel, so the index is
        // channel * 16 + cell. Cell 1 uses channel 5 and cell 13 uses 65 % 64 = 1, giving each
        // cell another offset. The modulo keeps clear of channel 64, the one that stands for "no
        // keypoint". Without keypoints all logits stay equal, and a softmax gives each of them
        // only 1 / 65.
        for(std::uint64_t cell = 0; cell < 16; ++cell) logits[((cell * 5) % 64) * 16 + cell] = 8.0f;
    }
    return test::message({{"feats", {1, 8, 4, 4}, feats}, {"keypoints", {1, 65, 4, 4}, logits}, {"heatmaps", {1, 1, 32, 32}, heat}}, sequence);
}

TEST(BetaFamilyNodes, XFeatMonoTriggerOnTheHost) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<test::Probed<XFeatMonoParser>>();
    parser->probe();
    // The original image is twice the network input on both sides, so the positions below are
    // reported on a scale of up to 64 and not 32.
    parser->setInputSize(32, 32);
    parser->setOriginalSize(64, 64);
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue(8, false);
    pipeline.start();
    // Sends one frame and waits for its answer before returning, so the frames and the trigger
    // reach the loop in a known order. A missing message is thrown because gtest's fatal
    // assertions can only be used in functions that return nothing, and this lambda returns the
    // features.
    const auto step = [&](std::int64_t sequence, bool keypoints) {
        in->send(xfeatFrame(sequence, keypoints));
        const auto message = test::nextMessage<TrackedFeatures>(*out);
        if(!message) throw std::runtime_error("no message");
        EXPECT_EQ(message->getSequenceNum(), sequence);
        return message->trackedFeatures;
    };
    EXPECT_TRUE(step(1, true).empty()) << "no reference without a trigger";
    EXPECT_TRUE(step(2, false).empty()) << "a frame without keypoints";
    // Set after a frame without keypoints went out: whenever the loop reads it, that frame leaves it pending.
    parser->setTrigger();
    EXPECT_TRUE(step(3, false).empty());
    // The text is awaited twice because two frames without keypoints have gone through by now, 2
    // and 3.
    EXPECT_TRUE(parser->waitFor("XFeatMonoParser: no keypoints found, sending empty TrackedFeatures message", 2));
    EXPECT_TRUE(step(4, true).empty()) << "the trigger was pending; this frame becomes the reference, its own message has none";
    // Frame 5 has the same data as frame 4, which became the reference, so matches are certain to
    // exist. Their number is left open; what counts is that they come in pairs.
    const auto matched = step(5, true);
    ASSERT_FALSE(matched.empty());
    ASSERT_EQ(matched.size() % 2, 0U);
    // Each match takes two neighbouring entries, one of age 0 followed by one of age 1. The step
    // of two and the access to i + 1 rely on the even size asserted before.
    for(std::size_t i = 0; i < matched.size(); i += 2) {
        EXPECT_EQ(matched[i].age, 0U);
        EXPECT_EQ(matched[i + 1].age, 1U);
        EXPECT_EQ(matched[i].position.x, matched[i + 1].position.x) << "the same frame at equal positions";
        EXPECT_LE(matched[i].position.x, 64.0f) << "original-image pixels";
    }
    pipeline.stop();
}

TEST(BetaFamilyNodes, XFeatStereoPairsByPositionOnTheHost) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<XFeatStereoParser>();
    parser->setInputSize(32, 32);
    parser->setOriginalSize(32, 32);
    auto reference = parser->referenceInput.createInputQueue();
    auto target = parser->targetInput.createInputQueue();
    auto out = parser->out.createOutputQueue(8, false);
    pipeline.start();
    // A message of another type on the target drops the reference taken before it: nothing for that pair.
    reference->send(xfeatFrame(10, true));
    target->send(std::make_shared<ImgDetections>());
    reference->send(xfeatFrame(11, true));
    target->send(xfeatFrame(21, true));
    const auto pair = test::nextMessage<TrackedFeatures>(*out);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->getSequenceNum(), 11) << "the reference's sequence number";
    EXPECT_FALSE(pair->trackedFeatures.empty());
    // A reference without keypoints still produces a message, only an empty one, so a receiver
    // gets an answer for this pair. It too carries the number of the reference, 12, and not the
    // target's 22.
    reference->send(xfeatFrame(12, false));
    target->send(xfeatFrame(22, true));
    const auto noReference = test::nextMessage<TrackedFeatures>(*out);
    ASSERT_TRUE(noReference);
    EXPECT_EQ(noReference->getSequenceNum(), 12);
    EXPECT_TRUE(noReference->trackedFeatures.empty());
    // Three pairs were sent and two messages taken out. An empty queue confirms that the dropped
    // pair left no late message behind.
    EXPECT_EQ(out->getSize(), 0U);
    pipeline.stop();
}

// A run needs an input size: a zero one (only a default could hold it) fails before any message.
TEST(BetaFamilyNodes, XFeatRunRefusesAZeroInputSize) {
    Pipeline pipeline(false);
    // The properties are filled in directly because setInputSize refuses a zero. The original size
    // is valid, so the input size is the only thing left to complain about.
    auto props = std::make_unique<beta::XFeatMonoParserProperties>();
    props->inputSize = {0, 0};
    props->originalSize = std::make_pair(64u, 64u);
    auto parser = pipeline.create<XFeatMonoParser>(std::move(props));
    // The loop is called on the test's own thread, without starting the pipeline, so its exception
    // reaches errorOf. No message is ever sent: the size has to be checked before the loop waits
    // for input, or this call would not return.
    EXPECT_EQ(errorOf([&] { parser->runOwnLoop(); }), "Input image size must be greater than 0.");
}

}  // namespace
}  // namespace zel
