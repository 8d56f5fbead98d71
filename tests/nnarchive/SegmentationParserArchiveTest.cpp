// The segmentation parser configured from archive heads, archive configurations, archives packed by
// GNU tar and models from the stand-in zoo.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "nnarchive/ArchiveFixtures.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace zel {
namespace {

using test::errorOf;

// Parse and conversion errors leave as exceptions, so the tests call this inside the errorOf
// lambdas when a refusal is expected.
nn_archive::v1::Head head(const std::string& json) {
    return nlohmann::json::parse(json).get<nn_archive::v1::Head>();
}

// The text stops right after the heads key. Whoever uses it must append the value and then two
// closing braces, one for the model and one for the whole object.
const std::string ConfigPrefix = R"({"config_version": "1.0", "model": {"metadata": {"name": "seg", "path": "seg.dlc"},
    "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 64, 64], "preprocessing": {}}],
    "outputs": [{"name": "mask", "dtype": "float32"}], "heads": )";

// The heads are passed as JSON text so that null and an empty list can be given as well as real
// heads.
NNArchiveVersionedConfig configWithHeads(const std::string& heads) {
    const std::string text = ConfigPrefix + heads + "}}";
    return NNArchiveVersionedConfig(std::vector<std::uint8_t>(text.begin(), text.end()), NNArchiveEntry::Compression::RAW_FS);
}

TEST(SegmentationParserArchive, HeadSetUp) {
    struct Case {
        const char* why;
        std::string head;
        std::string error;
    };
    const Case refused[] = {
        {"another parser", R"({"parser": "YOLO", "metadata": {}})", "The provided head is not a SegmentationParser head."},
        {"parser name differing in case", R"({"parser": "segmentationparser", "metadata": {}})", "The provided head is not a SegmentationParser head."},
        {"two outputs", R"({"parser": "SegmentationParser", "outputs": ["a", "b"], "metadata": {}})", "SegmentationParser supports only a single output."},
    };
    for(const auto& c : refused) {
        // Each case gets a new parser, because a parser keeps settings from one head to the next,
        // as the end of this test shows.
        node::SegmentationParser parser;
        EXPECT_EQ(errorOf([&] { parser.setConfig(head(c.head)); }), c.error) << c.why;
    }
    node::SegmentationParser typed;
    // Only part of the message is compared, since the JSON library puts its exception number in
    // front.
    EXPECT_NE(errorOf([&] { typed.setConfig(head(R"({"parser": "SegmentationParser", "metadata": {"classes_in_one_layer": "yes"}})")); })
                  .find("type must be boolean, but is string"),
              std::string::npos);

    node::SegmentationParser parser;
    // This call and setConfig() below are both given a head and work on the same parser, so the
    // second one starts from the values set here.
    parser.setNNArchiveHead(head(R"({"parser": "SegmentationParser", "outputs": ["mask"],
        "metadata": {"classes": ["sky", "road"], "background_class": true, "conf_threshold": 0.3, "classes_in_one_layer": true}})"));
    EXPECT_EQ(parser.getProperties().networkOutputName, "mask");
    EXPECT_EQ(parser.getLabels(), (std::vector<std::string>{"sky", "road"}));
    EXPECT_TRUE(parser.getBackgroundClass());
    EXPECT_TRUE(parser.getProperties().classesInOneLayer);
    // The JSON number is a double and the threshold a float, so the two are compared with a float
    // tolerance.
    EXPECT_FLOAT_EQ(parser.initialConfig->getConfidenceThreshold(), 0.3f);

    // What a later head leaves out keeps its value; no output list clears the name.
    parser.setConfig(head(R"({"parser": "SegmentationParser", "metadata": {"classes": ["water"]}})"));
    EXPECT_EQ(parser.getProperties().networkOutputName, "");
    // The new class list replaces the old one and is not added to it: water alone, without sky and
    // road.
    EXPECT_EQ(parser.getLabels(), (std::vector<std::string>{"water"}));
    EXPECT_TRUE(parser.getBackgroundClass());
    EXPECT_TRUE(parser.getProperties().classesInOneLayer);
    EXPECT_FLOAT_EQ(parser.initialConfig->getConfidenceThreshold(), 0.3f);
}

TEST(SegmentationParserArchive, HeadChoiceInAConfiguration) {
    struct Case {
        std::string heads;
        std::string error;
    };
    // A null list and an empty one give different messages. With several matching heads the parser
    // does not pick the first but asks for a specific one. The YOLO head between the two is not
    // counted, hence 2 and not 3.
    const Case cases[] = {
        {"null", "Heads array is not defined in the NN Archive config file."},
        {"[]", "NNArchive does not contain a segmentation head."},
        {R"([{"parser": "YOLO", "metadata": {}}])", "NNArchive does not contain a segmentation head."},
        {R"([{"parser": "SegmentationParser", "metadata": {}}, {"parser": "YOLO", "metadata": {}}, {"parser": "SegmentationParser", "metadata": {}}])",
         "NNArchive contains 2 segmentation heads. Please build with a specific head."},
    };
    for(const auto& c : cases) {
        node::SegmentationParser parser;
        EXPECT_EQ(errorOf([&] { parser.setConfig(configWithHeads(c.heads)); }), c.error) << c.heads;
    }
    node::SegmentationParser parser;
    // The single matching head is found by its parser name, although it comes second in the list.
    parser.setConfig(configWithHeads(R"([{"parser": "YOLO", "metadata": {}}, {"parser": "SegmentationParser", "outputs": ["mask"], "metadata": {"classes": ["a"]}}])"));
    EXPECT_EQ(parser.getProperties().networkOutputName, "mask");
    EXPECT_EQ(parser.getLabels(), std::vector<std::string>{"a"});
}

// Packs one archive with a single segmentation head for each test, so that building from an opened
// archive, from a head and from the zoo can all be checked against the same expected values.
class SegmentationParserBuild : public ::testing::Test {
   protected:
    void SetUp() override {
        // The last argument 0 keeps a value that is already set in the environment, so a caller
        // can override both settings.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", test::scaledMs(10000).c_str(), 0);
        // ConfigPrefix is completed by hand here, so the raw string ends with the two braces that
        // configWithHeads() would otherwise add.
        test::writeText(dir.path() / "src" / "config.json",
                        ConfigPrefix + R"([{"parser": "SegmentationParser", "outputs": ["mask"], "metadata": {"classes": ["bg", "person"], "conf_threshold": 0.6}}]}})");
        test::writeText(dir.path() / "src" / "seg.dlc", "model bytes");
        archive = dir.path() / "seg.tar";
        test::pack(test::Packer::GnuTar, dir.path() / "src", {"config.json", "seg.dlc"}, archive);
    }

    // The parser took the archive's head and its input is fed by `source`.
    static void expectBuilt(node::SegmentationParser& parser, const std::shared_ptr<node::SegmentationParser>& built, node::NeuralNetwork& source) {
        // build() returns the parser it was called on, so creating and building can be chained.
        EXPECT_EQ(built.get(), &parser);
        EXPECT_EQ(parser.getLabels(), (std::vector<std::string>{"bg", "person"}));
        EXPECT_EQ(parser.getProperties().networkOutputName, "mask");
        EXPECT_FLOAT_EQ(parser.initialConfig->getConfidenceThreshold(), 0.6f);
        // Exactly one connection is expected, so the network passed in must not feed another
        // parser already.
        EXPECT_EQ(source.out.getConnections().size(), 1u);
    }

    test::TempDir dir;
    std::filesystem::path archive;
};

TEST_F(SegmentationParserBuild, FromAHeadAndFromAnArchive) {
    Pipeline pipeline(false);
    auto network = pipeline.create<node::NeuralNetwork>();
    auto parser = pipeline.create<node::SegmentationParser>();
    const NNArchive opened(archive, NNArchiveOptions{});
    expectBuilt(*parser, parser->build(network->out, node::SegmentationParser::Model(opened)), *network);

    // A second network is needed as well as a second parser, because another link on the first one
    // would break the connection count.
    auto second = pipeline.create<node::SegmentationParser>();
    auto otherNetwork = pipeline.create<node::NeuralNetwork>();
    const auto& heads = *opened.getVersionedConfig().getConfig<nn_archive::v1::Config>().model.heads;
    // The head is handed over directly, so no search through the archive's list takes place.
    expectBuilt(*second, second->build(otherNetwork->out, heads.front()), *otherNetwork);
}

TEST_F(SegmentationParserBuild, FromTheZoo) {
    // This pipeline has no device, which the first build below relies on for its error.
    Pipeline pipeline(false);
    auto network = pipeline.create<node::NeuralNetwork>();
    auto parser = pipeline.create<node::SegmentationParser>();
    EXPECT_EQ(errorOf([&] { parser->build(network->out, node::SegmentationParser::Model(std::string("team/seg"))); }), "Device is not set.")
        << "a description without a platform needs the device";
    // The failed build must not leave a link behind. It would upset the connection count later,
    // when the same parser and network are built again.
    EXPECT_TRUE(network->out.getConnections().empty());

    const test::TestCertificate certificate(dir.path() / "tls");
    test::HubStandIn hub(certificate);
    hub.serveFile("seg.tar", test::readText(archive));
    hub.serveFile("seg.blob", "not an archive");
    modelzoo::setHealthEndpoint(hub.healthEndpoint());
    modelzoo::setDownloadEndpoint(hub.downloadEndpoint());
    http::setCaBundle(certificate.certificate.string());
    // The cache lies in the test's own folder, so an earlier download cannot answer the request
    // and nothing is left in the user's cache. The last argument 1 replaces a value that is
    // already set.
    setenv("ZELVIO_ZOO_CACHE_PATH", (dir.path() / "cache").c_str(), 1);

    // The reply carries a hash and a list with one link. The inner braces make that link a JSON
    // array with one string.
    hub.setDownloadLinks({200, nlohmann::json{{"hash", "s1"}, {"download_links", {hub.fileUrl("seg.tar")}}}.dump()});
    NNModelDescription description;
    description.model = "team/seg";
    // With the platform given, the description is complete and the build no longer needs a device.
    description.platform = "QEL4";
    expectBuilt(*parser, parser->build(network->out, node::SegmentationParser::Model(description)), *network);

    hub.setDownloadLinks({200, nlohmann::json{{"hash", "s2"}, {"download_links", {hub.fileUrl("seg.blob")}}}.dump()});
    // The model name and the hash both differ from the first download, which keeps the two apart
    // in the cache.
    description.model = "team/blob";
    // decodeModel() is called directly, so this check needs no network node and leaves the link
    // made above alone.
    EXPECT_EQ(errorOf([&] { parser->decodeModel(description); }), "Model from zoo must be an NNArchive to use the build function");
}

}  // namespace
}  // namespace zel
