// The detection parser configured from archive heads: head choice, the YOLO and SSD translations,
// classes, strides, anchors and keypoint extras, as a table of head metadata.
#include <gtest/gtest.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"

namespace zel {
namespace {

using test::errorOf;

nn_archive::v1::Head head(const std::string& json) {
    return nlohmann::json::parse(json).get<nn_archive::v1::Head>();
}

NNArchiveVersionedConfig configWithHeads(const std::string& heads) {
    const std::string text = R"({"model": {"metadata": {"name": "n", "path": "n.dlc"}, "inputs": [], "outputs": [], "heads": )" + heads + "}}";
    return NNArchiveVersionedConfig(std::vector<std::uint8_t>(text.begin(), text.end()), NNArchiveEntry::Compression::RAW_FS);
}

TEST(DetectionParserArchive, HeadChoice) {
    node::DetectionParser parser;
    EXPECT_EQ(errorOf([&] { parser.getNNArchiveVersionedConfig(); }), "NNArchiveVersionedConfig is not set. Use setNNArchive(...) first.");
    parser.setConfig(configWithHeads(R"([{"parser": "YOLO", "metadata": {"n_classes": 1}}, {"parser": "Other", "metadata": null},
                                         {"parser": "YOLO", "metadata": {"n_classes": 2}}])"));
    EXPECT_EQ(parser.getNumClasses(), 2) << "the last YOLO head";
    parser.setNNArchiveHead(head(R"({"parser": "YOLO", "metadata": {"n_classes": 1}})"));
    EXPECT_EQ(parser.getNumClasses(), 1);

    struct Case {
        std::string heads;
        std::string error;
    };
    const Case cases[] = {
        {"null", "Heads array is not defined in the NN Archive config file."},
        {"[]", "NNArchive should contain at least one detection head (YOLO or Mobilenet-SSD)."},
        {R"([{"parser": "YOLO", "metadata": {}}, {"parser": "SSD", "metadata": {}}])",
         "NNArchive should contain only one type of detection head (YOLO or Mobilenet-SSD). Found 1 YOLO heads and 1 Mobilenet-SSD heads."},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { parser.setConfig(configWithHeads(c.heads)); }), c.error) << c.heads;
        EXPECT_NO_THROW(parser.getNNArchiveVersionedConfig()) << "kept before the checks";
    }
}

TEST(DetectionParserArchive, HeadMetadata) {
    struct Case {
        const char* why;
        std::string head;
        std::string error;
    };
    const Case cases[] = {
        {"unknown parser", R"({"parser": "X", "metadata": {}})", "Unsupported parser: X"},
        {"class count mismatch", R"({"parser": "SSD", "metadata": {"classes": ["a", "b", "c"], "n_classes": 4}})", "Number of classes does not match the size of class names array"},
        {"anchor of three numbers", R"({"parser": "YOLO", "metadata": {"anchors": [[[1, 2, 3]]]}})", "Each anchor should have exactly 2 dimensions (width and height)."},
        {"empty strides", R"({"parser": "YOLO", "metadata": {"strides": [], "yolo_outputs": ["a"]}})", "`strides` must not be empty."},
        {"strides without outputs", R"({"parser": "YOLO", "metadata": {"strides": [8]}})", "YOLO outputs must be defined when `strides` is provided."},
        {"stride count", R"({"parser": "YOLO", "outputs": ["a_yolo", "b_yolo", "c_yolo"], "metadata": {"strides": [8, 16]}})",
         "Number of `strides` must match number of YOLO outputs. Got 2 strides for 3 outputs."},
        {"zero stride", R"({"parser": "YOLO", "metadata": {"strides": [8, 0, 32], "yolo_outputs": ["a", "b", "c"]}})", "All `strides` values must be positive."},
    };
    for(const auto& c : cases) {
        node::DetectionParser parser;
        EXPECT_EQ(errorOf([&] { parser.setConfig(head(c.head)); }), c.error) << c.why;
    }

    node::DetectionParser parser;
    parser.setConfig(head(R"({"parser": "YOLO", "outputs": ["x_yolo", "y_yolo", "seg_masks"], "metadata": {"subtype": "yolo26", "classes": ["a", "b", "c"],
        "n_classes": 3, "conf_threshold": 0.25, "iou_threshold": 0.45, "strides": [8, 16], "n_keypoints": 17,
        "keypoint_label_names": ["nose", 3, "eye"], "skeleton_edges": [[0, 1], [1, 2, 3], [2.9, true]], "anchors": [[[10, 13], [16, 30]], []]}})"));
    const auto& options = parser.properties.parser;
    EXPECT_EQ(options.nnFamily, DetectionNetworkType::YOLO);
    EXPECT_EQ(options.decodingFamily, YoloDecodingFamily::YOLO26);
    EXPECT_EQ(options.strides, (std::vector<std::int32_t>{8, 16})) << "two _yolo outputs, the given strides replace [1]";
    EXPECT_TRUE(options.decodeSegmentation);
    EXPECT_EQ(options.classes, 3);
    EXPECT_FLOAT_EQ(parser.getConfidenceThreshold(), 0.25f);
    EXPECT_FLOAT_EQ(parser.getIouThreshold(), 0.45f);
    EXPECT_EQ(options.nKeypoints, 2) << "label names override n_keypoints; the number is skipped";
    EXPECT_EQ(options.keypointLabelNames, (std::vector<std::string>{"nose", "eye"}));
    EXPECT_EQ(options.keypointEdges, (std::vector<std::array<std::uint32_t, 2>>{{0, 1}, {2, 1}}));
    EXPECT_EQ(options.anchorsV2.size(), 2u);
    EXPECT_EQ(options.coordinates, 4);

    // A second head starts from the reset, except the IoU threshold.
    parser.setConfig(head(R"({"parser": "MOBILENET", "metadata": {"n_classes": 80, "subtype": "yolov8", "strides": [1]}})"));
    EXPECT_EQ(options.nnFamily, DetectionNetworkType::MOBILENET);
    EXPECT_EQ(options.classes, 80);
    EXPECT_FALSE(options.classNames);
    EXPECT_EQ(options.subtype, "") << "SSD heads ignore the YOLO keys";
    EXPECT_FLOAT_EQ(parser.getConfidenceThreshold(), 0.0f);
    EXPECT_FLOAT_EQ(parser.getIouThreshold(), 0.45f);
    EXPECT_TRUE(options.keypointLabelNames.empty());
}

}  // namespace
}  // namespace zel
