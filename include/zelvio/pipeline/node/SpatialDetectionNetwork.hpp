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

/// A detection network whose detections also carry where the object is in space: the network finds boxes in
/// the camera's frames, and the depth inside each box (from stereo, neural depth or ToF, aligned to those
/// frames) gives its X, Y, Z in millimetres. build(camera, depth, model) wires all of it. Runs on the device.
class SpatialDetectionNetwork : public DeviceNodeGroup {
   public:
    /// Where the depth comes from.
    using DepthSource = std::variant<std::shared_ptr<Depth>, std::shared_ptr<StereoDepth>, std::shared_ptr<NeuralDepth>, std::shared_ptr<ToF>>;

    /// Default settings; on a QEL4 device the "depthAlign" child is made at once.
    explicit SpatialDetectionNetwork(const std::shared_ptr<Device>& device);
    /// Carries stored settings only: no children. Setters of the group's own settings still work;
    /// everything that needs a child throws std::runtime_error naming it.
    explicit SpatialDetectionNetwork(std::unique_ptr<SpatialDetectionNetworkProperties> props);
    /// Carries stored settings; with `fromProperties` false it also makes the children.
    SpatialDetectionNetwork(std::unique_ptr<SpatialDetectionNetworkProperties> props, bool fromProperties);
    /// A group on `device` with the given settings; with `fromProperties` false it also makes the children.
    SpatialDetectionNetwork(const std::shared_ptr<Device>& device, std::unique_ptr<SpatialDetectionNetworkProperties> props, bool fromProperties);
    ~SpatialDetectionNetwork() override;

    /// The group's own settings (box scaling, depth window, algorithm), as the device receives them.
    SpatialDetectionNetworkProperties& properties;
    /// The network that runs the model.
    Subnode<NeuralNetwork> neuralNetwork{*this, "neuralNetwork"};
    /// The parser that turns the network's tensors into detections.
    Subnode<DetectionParser> detectionParser{*this, "detectionParser"};
    /// Measures the depth inside each detection's box.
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

    /// Drops detections less sure than `threshold` (0 to 1; 0.5 by default).
    void setConfidenceThreshold(float threshold);
    /// The confidence below which detections are dropped.
    float getConfidenceThreshold() const;
    /// The class names from the model's archive, by label; empty when the model has none.
    std::optional<std::vector<std::string>> getClasses() const;

    // The spatial settings: the calculator's starting configuration and the group's properties.
    /// Shrinks (below 1) or grows each detection's box before its depth is measured, so the edges' background
    /// counts less. Throws std::invalid_argument for a factor of 0 or less, before anything changes.
    void setBoundingBoxScaleFactor(float factor);
    /// How the depth values inside a box become one distance (average, minimum, maximum, mode or median).
    void setSpatialCalculationAlgorithm(SpatialLocationCalculatorAlgorithm algorithm);
    /// Measures every `stepSize`-th depth pixel in each direction (fewer pixels, faster). Throws
    /// std::invalid_argument unless -1 (AUTO) or positive; the properties keep the value.
    void setSpatialCalculationStepSize(int stepSize);
    /// Depth values below this many millimetres are left out of the measurement. Each bound keeps the other:
    /// the configuration's window becomes (lower, its upper bound) or (its lower bound, upper). Throws
    /// std::invalid_argument unless lower < upper; the properties keep the value.
    void setDepthLowerThreshold(std::uint32_t lowerThreshold);
    /// Depth values above this many millimetres are left out of the measurement (see
    /// setDepthLowerThreshold()).
    void setDepthUpperThreshold(std::uint32_t upperThreshold);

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

    // Model sources: the network takes the model, then the parser reads it.
    /// Loads a compiled blob into the network; the parser reads its output layout.
    void setBlob(const OpenVINO::Blob& blob);
    /// Reads a compiled blob from `path` into the network.
    void setBlob(const std::filesystem::path& path);
    /// Reads a compiled blob from `path` (the same as setBlob(path)).
    void setBlobPath(const std::filesystem::path& path);
    /// Loads the model file by its ending (.blob, NN archive, other formats) into the network, then the
    /// parser.
    void setModelPath(const std::filesystem::path& path);
    /// Resolves the description through the model zoo (the device's platform when it names none).
    void setFromModelZoo(NNModelDescription description, bool useCached = true);
    /// Loads the archive's model into the network and its detection head into the parser.
    void setNNArchive(const NNArchive& archive);
    /// Loads the blob for `numShaves` cores of a super-blob archive, and its head into the parser.
    void setNNArchive(const NNArchive& archive, int numShaves);
    // The loaders setNNArchive picks by the archive's model type; the parser is set first.
    /// Loads the archive's model, which must be a blob.
    void setNNArchiveBlob(const NNArchive& archive);
    /// Loads the super-blob archive's blob for `numShaves` cores.
    void setNNArchiveSuperblob(const NNArchive& archive, int numShaves);
    /// Loads the archive's model, which must be of a format other than a blob.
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
