// Configuring the beta parsers from NN-archive heads: the metadata keys in their fixed order, earlier
// keys staying applied when a later one fails, null keys skipped, wrong JSON types named; and the
// model input size of the archive for the parsers that need it.
#include <gtest/gtest.h>

#include "betanodes/BetaFixtures.hpp"
#include "zelvio/beta/node/ClassificationSequenceParser.hpp"
#include "zelvio/beta/node/EmbeddingsParser.hpp"
#include "zelvio/beta/node/FastSAMParser.hpp"
#include "zelvio/beta/node/HRNetParser.hpp"
#include "zelvio/beta/node/ImageOutputParser.hpp"
#include "zelvio/beta/node/KeypointParser.hpp"
#include "zelvio/beta/node/LaneDetectionParser.hpp"
#include "zelvio/beta/node/MLSDParser.hpp"
#include "zelvio/beta/node/MPPalmDetectionParser.hpp"
#include "zelvio/beta/node/MapOutputParser.hpp"
#include "zelvio/pipeline/Pipeline.hpp"

namespace zel {
namespace {

using namespace beta::node;
using nlohmann::json;

// Turns the outcome of a call into a string so that tables can compare it directly: the
// exception's message, or an empty string when nothing was thrown. A row whose error is ""
// therefore demands success. Something thrown that does not derive from std::exception is not
// caught here and fails the test by itself.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

// One parser goes through the whole test, so each setConfig starts from the state the previous one
// left. Reordering the rows changes what the checks after the loop see.
TEST(BetaHeads, HRNetKeysInOrder) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<HRNetParser>();
    // The edges and the label set here are the values that the failing heads and the empty lists
    // further down are measured against.
    parser->setEdges({{0, 1}});
    parser->setLabelNames({"old"});
    // The JSON number type matters as well as the value. The threshold accepts the integer 1 as a
    // number, while the edge index 1.0 is refused although it is whole, because nlohmann keeps it
    // as a float. The threshold 1e300 is a valid JSON number and has to fail on its range.
    const struct {
        const char* reason;
        json metadata;
        std::string error;
    } cases[] = {
        {"null threshold skipped", {{"score_threshold", nullptr}}, ""},
        {"a string threshold", {{"score_threshold", "0.5"}}, "score_threshold must be a number."},
        {"the integer 2", {{"score_threshold", 2}}, "Score threshold must be between 0 and 1."},
        {"beyond the float range", {{"score_threshold", 1e300}}, "Score threshold must be between 0 and 1."},
        {"the integer 1", {{"score_threshold", 1}}, ""},
        {"labels after the threshold", {{"score_threshold", 0.25}, {"keypoint_labels", {"a", 3}}}, "All keypoint labels must be strings."},
        {"labels not a list", {{"keypoint_labels", "a"}}, "keypoint_labels must be a list."},
        {"a fraction as index", {{"skeleton_edges", {{0, 1.0}}}}, "All skeleton edge indices must be non-negative integers."},
        {"a negative index", {{"skeleton_edges", {{0, -1}}}}, "All skeleton edge indices must be non-negative integers."},
        {"three indices", {{"skeleton_edges", {{0, 1, 2}}}}, "All skeleton edges must be pairs of keypoint indices."},
        {"edges not a list", {{"skeleton_edges", 1}}, "skeleton_edges must be a list."},
    };
    // A new head is built for each row but the parser stays. The row with the integer 1 leaves the
    // threshold at 1, the next row stores 0.25 and then fails on its labels, and the rows after
    // that carry no threshold, so 0.25 is what remains.
    for(const auto& c : cases) EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("HRNetParser", {"heat"}, c.metadata)); }), c.error) << c.reason;
    EXPECT_FLOAT_EQ(parser->getScoreThreshold(), 0.25f) << "applied before the failing labels";
    EXPECT_EQ(parser->getLabelNames(), std::vector<std::string>{"old"});
    // Both lists come empty in one head because they are treated differently: the labels are
    // replaced by the empty list, while the edges stay at the pair (0, 1) set at the start.
    parser->setConfig(test::head("HRNetParser", {"heat"}, {{"keypoint_labels", json::array()}, {"skeleton_edges", json::array()}}));
    EXPECT_TRUE(parser->getLabelNames().empty()) << "an empty list clears the names";
    EXPECT_EQ(parser->getEdges(), (std::vector<Edge>{{0, 1}})) << "an empty list keeps the edges";
    // Outputs given as null count as zero layers, so a missing list and a list of two names end in
    // the same message, differing in the number alone.
    for(const auto& [outputs, count] : std::vector<std::pair<json, int>>{{nullptr, 0}, {{"a", "b"}, 2}}) {
        EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("HRNetParser", outputs)); }),
                  "Only one output layer supported for HRNetParser, got " + std::to_string(count) + " layers.");
    }
    // The parser name is compared with its letter case, and the message quotes the name as the
    // head spelled it.
    EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("hrnetparser", {"x"})); }), "The provided head is not an HRNetParser head, got 'hrnetparser'.");
    // getProperties carries the current configuration; the field itself changes only then.
    parser->setScoreThreshold(0.75f);
    // This check has to come before the next one, since the getProperties call there writes 0.75
    // into the same field.
    EXPECT_FLOAT_EQ(parser->properties.initialConfig.getScoreThreshold(), 0.5f) << "the default until getProperties";
    EXPECT_FLOAT_EQ(parser->getProperties().initialConfig.getScoreThreshold(), 0.75f);
}

// Unlike the keys that leave a setting alone when they are absent, ignored_indexes is reset by a
// head that lacks it, so a caller who sets the list by hand loses it on the next setConfig.
TEST(BetaHeads, ClassificationSequenceKeys) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<ClassificationSequenceParser>();
    // Gives the list an entry, so that the first setConfig has something to clear.
    parser->setIgnoredIndexes({0});
    parser->setConfig(test::head("ClassificationSequenceParser", {"seq"}, {{"n_classes", 5}}));
    EXPECT_TRUE(parser->getIgnoredIndexes().empty()) << "a head without the key clears the list";
    // The count comes from n_classes alone here: it is 5 while the list of names stays empty. Code
    // that reads the count can't assume that as many names exist.
    EXPECT_EQ(parser->properties.nClasses, 5);
    EXPECT_TRUE(parser->getClasses().empty());
    // Three names and a count of 4 are accepted together, and the explicit count stands. No
    // mismatch is reported while the head is being applied.
    parser->setConfig(test::head("ClassificationSequenceParser", {"seq"}, {{"classes", {"a", "b", "c"}}, {"n_classes", 4}}));
    EXPECT_EQ(parser->properties.nClasses, 4);
    // The first five rows each fail on one key. The last one must succeed, and it supplies the
    // values read after the loop: indexes 1 and 2, and concatenation switched on.
    const struct {
        json metadata;
        std::string error;
    } cases[] = {
        {{{"ignored_indexes", {0, 2.5}}}, "All ignored indexes must be integers."},
        {{{"ignored_indexes", {-1}}}, "Ignored indexes must be nonnegative."},
        {{{"ignored_indexes", 3}}, "Ignored indexes must be a list."},
        {{{"remove_duplicates", 1}}, "remove_duplicates must be a boolean."},
        {{{"concatenate_classes", "yes"}}, "concatenate_classes must be a boolean."},
        {{{"remove_duplicates", nullptr}, {"concatenate_classes", true}, {"ignored_indexes", {1, 2}}}, ""},
    };
    for(const auto& c : cases) EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("ClassificationSequenceParser", {"seq"}, c.metadata)); }), c.error);
    EXPECT_EQ(parser->getIgnoredIndexes(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(parser->getConcatenateClasses());
    // The integer 1 was refused as not boolean and the null was skipped, so neither row switched
    // the removal of duplicates on.
    EXPECT_FALSE(parser->getRemoveDuplicates());
    // The setter checks the indexes before it stores them, which is why the list from the last row
    // is still there after the throw.
    EXPECT_THROW(parser->setIgnoredIndexes({-1}), std::runtime_error);
    EXPECT_EQ(parser->getIgnoredIndexes(), (std::vector<int>{1, 2}));
}

TEST(BetaHeads, FastSAMOutputsAndPrompt) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<FastSAMParser>();
    // The outputs are sorted by markers in their names. The name p3_yolo_masks carries both
    // markers and lands in both lists, and protos lands in neither. The protos output stays empty
    // until the metadata key protos_output names it.
    parser->setConfig(test::head("FastSAMParser", {"out0_yolo", "out1_yolo", "out0_masks", "out1_masks", "protos", "p3_yolo_masks"}));
    EXPECT_EQ(parser->getYoloOutputs(), (std::vector<std::string>{"out0_yolo", "out1_yolo", "p3_yolo_masks"}));
    EXPECT_EQ(parser->getMaskOutputs(), (std::vector<std::string>{"out0_masks", "out1_masks", "p3_yolo_masks"}));
    EXPECT_EQ(parser->getProtosOutput(), "");
    parser->setConfig(test::head("FastSAMParser", {"a", "b"}));
    EXPECT_EQ(parser->getYoloOutputs().size(), 3U) << "names without the markers keep the lists";
    // The rows build on each other. The first stores the point (10, 20). The row that then asks
    // for the prompt "point" fails because no label for the point has been given. The last row
    // brings point_label 1 with the prompt and passes, using the point stored before.
    const struct {
        json metadata;
        std::string error;
    } cases[] = {
        {{{"points", {10, 20}}}, ""},
        {{{"points", {10.0, 20}}}, "Points must be a list of 2 integers."},
        {{{"bbox", {1, 2, 3}}}, "Bounding box must be a list of 4 integers."},
        {{{"points", {10, 20}}, {"prompt", "point"}}, "The selected FastSAM prompt is missing its required data."},
        {{{"mask_conf", nullptr}}, ""},
        {{{"mask_conf", "0.5"}}, "mask_conf must be a number."},
        {{{"n_classes", 0}}, "Number of classes must be greater than 0."},
        {{{"conf_threshold", 1.5}}, "Invalid FastSAM parser configuration."},
        {{{"point_label", 1.0}}, "Point label must be an integer."},
        {{{"protos_output", 3}}, "protos_output must be a string."},
        {{{"prompt", 4}}, "Prompt must be a string."},
        {{{"point_label", 1}, {"prompt", "point"}, {"protos_output", "protos"}}, ""},
    };
    // This parser accepts a head without outputs, where several others in this document insist on
    // one layer. The metadata is dumped into the failure text because the rows have no reason of
    // their own.
    for(const auto& c : cases) EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("FastSAMParser", nullptr, c.metadata)); }), c.error) << c.metadata.dump();
    EXPECT_EQ(parser->getPoints(), std::make_optional(std::make_pair(10, 20)));
    EXPECT_EQ(parser->getPrompt(), "point");
    EXPECT_EQ(parser->getProtosOutput(), "protos");
    EXPECT_FLOAT_EQ(parser->getConfidenceThreshold(), 0.5f) << "the refused threshold left the old one";
    // The prompt is matched with its letter case, so a capital E is enough to be refused.
    EXPECT_EQ(errorOf([&] { parser->setPrompt("Everything"); }), "Prompt must be one of 'everything', 'bbox', or 'point'");
    // The row with three bbox numbers was refused and stored nothing, so no box exists yet and the
    // prompt can't be chosen. The box has to be set first, as is done below.
    EXPECT_EQ(errorOf([&] { parser->setPrompt("bbox"); }), "The selected FastSAM prompt is missing its required data.");
    // With the values read as x1, y1, x2, y2, this box has x1 = 50 to the right of x2 = 10. The
    // accepted one below has 10 < 50 and 10 < 60.
    EXPECT_EQ(errorOf([&] { parser->setBoundingBox({50, 10, 10, 60}); }), "FastSAM bounding box must have ordered coordinates and positive x2/y2 values.");
    parser->setBoundingBox({10, 10, 50, 60});
    parser->setPrompt("bbox");
    EXPECT_EQ(parser->getPrompt(), "bbox");
}

// Shows the order in which a head is applied: the output layer name first, then the metadata keys
// one by one. Nothing is rolled back, so a failing head leaves the parser partly changed.
TEST(BetaHeads, KeypointKeysStopAtTheFirstFailure) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<KeypointParser>();
    parser->setLabelNames({"x"});
    EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("KeypointParser", {"kp"}, {{"scale_factor", "2"}})); }), "scale_factor must be a number.");
    EXPECT_EQ(parser->getOutputLayerName(), "kp");
    EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("KeypointParser", {"kp"}, {{"scale_factor", 0}})); }), "Scale factor must be greater than 0.");
    // The parser follows its own key order, not that of the JSON object, which nlohmann keeps
    // sorted and which would put keypoint_labels first. The scale 640 is stored, n_keypoints 0
    // throws, and the threshold and the labels behind it are not reached.
    EXPECT_EQ(errorOf([&] {
                  parser->setConfig(test::head("KeypointParser", {"kp2"}, {{"scale_factor", 640}, {"n_keypoints", 0}, {"score_threshold", 0.5}, {"keypoint_labels", {"a"}}}));
              }),
              "Number of keypoints must be greater than 0.");
    EXPECT_FLOAT_EQ(parser->getScaleFactor(), 640.0f);
    EXPECT_FALSE(parser->getScoreThreshold().has_value()) << "left unread";
    EXPECT_EQ(parser->getLabelNames(), std::vector<std::string>{"x"});
    // NaN compares false with every number, so a check written as "refuse if value <= 0" would let
    // it through. The setter has to refuse whatever is not greater than zero.
    EXPECT_THROW(parser->setScaleFactor(std::nanf("")), std::runtime_error);
    // The upper bound belongs to the range: 1.5 is refused and 1.0 is accepted.
    EXPECT_THROW(parser->setScoreThreshold(1.5f), std::runtime_error);
    EXPECT_NO_THROW(parser->setScoreThreshold(1.0f));
    EXPECT_THROW(parser->setNumKeypoints(0), std::runtime_error);
    EXPECT_EQ(errorOf([&] { parser->setConfig(test::head("KeypointParser", nullptr)); }), "Only one output layer supported for KeypointParser, got 0 layers.");
}

TEST(BetaHeads, ImageMapEmbeddingsAndPalm) {
    Pipeline pipeline(false);
    auto image = pipeline.create<ImageOutputParser>();
    EXPECT_EQ(errorOf([&] { image->setConfig(test::head("ImageOutputParser", nullptr)); }), "ImageOutputParser expects exactly 1 output layer, got 0 layers.");
    // Set beforehand so that the null key in the next head has a value to leave alone.
    image->setBGROutput(true);
    image->setConfig(test::head("ImageOutputParser", {"img"}, {{"output_is_bgr", nullptr}}));
    EXPECT_TRUE(image->getBGROutput());
    EXPECT_EQ(errorOf([&] { image->setConfig(test::head("ImageOutputParser", {"img2"}, {{"output_is_bgr", "no"}})); }), "output_is_bgr must be a boolean.");
    // The new layer name was stored before output_is_bgr failed, so the parser now reads img2 with
    // the colour order it had before.
    EXPECT_EQ(image->getOutputLayerName(), "img2");

    auto map = pipeline.create<MapOutputParser>();
    map->setConfig(test::head("MapOutputParser", {"depth"}, {{"min_max_scaling", true}}));
    EXPECT_TRUE(map->getMinMaxScaling());
    // Flags need a JSON boolean. The integer 1 is not converted, though many languages would treat
    // it as true.
    EXPECT_EQ(errorOf([&] { map->setConfig(test::head("MapOutputParser", {"depth"}, {{"min_max_scaling", 1}})); }), "min_max_scaling must be a boolean.");
    EXPECT_EQ(errorOf([&] { map->setConfig(test::head("MapOutputParser", {"a", "b"})); }), "MapOutputParser expects exactly 1 output layer, got 2 layers.");

    auto embeddings = pipeline.create<EmbeddingsParser>();
    // The wording for a wrong number of layers differs from parser to parser, so each text is
    // compared in full and not built from a common pattern.
    EXPECT_EQ(errorOf([&] { embeddings->setConfig(test::head("EmbeddingsParser", {"a", "b"})); }), "Embeddings head should have only one output layer, got 2 layers.");
    EXPECT_EQ(errorOf([&] { embeddings->setConfig(test::head("Embeddings", {"a"})); }), "The provided head is not an EmbeddingsParser head, got 'Embeddings'.");

    auto palm = pipeline.create<MPPalmDetectionParser>();
    EXPECT_EQ(errorOf([&] { palm->setConfidenceThreshold(1.5f); }), "Confidence threshold must be between 0 and 1.");
    // NaN has to be caught by the range check too, although it is neither below 0 nor above 1.
    EXPECT_EQ(errorOf([&] { palm->setIouThreshold(std::nanf("")); }), "IoU threshold must be between 0 and 1.");
    EXPECT_EQ(errorOf([&] { palm->setMaxDetections(0); }), "Maximum detections must be positive.");
    // The two limits themselves are allowed: a confidence of 1.0 and a single detection.
    EXPECT_NO_THROW(palm->setConfidenceThreshold(1.0f));
    EXPECT_NO_THROW(palm->setMaxDetections(1));
    palm->setScale(-1);
    EXPECT_EQ(palm->getScale(), -1);
    palm->setIouThreshold(0.3f);
    // The value is read through getProperties because that call brings initialConfig up to date
    // with the setter.
    EXPECT_FLOAT_EQ(palm->getProperties().initialConfig.getIouThreshold(), 0.3f);
    auto names = palm->getLabelNames();
    names.push_back("x");
    EXPECT_TRUE(palm->getLabelNames().empty()) << "a copy";
}

// Lane and M-LSD parsers take the model input size from the archive's one input.
TEST(BetaHeads, ModelInputSizeFromTheArchive) {
    test::TempDir dir;
    Pipeline pipeline(false);
    // The null row_anchors is skipped, so this head is valid on its own and the errors expected in
    // the first table come from the model input. The value 100 serves as proof later that the head
    // was applied.
    const json laneHead = {{"parser", "LaneDetectionParser"}, {"outputs", {"lanes"}}, {"metadata", {{"row_anchors", nullptr}, {"griding_num", 100}}}};
    const json mlsdHead = {{"parser", "MLSDParser"}, {"outputs", {"tpMap_out", "heat_out"}}, {"metadata", {{"topk_n", 200}, {"score_thr", 1}}}};
    // A null layout is left out of the input entry instead of being written as null, which gives
    // the case of an archive that declares no layout.
    const auto input = [](const json& layout, const json& shape) {
        json i = {{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"shape", shape}, {"preprocessing", json::object()}};
        if(!layout.is_null()) i["layout"] = layout;
        return i;
    };
    // The layout decides where the sides are found. In NCHW {1, 3, 288, 800} the height is at
    // index 2 and the width at index 3; in NHWC {1, 288, 800, 3} they are at 1 and 2. The messages
    // print width before height, so a height of -1 reads (800, -1). Width and height in the
    // failing rows are not compared.
    const struct {
        json layout;
        json shape;
        std::string error;
        std::uint32_t width;
        std::uint32_t height;
    } cases[] = {
        {"NCHW", {1, 3, 288, 800}, "", 800, 288},
        {"NHWC", {1, 288, 800, 3}, "", 800, 288},
        {nullptr, {1, 3, 288, 800}, "Input layout None not supported for input_size extraction.", 0, 0},
        {"nhwc", {1, 288, 800, 3}, "Input layout nhwc not supported for input_size extraction.", 0, 0},
        {"NCHW", {3, 288, 800}, "Expected a 4D input shape for layout NCHW, got 3 dimensions.", 0, 0},
        {"NCHW", {1, 3, 288, 0}, "Invalid input size (0, 288) declared by the model input.", 0, 0},
        {"NCHW", {1, 3, -1, 800}, "Invalid input size (800, -1) declared by the model input.", 0, 0},
    };
    int index = 0;
    for(const auto& c : cases) {
        // New parsers for each row, so that a size taken from an earlier archive can't make a
        // later row pass.
        auto lane = pipeline.create<LaneDetectionParser>();
        auto mlsd = pipeline.create<MLSDParser>();
        // The counter advances twice per row, which gives every archive its own folder: lane
        // archives get the even numbers and M-LSD archives the odd ones.
        const NNArchive laneArchive(test::archive(dir.path() / std::to_string(index++), json::array({laneHead}), input(c.layout, c.shape)));
        const NNArchive mlsdArchive(test::archive(dir.path() / std::to_string(index++), json::array({mlsdHead}), input(c.layout, c.shape)));
        EXPECT_EQ(errorOf([&] { lane->setNNArchive(laneArchive); }), c.error);
        EXPECT_EQ(errorOf([&] { mlsd->setNNArchive(mlsdArchive); }), c.error);
        // This holds in the rows with an error as well: a bad input size leaves the parser
        // configured from the head but without a size from this archive.
        EXPECT_EQ(lane->getGridingNum(), std::optional<std::int64_t>(100)) << "the head is applied first";
        EXPECT_EQ(mlsd->getOutputLayerTPMap(), "tpMap_out");
        EXPECT_EQ(mlsd->getOutputLayerHeat(), "heat_out");
        EXPECT_FLOAT_EQ(mlsd->getScoreThreshold(), 1.0f) << "an integer score_thr";
        if(c.error.empty()) {
            // The lane parser returns an optional size, the M-LSD parser a plain pair, hence the
            // two forms of comparison.
            EXPECT_EQ(lane->getInputSize(), std::make_optional(std::make_pair(c.width, c.height)));
            EXPECT_EQ(mlsd->getInputSize(), std::make_pair(c.width, c.height));
        }
    }
    // A new parser without any output names, since the empty heat layer checked below would
    // otherwise hold a name from an earlier head.
    auto mlsd = pipeline.create<MLSDParser>();
    const struct {
        json metadata;
        std::string error;
    } keys[] = {
        {{{"topk_n", 0}}, "Top K must be positive."},
        {{{"topk_n", 5.0}}, "topk_n must be an integer."},
        {{{"topk_n", true}}, "topk_n must be an integer."},
        {{{"score_thr", "x"}}, "score_thr must be a float."},
        {{{"dist_thr", -1}}, "Distance threshold must be nonnegative."},
        {{{"dist_thr", nullptr}}, ""},
    };
    // JSON true is not accepted as an integer, and neither is 5.0. The last row has a null key and
    // must succeed, so the output names are applied in full.
    for(const auto& k : keys) EXPECT_EQ(errorOf([&] { mlsd->setConfig(test::head("MLSDParser", {"tpMap_heat", "other"}, k.metadata)); }), k.error);
    EXPECT_EQ(mlsd->getOutputLayerTPMap(), "tpMap_heat") << "a name with both words goes to the tpMap";
    // The name "other" contains neither word and is assigned to nothing, and tpMap_heat is not
    // used a second time for the heat layer.
    EXPECT_EQ(mlsd->getOutputLayerHeat(), "");
    EXPECT_EQ(errorOf([&] { mlsd->setConfig(test::head("MLSDParser", {"a", "b", "c"})); }), "Only two output layers are supported for MLSDParser, got 3 layers.");
    EXPECT_THROW(mlsd->setInputSize(0, 512), std::runtime_error);

    auto lane = pipeline.create<LaneDetectionParser>();
    // For the anchors the container is checked apart from its content: a bare 121 is not a list,
    // an empty list is refused, and 131.5 spoils a list whose first entry is fine. The grid number
    // 1 is refused, so 2 is the smallest integer that passes.
    const struct {
        json metadata;
        std::string error;
    } laneKeys[] = {
        {{{"row_anchors", json::array()}}, "Row anchors must not be empty."},
        {{{"row_anchors", {121, 131.5}}}, "Row anchors must be a list of integers."},
        {{{"row_anchors", 121}}, "row_anchors must be a list."},
        {{{"griding_num", 100.0}}, "Griding number must be an integer."},
        {{{"griding_num", 1}}, "Griding number must be greater than 1."},
        {{{"cls_num_per_lane", 0}}, "Number of points per lane must be greater than 0."},
    };
    for(const auto& k : laneKeys) EXPECT_EQ(errorOf([&] { lane->setConfig(test::head("LaneDetectionParser", {"lanes"}, k.metadata)); }), k.error);
    EXPECT_EQ(errorOf([&] { lane->setInputSize(0, 288); }), "Input size must be greater than 0.");
    // The archive helper is given a single input, so the second one is added afterwards: the
    // helper writes the sources and packs them, the config is read back, its input is duplicated,
    // and the sources are packed again to the same path. The archive has to be opened after that,
    // or it would show one input.
    const NNArchive twoInputs = [&] {
        const auto folder = dir.path() / "two";
        auto path = test::archive(folder, json::array({laneHead}), input("NCHW", {1, 3, 288, 800}));
        auto config = json::parse(test::readText(folder / "src" / "config.json"));
        config["model"]["inputs"].push_back(config["model"]["inputs"][0]);
        test::writeText(folder / "src" / "config.json", config.dump());
        test::pack(test::Packer::GnuTar, folder / "src", {"config.json", "net.onnx"}, path);
        return NNArchive(path);
    }();
    EXPECT_EQ(errorOf([&] { lane->setNNArchive(twoInputs); }), "Only one input supported for LaneDetectionParser, got 2 inputs.");
}

}  // namespace
}  // namespace zel
