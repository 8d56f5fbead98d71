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

class DetectionNetwork : public DeviceNodeGroup {
   public:
    explicit DetectionNetwork(const std::shared_ptr<Device>& device);
    ~DetectionNetwork() override;

    Subnode<NeuralNetwork> neuralNetwork{*this, "neuralNetwork"};
    Subnode<DetectionParser> detectionParser{*this, "detectionParser"};
    /// The detections.
    Output& out;
    /// The raw network result.
    Output& outNetwork;
    /// The frames to run the network on.
    Input& input;
    /// The frames the network ran on.
    Output& passthrough;

    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    std::optional<std::vector<std::string>> getClasses() const;
    void setNumPoolFrames(int numFrames);
    void setNumInferenceThreads(int numThreads);
    void setNumNCEPerInferenceThread(int numNCEPerThread);
    void setNumShavesPerInferenceThread(int numShavesPerThread);
    void setBackend(const std::string& backend);
    void setBackendProperties(const std::map<std::string, std::string>& properties);
    int getNumInferenceThreads() const;

    /// The network gets the blob, then the parser reads its tensors.
    void setBlob(const OpenVINO::Blob& blob);
    void setBlob(const std::filesystem::path& path);
    void setBlobPath(const std::filesystem::path& path);
    /// The network loads the file by its ending, then the parser reads it (an NN archive configures it).
    void setModelPath(const std::filesystem::path& path);

    // From packaged models: the network takes the model, the parser the archive's detection head.
    void setNNArchive(const NNArchive& archive);
    void setNNArchive(const NNArchive& archive, int numShaves);
    void setNNArchiveBlob(const NNArchive& archive);
    void setNNArchiveSuperblob(const NNArchive& archive, int numShaves);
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
    std::shared_ptr<DetectionNetwork> build(const std::shared_ptr<Camera>& camera, const NeuralNetwork::Model& model, const ImgFrameCapability& capability);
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
