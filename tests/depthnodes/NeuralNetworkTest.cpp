// The neural-network node without a device: defaults, settings, ports and the model writers (blob,
// super blob, other formats, model files by their ending), with blobs from the synthetic writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "sensornodes/NodeTestSupport.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

using zel::NeuralNetworkProperties;
using zel::node::NeuralNetwork;

namespace {

// Both tests that call this keep the returned bytes in a local and compare the stored asset with
// that same copy, so what counts is that the bytes reach the asset unchanged, not what the network
// describes.
std::vector<std::uint8_t> detectorBlob() {
    zel::test::SyntheticBlob blob;
    blob.inputs = {{"image", {1, 3, 300, 300}, zel::TensorInfo::DataType::U8F}};
    blob.outputs = {{"detection_out", {1, 1, 10, 7}}};
    blob.body = {1, 2, 3, 4};
    return blob.build();
}

// A directory that lives as long as the object. Its name ends in the process id, so test processes
// running at once stay apart; two objects alive in one process would share the directory, and the
// first destroyed would take the other's files with it.
class TempDir {
   public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("nn-test-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::filesystem::remove_all(path_);
    }
    // The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed
    // and the file closed before the path reaches the caller. Writing the same name again replaces
    // the content.
    std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

   private:
    std::filesystem::path path_;
};

// A key with no asset gives an empty vector, so a comparison with expected bytes fails as an
// ordinary mismatch instead of dereferencing null.
std::vector<std::uint8_t> assetBytes(NeuralNetwork& node, const std::string& key) {
    auto asset = node.getAssetManager().get(key);
    if(!asset) return {};
    return asset->getData();
}

}  // namespace

TEST(NeuralNetwork, DefaultsAndPorts) {
    auto node = std::make_shared<NeuralNetwork>();
    EXPECT_STREQ(node->getName(), "NeuralNetwork");
    EXPECT_TRUE(node->isBuiltInNode());
    const auto& p = node->properties;
    EXPECT_EQ(p.numFrames, 8u);
    EXPECT_EQ(p.numThreads, 0u);
    EXPECT_EQ(p.numNCEPerThread, 0u);
    EXPECT_EQ(p.numShavesPerThread, 0u);
    EXPECT_TRUE(p.backend.empty());
    EXPECT_TRUE(p.backendProperties.empty());
    EXPECT_FALSE(p.deviceModel);
    EXPECT_FALSE(p.blobSize);
    EXPECT_TRUE(p.blobUri.empty());
    EXPECT_TRUE(p.modelUri.empty());
    EXPECT_EQ(p.modelSource, NeuralNetworkProperties::ModelSource::BLOB);
    using zel::DatatypeEnum;
    zel::test::expectInput(node->input, {"in", true, 3, true, {{DatatypeEnum::Buffer, true}}});
    zel::test::expectOutput(node->out, "out", {{DatatypeEnum::NNData, false}});
    zel::test::expectOutput(node->passthrough, "passthrough", {{DatatypeEnum::Buffer, true}});
    // An image frame is a Buffer descendant: a camera output can feed "in".
    zel::Node::Output frames(*node, {"frames", "", {{DatatypeEnum::ImgFrame, false}}}, false);
    EXPECT_TRUE(frames.canConnect(node->input));
    // Indexing by a name creates the input on first use; it starts out non-blocking with room for
    // one message.
    auto& named = node->inputs["left"];
    EXPECT_FALSE(named.getBlocking());
    EXPECT_EQ(named.getMaxSize(), 1u);
}

TEST(NeuralNetwork, Settings) {
    NeuralNetwork node;
    node.setNumPoolFrames(-1);
    EXPECT_EQ(node.properties.numFrames, 4294967295u) << "a negative count keeps its bit pattern";
    node.setNumInferenceThreads(2);
    EXPECT_EQ(node.getNumInferenceThreads(), 2);
    node.setNumNCEPerInferenceThread(1);
    node.setNumShavesPerInferenceThread(6);
    EXPECT_EQ(node.properties.numNCEPerThread, 1u);
    EXPECT_EQ(node.properties.numShavesPerThread, 6u);
    node.setBackend("snpe");
    node.setBackendProperties({{"runtime", "dsp"}, {"performance", "burst"}});
    EXPECT_EQ(node.properties.backendProperties.size(), 2u);
    // The setter replaces the whole map and does not merge: two entries before this call, none
    // after it.
    node.setBackendProperties({});
    EXPECT_TRUE(node.properties.backendProperties.empty()) << "an empty map clears the earlier one";
    // Checked last on purpose: emptying the properties must leave the backend's name alone.
    EXPECT_EQ(node.properties.backend, "snpe");
}

TEST(NeuralNetwork, BlobAndOtherFormatAssets) {
    NeuralNetwork node;
    const auto blob = detectorBlob();
    node.setBlob(zel::OpenVINO::Blob(blob));
    EXPECT_EQ(node.properties.blobUri, "asset:__blob");
    ASSERT_TRUE(node.properties.blobSize);
    // The size is that of the whole serialized blob, headers included, not of the four-byte body.
    EXPECT_EQ(*node.properties.blobSize, blob.size());
    EXPECT_EQ(node.properties.modelSource, NeuralNetworkProperties::ModelSource::BLOB);
    EXPECT_EQ(assetBytes(node, "__blob"), blob);
    EXPECT_EQ(node.getAssetManager().get("__blob")->alignment, 64u);

    // Called after setBlob so that the checks can show the source staying BLOB while deviceModel
    // is filled in beside it.
    node.setModelFromDeviceZoo(zel::DeviceModelZoo::NEURAL_DEPTH_SMALL);
    EXPECT_EQ(node.properties.blobUri, "asset:__blob") << "the zoo choice leaves the blob";
    EXPECT_EQ(node.properties.modelSource, NeuralNetworkProperties::ModelSource::BLOB);
    ASSERT_TRUE(node.properties.deviceModel);

    // From here both URIs are set, and modelSource is what tells which model was chosen last.
    node.setOtherModelFormat(std::vector<std::uint8_t>{9, 8, 7});
    EXPECT_EQ(node.properties.modelUri, "asset:__model");
    EXPECT_EQ(node.properties.modelSource, NeuralNetworkProperties::ModelSource::OTHER_MODEL_FORMAT);
    EXPECT_EQ(node.properties.blobUri, "asset:__blob") << "the blob fields stay";
    EXPECT_TRUE(node.properties.blobSize);
    EXPECT_EQ(assetBytes(node, "__model"), (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(assetBytes(node, "__blob"), blob) << "both assets are held";
}

TEST(NeuralNetwork, ModelFilesByEnding) {
    const TempDir dir;
    const auto blob = detectorBlob();
    // Unlike detectorBlob in outputs and body, so the super blob's row cannot pass on the plain
    // blob's bytes.
    zel::test::SyntheticBlob other;
    other.outputs = {{"out", {1, 4}}};
    other.body = {42};
    const auto otherBlob = other.build();
    // `bytes` go into the file, `stored` is what the asset under `key` must hold; the two differ
    // only for the super blob, which is unpacked on the way.
    struct Case {
        const char* file;
        std::vector<std::uint8_t> bytes;
        const char* key;
        std::vector<std::uint8_t> stored;
    };
    const Case cases[] = {
        {"net.blob", blob, "__blob", blob},
        // A super blob without patches gives its base blob for the eight-core choice.
        {"net.superblob", zel::test::superBlob(otherBlob), "__blob", otherBlob},
        {"net.onnx", {1, 2, 3}, "__model", {1, 2, 3}},
        {"net.dlc", {4, 5}, "__model", {4, 5}},
        // The ending's letter case counts: this is not a blob file.
        {"net.BLOB", {6}, "__model", {6}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A new node for each row, since several rows share a key and an asset left by an earlier
        // one could hide a missing write.
        NeuralNetwork node;
        node.setModelPath(dir.write(c.file, c.bytes));
        EXPECT_EQ(assetBytes(node, c.key), c.stored);
    }
    NeuralNetwork node;
    try {
        node.setModelPath(dir.write("net.tar.gz", {1}));
        // Records the failure without leaving the test, so the URI checks below still run.
        ADD_FAILURE() << "an archive was accepted";
    } catch(const std::runtime_error& e) {
        // The error must name the refused file; an exception not derived from std::runtime_error
        // would escape the handler and fail the test.
        EXPECT_NE(std::string(e.what()).find("net.tar.gz"), std::string::npos) << e.what();
    }
    // A refused file leaves neither URI set.
    EXPECT_TRUE(node.properties.blobUri.empty());
    EXPECT_TRUE(node.properties.modelUri.empty());
}

TEST(NeuralNetwork, TaggedBlobIsForTheNewerGeneration) {
    const zel::OpenVINO::Blob tagged(zel::test::taggedBlob({1, 2, 3, 4}));
    // The platform is read from the blob's own bytes when it is constructed, before any node is
    // involved.
    EXPECT_EQ(tagged.device, zel::Platform::QEL3);
    NeuralNetwork node;
    node.setBlob(tagged);  // without a device nothing is compared
    // Four bytes went in and 12 are counted: the size includes the eight that taggedBlob adds.
    EXPECT_EQ(*node.properties.blobSize, 12u);
}
