// The detection parser configured from archive heads: head choice, the YOLO and SSD translations,
// classes, strides, anchors and keypoint extras, as a table of head metadata; archives packed by GNU
// tar by model kind, model paths and the build shortcuts.
#include <gtest/gtest.h>

#include "nnarchive/ArchiveFixtures.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace {

using test::errorOf;

// Goes through the same JSON conversion as a head inside a config, so a test can state just the
// keys it is about. Malformed JSON throws here, before the parser is involved.
nn_archive::v1::Head head(const std::string& json) {
    return nlohmann::json::parse(json).get<nn_archive::v1::Head>();
}

// `heads` is pasted in as raw JSON, so a caller can pass an array, "[]" or even "null". The config
// is handed over as uncompressed bytes, and the named model file n.dlc does not have to exist.
NNArchiveVersionedConfig configWithHeads(const std::string& heads) {
    const std::string text = R"({"model": {"metadata": {"name": "n", "path": "n.dlc"}, "inputs": [], "outputs": [], "heads": )" + heads + "}}";
    return NNArchiveVersionedConfig(std::vector<std::uint8_t>(text.begin(), text.end()), NNArchiveEntry::Compression::RAW_FS);
}

TEST(DetectionParserArchive, HeadChoice) {
    node::DetectionParser parser;
    EXPECT_EQ(errorOf([&] { parser.getNNArchiveVersionedConfig(); }), "NNArchiveVersionedConfig is not set. Use setNNArchive(...) first.");
    // The unknown parser "Other" with null metadata is passed over while detection heads remain.
    // Of the two YOLO heads the later one is applied, which gives 2 classes instead of 1.
    parser.setConfig(configWithHeads(R"([{"parser": "YOLO", "metadata": {"n_classes": 1}}, {"parser": "Other", "metadata": null},
                                         {"parser": "YOLO", "metadata": {"n_classes": 2}}])"));
    EXPECT_EQ(parser.getNumClasses(), 2) << "the last YOLO head";
    // Setting one head directly replaces what the config chose, so the class count goes from 2 to
    // 1.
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
        // The parser is reused across the cases, so each error has to come from the heads just
        // passed. A refused config still leaves one that can be read back.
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
        // A fresh parser for each case keeps options of an earlier head from hiding or causing an
        // error.
        node::DetectionParser parser;
        EXPECT_EQ(errorOf([&] { parser.setConfig(head(c.head)); }), c.error) << c.why;
    }

    node::DetectionParser parser;
    // One head that sets most options at once. Outputs count as YOLO outputs by their "_yolo"
    // ending: two of the three do, so the two strides match, while seg_masks is left out of that
    // count.
    parser.setConfig(head(R"({"parser": "YOLO", "outputs": ["x_yolo", "y_yolo", "seg_masks"], "metadata": {"subtype": "yolo26", "classes": ["a", "b", "c"],
        "n_classes": 3, "conf_threshold": 0.25, "iou_threshold": 0.45, "strides": [8, 16], "n_keypoints": 17,
        "keypoint_label_names": ["nose", 3, "eye"], "skeleton_edges": [[0, 1], [1, 2, 3], [2.9, true]], "anchors": [[[10, 13], [16, 30]], []]}})"));
    // A reference, not a copy: the checks after the second setConfig read the new values through
    // it.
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
    // An edge needs exactly two entries, so [1, 2, 3] is dropped. Values are converted to
    // integers: 2.9 is cut to 2 and true becomes 1, which turns [2.9, true] into {2, 1}.
    EXPECT_EQ(options.keypointEdges, (std::vector<std::array<std::uint32_t, 2>>{{0, 1}, {2, 1}}));
    // The empty second anchor list is kept as an entry, so the count stays 2.
    EXPECT_EQ(options.anchorsV2.size(), 2u);
    EXPECT_EQ(options.coordinates, 4);

    // A second head starts from the reset, except the IoU threshold.
    parser.setConfig(head(R"({"parser": "MOBILENET", "metadata": {"n_classes": 80, "subtype": "yolov8", "strides": [1]}})"));
    EXPECT_EQ(options.nnFamily, DetectionNetworkType::MOBILENET);
    // No names are given this time, so the count comes from n_classes alone and the three names of
    // the first head are gone.
    EXPECT_EQ(options.classes, 80);
    EXPECT_FALSE(options.classNames);
    EXPECT_EQ(options.subtype, "") << "SSD heads ignore the YOLO keys";
    EXPECT_FLOAT_EQ(parser.getConfidenceThreshold(), 0.0f);
    EXPECT_FLOAT_EQ(parser.getIouThreshold(), 0.45f);
    EXPECT_TRUE(options.keypointLabelNames.empty());
}

// An archive packed by GNU tar holding `model` under `modelName` and one YOLO head of `classes` classes.
std::filesystem::path packArchive(const test::TempDir& dir, const std::string& modelName, const std::vector<std::uint8_t>& model, int classes,
                                  const std::string& archiveName) {
    // The source folder takes the archive's name, so several archives packed into one temporary
    // folder do not overwrite each other's config.json.
    const auto src = dir.path() / (archiveName + ".src");
    test::writeText(src / "config.json", R"({"config_version": "1.0", "model": {"metadata": {"name": "det", "path": ")" + modelName
                                             + R"("}, "inputs": [], "outputs": [], "heads": [{"parser": "YOLO", "metadata": {"n_classes": )"
                                             + std::to_string(classes) + "}}]}}");
    test::writeFile(src / modelName, model);
    const auto path = dir.path() / archiveName;
    // The length test comes first because size() - 7 is unsigned and would wrap for a short name
    // such as "0.tar". For "det.tar.xz" the last seven characters are ".tar.xz", which selects xz;
    // other endings give a plain tar.
    test::pack(archiveName.size() > 7 && archiveName.substr(archiveName.size() - 7) == ".tar.xz" ? test::Packer::GnuTarXz : test::Packer::GnuTar, src,
               {"config.json", modelName}, path);
    return path;
}

TEST(DetectionParserArchive, ArchivesByModelKind) {
    const test::TempDir dir;
    test::SyntheticBlob synthetic;
    synthetic.inputs = {{"image", {1, 3, 24, 40}, TensorInfo::DataType::U8F}};
    synthetic.outputs = {{"out", {1, 84, 8}}};
    const auto blob = synthetic.build();
    // The reference values come from reading the blob directly, without an archive. The next check
    // must be fatal because at("image") is called on this map further down.
    const OpenVINO::Blob expected(blob);
    ASSERT_EQ(expected.networkInputs.count("image"), 1u);

    struct Case {
        const char* modelName;
        std::vector<std::uint8_t> model;
        bool copiesInputs;
    };
    // (An archive whose model is itself an archive is refused when it is opened.)
    const Case cases[] = {
        {"m.blob", blob, true},
        {"m.superblob", test::superBlob(blob), true},
        {"m.dlc", {1, 2, 3}, false},
        {"m.onnx", {1, 2, 3}, false},
    };
    // Numbers the archives 0.tar, 1.tar and so on, which also gives each case its own source
    // folder.
    int n = 0;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.modelName);
        const NNArchive archive(packArchive(dir, c.modelName, c.model, 7, std::to_string(n++) + ".tar"), NNArchiveOptions{});
        node::DetectionParser parser;
        ASSERT_EQ(errorOf([&] { parser.setNNArchive(archive); }), test::NoError);
        EXPECT_EQ(parser.getNumClasses(), 7);
        EXPECT_NO_THROW(parser.getNNArchiveVersionedConfig());
        // Blob and super-blob archives carry a compiled model whose input descriptions are copied
        // into the properties. For the DLC and ONNX entries the three arbitrary bytes are accepted
        // as they are, and no inputs appear.
        if(c.copiesInputs) {
            ASSERT_EQ(parser.properties.networkInputs.size(), expected.networkInputs.size());
            const auto& got = parser.properties.networkInputs.at("image");
            const auto& want = expected.networkInputs.at("image");
            EXPECT_EQ(got.dims, want.dims);
            EXPECT_EQ(got.dataType, want.dataType);
        } else {
            EXPECT_TRUE(parser.properties.networkInputs.empty());
        }
    }

    // The kind-specific set-ups refuse other kinds.
    const NNArchive dlc(packArchive(dir, "m.dlc", {1}, 3, "dlc.tar"), NNArchiveOptions{});
    node::DetectionParser parser;
    // The setters for one kind check the archive type first, so a DLC gives a plain message
    // instead of an attempt to read it as a blob.
    EXPECT_EQ(errorOf([&] { parser.setNNArchiveBlob(dlc); }), "NNArchive type is not BLOB");
    EXPECT_EQ(errorOf([&] { parser.setNNArchiveSuperblob(dlc, 8); }), "NNArchive type is not SUPERBLOB");
}

TEST(DetectionParserArchive, ModelPathsAndBuild) {
    const test::TempDir dir;
    node::DetectionParser parser;
    parser.setNumClasses(5);
    test::writeFile(dir.path() / "plain.blob", {1, 2, 3});
    // The three bytes form no archive, so the class count set by hand survives and no config
    // becomes available.
    parser.setModelPath(dir.path() / "plain.blob");
    EXPECT_EQ(parser.getNumClasses(), 5) << "a bare model file changes nothing";
    EXPECT_THROW(parser.getNNArchiveVersionedConfig(), std::runtime_error);
    // The same call with an archive applies its head: the 5 set by hand gives way to 9.
    parser.setModelPath(packArchive(dir, "m.dlc", {1}, 9, "det.tar.xz"));
    EXPECT_EQ(parser.getNumClasses(), 9);

    Pipeline pipeline(false);
    auto network = pipeline.create<node::NeuralNetwork>();
    auto fromHead = pipeline.create<node::DetectionParser>();
    // build returns the node's own shared pointer, which is what lets callers chain it after
    // create.
    EXPECT_EQ(fromHead->build(network->out, head(R"({"parser": "SSD", "metadata": {"n_classes": 4}})")).get(), fromHead.get());
    EXPECT_EQ(fromHead->getNNFamily(), DetectionNetworkType::MOBILENET);
    EXPECT_EQ(fromHead->getNumClasses(), 4);

    auto fromArchive = pipeline.create<node::DetectionParser>();
    const NNArchive archive(packArchive(dir, "m.dlc", {1}, 11, "build.tar"), NNArchiveOptions{});
    EXPECT_EQ(fromArchive->build(network->out, archive).get(), fromArchive.get());
    EXPECT_EQ(fromArchive->getNumClasses(), 11);
    EXPECT_NO_THROW(fromArchive->getNNArchiveVersionedConfig());
    const auto connections = network->out.getConnections();
    // Both parsers were linked to the same network output, one by each build form, so two
    // connections are expected here.
    ASSERT_EQ(connections.size(), 2u);
    for(const auto& connection : connections) EXPECT_EQ(connection.inputName, "in");

    // A node no shared pointer owns cannot hand one out.
    EXPECT_THROW(parser.build(network->out, archive), std::bad_weak_ptr);
}

}  // namespace
}  // namespace zel
