// A detection network whose detections carry 3D positions: a neural-network child runs the model, a
// detection-parser child decodes it and a spatial-location-calculator child reads each box's depth
// from a depth frame aligned to the frames the network saw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelvio/device/OpenVINO.hpp"
#include "zelvio/pipeline/DeviceNodeGroup.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/properties/SpatialDetectionNetworkProperties.hpp"

namespace zel {
namespace node {

class Depth;
class StereoDepth;
class NeuralDepth;
class ToF;

class SpatialDetectionNetwork : public DeviceNodeGroup {
   public:
    /// Where the depth comes from.
    using DepthSource = std::variant<std::shared_ptr<Depth>, std::shared_ptr<StereoDepth>, std::shared_ptr<NeuralDepth>, std::shared_ptr<ToF>>;

    /// Default settings; on a QEL4 device the "depthAlign" child is made at once.
    explicit SpatialDetectionNetwork(const std::shared_ptr<Device>& device);
    /// Carries stored settings only: no children. Setters of the group's own settings still work;
    /// everything that needs a child throws std::runtime_error naming it.
    explicit SpatialDetectionNetwork(std::unique_ptr<SpatialDetectionNetworkProperties> props);
    SpatialDetectionNetwork(std::unique_ptr<SpatialDetectionNetworkProperties> props, bool fromProperties);
    SpatialDetectionNetwork(const std::shared_ptr<Device>& device, std::unique_ptr<SpatialDetectionNetworkProperties> props, bool fromProperties);
    ~SpatialDetectionNetwork() override;

    SpatialDetectionNetworkProperties& properties;
    Subnode<NeuralNetwork> neuralNetwork{*this, "neuralNetwork"};
    Subnode<DetectionParser> detectionParser{*this, "detectionParser"};
    Subnode<SpatialLocationCalculator> spatialLocationCalculator{*this, "spatialLocationCalculator"};
    /// Re-projects stereo or neural depth into the network's view on QEL4 devices; empty elsewhere.
    std::unique_ptr<Subnode<ImageAlign>> depthAlign;

   private:
    // What the references below name when the group has no children; never listed as ports.
    Input inputPlaceholder_{*this, {"in", "", true, 3, {{DatatypeEnum::Buffer, true}}, true}, false};
    Output outNetworkPlaceholder_{*this, {"out", "", {{DatatypeEnum::NNData, false}}}, false};
    Output passthroughPlaceholder_{*this, {"passthrough", "", {{DatatypeEnum::Buffer, true}}}, false};
    Input inputDepthPlaceholder_{*this, {"inputDepth", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, false}, false};
    Output outPlaceholder_{*this, {"outputDetections", "", {{DatatypeEnum::SpatialImgDetections, false}}}, false};
    Output passthroughDepthPlaceholder_{*this, {"passthroughDepth", "", {{DatatypeEnum::ImgFrame, false}}}, false};

   public:
    /// The frames to run the network on.
    Input& input;
    /// The raw network result.
    Output& outNetwork;
    /// The frames the network ran on.
    Output& passthrough;
    /// Depth frames, aligned to `passthrough`.
    Input& inputDepth;
    /// The detections with their 3D positions.
    Output& out;
    /// The depth frames that were used.
    Output& passthroughDepth;

    // Each build returns the group.
    /// Builds the network on the camera (its model's input format at `fps`, resized as `resizeMode`
    /// says, else as the archive's input says, else cropped), sets the parser from the archive and
    /// wires the depth source, aligned to the network's frames.
    std::shared_ptr<SpatialDetectionNetwork> build(const std::shared_ptr<Camera>& camera,
                                                   const DepthSource& depth,
                                                   const NeuralNetwork::Model& model,
                                                   std::optional<float> fps = std::nullopt,
                                                   std::optional<ImgResizeMode> resizeMode = std::nullopt);
    /// As above with the caller's capability; undistortion is on unless the capability turns it off.
    std::shared_ptr<SpatialDetectionNetwork> build(const std::shared_ptr<Camera>& camera,
                                                   const DepthSource& depth,
                                                   const NeuralNetwork::Model& model,
                                                   const ImgFrameCapability& capability);

    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    std::optional<std::vector<std::string>> getClasses() const;

    // The spatial settings: the calculator's starting configuration and the group's properties.
    /// Throws std::invalid_argument for a factor of 0 or less, before anything changes.
    void setBoundingBoxScaleFactor(float factor);
    void setSpatialCalculationAlgorithm(SpatialLocationCalculatorAlgorithm algorithm);
    /// Throws std::invalid_argument unless -1 (AUTO) or positive; the properties keep the value.
    void setSpatialCalculationStepSize(int stepSize);
    /// Each bound keeps the other: the configuration's window becomes (lower, its upper bound) or
    /// (its lower bound, upper). Throws std::invalid_argument unless lower < upper; the properties
    /// keep the value.
    void setDepthLowerThreshold(std::uint32_t lowerThreshold);
    void setDepthUpperThreshold(std::uint32_t upperThreshold);

    void setNumPoolFrames(int numFrames);
    void setNumInferenceThreads(int numThreads);
    void setNumNCEPerInferenceThread(int numNCEPerThread);
    void setNumShavesPerInferenceThread(int numShavesPerThread);
    void setBackend(const std::string& backend);
    void setBackendProperties(const std::map<std::string, std::string>& properties);
    int getNumInferenceThreads() const;

    // Model sources: the network takes the model, then the parser reads it.
    void setBlob(const OpenVINO::Blob& blob);
    void setBlob(const std::filesystem::path& path);
    void setBlobPath(const std::filesystem::path& path);
    void setModelPath(const std::filesystem::path& path);
    /// Resolves the description through the model zoo (the device's platform when it names none).
    void setFromModelZoo(NNModelDescription description, bool useCached = true);
    void setNNArchive(const NNArchive& archive);
    void setNNArchive(const NNArchive& archive, int numShaves);
    // The loaders setNNArchive picks by the archive's model type; the parser is set first.
    void setNNArchiveBlob(const NNArchive& archive);
    void setNNArchiveSuperblob(const NNArchive& archive, int numShaves);
    void setNNArchiveOther(const NNArchive& archive);

    /// Sets the parser's threshold to 0.5, the calculator's starting configuration from the
    /// properties, and links network, parser and calculator.
    void buildInternal() override;

   private:
    NNArchive decodeModel(const NeuralNetwork::Model& model);
    NNArchive createNNArchive(NNModelDescription& description);
    std::shared_ptr<SpatialDetectionNetwork> finishBuild(const DepthSource& depth, const std::shared_ptr<Camera>& camera);
    void alignDepth(const DepthSource& depth, const std::shared_ptr<Camera>& camera);
    void alignDepthImpl(const std::shared_ptr<Depth>& depth, const std::shared_ptr<Camera>& camera);
    void alignDepthImpl(const std::shared_ptr<StereoDepth>& depth, const std::shared_ptr<Camera>& camera);
    void alignDepthImpl(const std::shared_ptr<NeuralDepth>& depth, const std::shared_ptr<Camera>& camera);
    void alignDepthImpl(const std::shared_ptr<ToF>& depth, const std::shared_ptr<Camera>& camera);
    /// Depth linked through the "depthAlign" child (made when missing) into the network's view.
    void alignThroughImageAlign(Output& depth);
    void makeDepthAlign();
    /// The calculator's starting configuration, or null when the group has no children.
    SpatialLocationCalculatorConfig* calculatorConfig() const;
};

}  // namespace node
}  // namespace zel
