// A detection network as one node: a neural-network child runs the model and a detection-parser
// child turns its result into detections; the model given once reaches both.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/device/OpenVINO.hpp"
#include "zelvio/pipeline/DeviceNodeGroup.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace node {

/// A neural network with the parser of its detection head: frames in, ImgDetections (boxes in normalised
/// coordinates, labels, confidences) out. build(camera, model) links a camera's frames of the model's size to
/// it. Runs on the device.
class DetectionNetwork : public DeviceNodeGroup {
   public:
    /// A detection network on `device`.
    explicit DetectionNetwork(const std::shared_ptr<Device>& device);
    /// Ends the group with its subnodes.
    ~DetectionNetwork() override;

    /// The network that runs the model.
    Subnode<NeuralNetwork> neuralNetwork{*this, "neuralNetwork"};
    /// The parser that turns the network's tensors into detections.
    Subnode<DetectionParser> detectionParser{*this, "detectionParser"};
    /// The detections.
    Output& out;
    /// The raw network result.
    Output& outNetwork;
    /// The frames to run the network on.
    Input& input;
    /// The frames the network ran on.
    Output& passthrough;

    /// Drops detections less sure than `threshold` (0 to 1; 0.5 by default).
    void setConfidenceThreshold(float threshold);
    /// The confidence below which detections are dropped.
    float getConfidenceThreshold() const;
    /// The class names from the model's archive, by label; empty when the model has none.
    std::optional<std::vector<std::string>> getClasses() const;
    /// How many result messages the network keeps in its pool.
    void setNumPoolFrames(int numFrames);
    /// How many inferences run at once (0: the device decides).
    void setNumInferenceThreads(int numThreads);
    /// How many neural compute engines each inference thread uses.
    void setNumNCEPerInferenceThread(int numNCEPerThread);
    /// How many vector processors each inference thread uses.
    void setNumShavesPerInferenceThread(int numShavesPerThread);
    /// The runtime that runs the model on devices that have more than one.
    void setBackend(const std::string& backend);
    /// Settings handed to the runtime as they are.
    void setBackendProperties(const std::map<std::string, std::string>& properties);
    /// How many inferences run at once, as set.
    int getNumInferenceThreads() const;

    /// The network gets the blob, then the parser reads its tensors.
    void setBlob(const OpenVINO::Blob& blob);
    /// Reads a compiled blob from `path` into the network; the parser reads its output layout.
    void setBlob(const std::filesystem::path& path);
    /// Reads a compiled blob from `path` (the same as setBlob(path)).
    void setBlobPath(const std::filesystem::path& path);
    /// The network loads the file by its ending, then the parser reads it (an NN archive configures it).
    void setModelPath(const std::filesystem::path& path);

    // From packaged models: the network takes the model, the parser the archive's detection head.
    /// Loads the archive's model into the network and its detection head into the parser.
    void setNNArchive(const NNArchive& archive);
    /// Loads the blob for `numShaves` cores of a super-blob archive, and the head into the parser.
    void setNNArchive(const NNArchive& archive, int numShaves);
    /// Loads the archive's model, which must be a blob, and its head into the parser.
    void setNNArchiveBlob(const NNArchive& archive);
    /// Loads the super-blob archive's blob for `numShaves` cores, and its head into the parser.
    void setNNArchiveSuperblob(const NNArchive& archive, int numShaves);
    /// Loads the archive's model, which must be of a format other than a blob, and its head into the parser.
    void setNNArchiveOther(const NNArchive& archive);
    /// Resolves the description through the model zoo (the device's platform when it names none)
    /// and applies the file to the network, then the parser.
    void setFromModelZoo(NNModelDescription description, bool useCached = true);
    /// The same for a super-blob archive, whose blob for `numShaves` cores the network runs.
    void setFromModelZoo(NNModelDescription description, int numShaves, bool useCached = true);
    /// Fetches the described NN archive through the model zoo (filling in the caller's empty
    /// platform from the device) and returns it without applying it.
    NNArchive createNNArchive(NNModelDescription& description);

    // Each build returns the group.
    /// Applies the archive to both children and links `output` to `input`.
    std::shared_ptr<DetectionNetwork> build(Output& output, const NNArchive& archive);
    /// Builds the network on the camera (see NeuralNetwork::build), then sets the parser from the
    /// archive the network holds.
    std::shared_ptr<DetectionNetwork> build(const std::shared_ptr<Camera>& camera,
                                            const NeuralNetwork::Model& model,
                                            std::optional<float> fps = std::nullopt,
                                            std::optional<ImgResizeMode> resizeMode = std::nullopt);
    /// As the camera build above, with the caller's frame capability given the model's size and frame type.
    std::shared_ptr<DetectionNetwork> build(const std::shared_ptr<Camera>& camera, const NeuralNetwork::Model& model, const ImgFrameCapability& capability);
    /// Feeds the network from a replayed video set to the model's size and frame type (and `fps` when given).
    std::shared_ptr<DetectionNetwork> build(const std::shared_ptr<ReplayVideo>& replay, const NeuralNetwork::Model& model, std::optional<float> fps = std::nullopt);

    /// Frames of the model's input size (width and height of input 0 by its layout) on `input`; the
    /// parser must hold an archive configuration whose first input has a readable size.
    std::vector<std::pair<Input&, std::shared_ptr<Capability>>> getRequiredInputs() override;

    /// Sets the parser's threshold to 0.5 and links the network's result into it.
    void buildInternal() override;

   private:
    std::shared_ptr<DetectionNetwork> parserFromNetworkArchive();
};

}  // namespace node
}  // namespace zel
