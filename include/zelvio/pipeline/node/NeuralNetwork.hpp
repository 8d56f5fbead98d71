// The device node that runs a neural network on the camera: its ports, its settings and the model it
// carries to the device as a node asset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/device/OpenVINO.hpp"
#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ImgFrameCapability.hpp"
#include "zelvio/properties/NeuralNetworkProperties.hpp"

namespace zel {
namespace node {

class Camera;
class ReplayVideo;

/// Runs a neural network model on frames or tensors and sends its output tensors as NNData. Give it a model
/// (an NN archive, a zoo description or name, a blob or a model file) and link a camera to it, or call
/// build(camera, model), which asks the camera for frames of the model's input size. Runs on the device.
class NeuralNetwork : public DeviceNodeCRTP<DeviceNode, NeuralNetwork, NeuralNetworkProperties, true> {
   public:
    /// The node's type name.
    static constexpr const char* NAME = "NeuralNetwork";
    /// A model as the build operations take it: a zoo description, an opened archive or a zoo model name.
    using Model = std::variant<NNModelDescription, NNArchive, std::string>;

    NeuralNetwork() = default;
    ~NeuralNetwork() override;

    /// The frames or tensors to run the network on.
    Input input{*this, {"in", "", true, 3, {{DatatypeEnum::Buffer, true}}, true}};
    /// The network's result.
    Output out{*this, {"out", "", {{DatatypeEnum::NNData, false}}}};
    /// The messages the network ran on.
    Output passthrough{*this, {"passthrough", "", {{DatatypeEnum::Buffer, true}}}};
    /// Further named inputs of networks with more than one input, made on first use.
    InputMap inputs{*this, "inputs", {"", "", false, 1, {{DatatypeEnum::Buffer, true}}, true}};
    /// A passthrough per named input.
    OutputMap passthroughs{*this, "passthroughs", {"", "", {{DatatypeEnum::Buffer, true}}}};

    // Settings; each writes one properties field. Values are not checked: the device reads them.
    /// How many result messages the node keeps in its pool.
    void setNumPoolFrames(int numFrames);
    /// How many inferences run at once (0: the device decides).
    void setNumInferenceThreads(int numThreads);
    /// How many neural compute engines each inference thread uses.
    void setNumNCEPerInferenceThread(int numNCEPerThread);
    /// How many vector processors each inference thread uses.
    void setNumShavesPerInferenceThread(int numShavesPerThread);
    /// The runtime that runs the model on devices that have more than one ("snpe", for instance).
    void setBackend(const std::string& backend);
    /// Settings handed to the runtime as they are (runtime, performance profile, ...).
    void setBackendProperties(const std::map<std::string, std::string>& properties);
    /// Runs one of the models the device holds; the blob or model asset, if any, stays.
    void setModelFromDeviceZoo(DeviceModelZoo model);
    /// How many inferences run at once, as set.
    int getNumInferenceThreads() const;

    // Model sources. Each ends in one asset: "__blob" for compiled blobs, "__model" for other formats.
    /// Checks the blob's target generation against the device (when the node has one), then stores it.
    void setBlob(OpenVINO::Blob blob);
    /// Reads a compiled blob from `path` and stores it as setBlob(blob) does.
    void setBlob(const std::filesystem::path& path);
    /// Reads a compiled blob from `path` (the same as setBlob(path)).
    void setBlobPath(const std::filesystem::path& path);
    /// Uses model bytes of a format other than a compiled blob (for runtimes that compile on the device).
    void setOtherModelFormat(std::vector<std::uint8_t> model);
    /// The file is read when the pipeline first needs its bytes.
    void setOtherModelFormat(const std::filesystem::path& path);
    /// By the file name's ending: .blob, .superblob (the 8-core blob), an NN archive (.tar, .tar.gz,
    /// .tar.xz, kept as by setNNArchive), .dlc or any other model file.
    void setModelPath(const std::filesystem::path& path);

    /// Keeps a copy of the archive (also when loading its model then fails) and loads the model by
    /// its kind: blob, super blob for 8 cores, or other bytes.
    void setNNArchive(const NNArchive& archive);
    /// The blob for `numShaves` cores of a super-blob archive; keeps no copy.
    void setNNArchive(const NNArchive& archive, int numShaves);
    /// Loads the archive's model, which must be a compiled blob.
    void setNNArchiveBlob(const NNArchive& archive);
    /// Loads the blob for `numShaves` cores from the archive's super blob.
    void setNNArchiveSuperblob(const NNArchive& archive, int numShaves);
    /// Loads the archive's model, which must be of a format other than a blob.
    void setNNArchiveOther(const NNArchive& archive);
    /// Resolves the description through the model zoo (default cache, no key, no progress output) and
    /// loads the file by setModelPath. An empty platform is the node's device's.
    void setFromModelZoo(NNModelDescription description, bool useCached = true);
    /// The same for a model that must be an NN archive; applies and returns it. Fills in the
    /// caller's description's platform when it is empty.
    NNArchive createNNArchive(NNModelDescription& description);
    /// The archive of the last setNNArchive(archive), if any.
    std::optional<std::reference_wrapper<const NNArchive>> getNNArchive() const;
    /// Turns any model form into an NN archive (descriptions and names through the model zoo) and
    /// applies it, so the node then holds it.
    void decodeModel(const Model& model);

    /// The frames the archive's single input takes on this node's device: its size by the input's
    /// layout and its frame type (the input's "zel_type", else BGR888p on QEL2/QEL3 and BGR888i on
    /// QEL4); every other field comes from `base` when given. Needs the node's device.
    ImgFrameCapability getFrameCapability(const NNArchive& archive, const std::optional<ImgFrameCapability>& base = std::nullopt);

    /// Applies the archive and links `output` to the input; nothing is derived or compared.
    std::shared_ptr<NeuralNetwork> build(Output& output, const NNArchive& archive);
    /// Asks the camera for frames of the model's input format (at `fps` when given; resized as
    /// `resizeMode` says, else as the archive's input says, else cropped) and links them to the input.
    std::shared_ptr<NeuralNetwork> build(const std::shared_ptr<Camera>& camera,
                                         const Model& model,
                                         std::optional<float> fps = std::nullopt,
                                         std::optional<ImgResizeMode> resizeMode = std::nullopt);
    /// As above, the caller's capability with the model's size and frame type.
    std::shared_ptr<NeuralNetwork> build(const std::shared_ptr<Camera>& camera, const Model& model, const ImgFrameCapability& capability);
    /// Sets the replay node to the model's size and frame type (and `fps` when given) and links it.
    std::shared_ptr<NeuralNetwork> build(const std::shared_ptr<ReplayVideo>& replay, const Model& model, std::optional<float> fps = std::nullopt);

   private:
    std::shared_ptr<NeuralNetwork> linkCameraOutput(Camera& camera, const ImgFrameCapability& capability);

    std::optional<NNArchive> nnArchive;
};

}  // namespace node
}  // namespace zel
