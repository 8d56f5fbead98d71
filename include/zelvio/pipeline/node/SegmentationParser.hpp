// Turns the output tensor of a semantic-segmentation network into a per-pixel class mask, on the device
// or on the host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/properties/SegmentationParserProperties.hpp"

namespace zel {
namespace node {

class SegmentationParser : public DeviceNodeCRTP<DeviceNode, SegmentationParser, SegmentationParserProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "SegmentationParser";

    SegmentationParser();
    explicit SegmentationParser(std::unique_ptr<SegmentationParserProperties> props);
    ~SegmentationParser() override;

    /// The configuration the node starts with; never empty.
    std::shared_ptr<SegmentationParserConfig> initialConfig = std::make_shared<SegmentationParserConfig>();
    /// Network output messages.
    Input input{*this, {"in", "", true, 5, {{DatatypeEnum::NNData, true}}, true}};
    /// Threshold and step updates while the pipeline runs.
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::SegmentationParserConfig, false}}, false}};
    /// The class masks.
    Output out{*this, {"out", "", {{DatatypeEnum::SegmentationMask, false}}}};

    void setLabels(const std::vector<std::string>& labels);
    std::vector<std::string> getLabels() const;
    void setBackgroundClass(bool backgroundClass);
    bool getBackgroundClass() const;
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    SegmentationParserProperties& getProperties() override;

    /// A model given as an archive, a model-zoo description or a model name.
    using Model = std::variant<NNModelDescription, NNArchive, std::string>;

    /// Takes the output name, class layout, labels and threshold of one archive head; what the head
    /// does not give keeps its value. Throws std::runtime_error for a head of another parser or with
    /// more than one output.
    void setConfig(const nn_archive::v1::Head& head);
    void setNNArchiveHead(const nn_archive::v1::Head& head);
    /// Set-up from the one segmentation head of an archive configuration, which is kept.
    void setConfig(const NNArchiveVersionedConfig& config);
    /// Set-up from the archive's configuration; its model is not examined.
    void setNNArchive(const NNArchive& archive);
    /// Set-up from `head`, then links `input` to the node's input.
    std::shared_ptr<SegmentationParser> build(Node::Output& input, const nn_archive::v1::Head& head);
    /// Set-up from the model's archive, then links `input` to the node's input.
    std::shared_ptr<SegmentationParser> build(Node::Output& input, const Model& model);
    /// The archive a model argument stands for; descriptions and names are fetched from the model zoo.
    NNArchive decodeModel(const Model& model);
    /// Fetches the described model from the model zoo (the device's platform when the description
    /// names none) and opens it; throws std::runtime_error when it is not an archive.
    NNArchive createNNArchive(NNModelDescription& description);
    /// On a QEL2 device the node runs on the host.
    void buildInternal() override;
    /// The same placement once the pipeline is built: a node is bound to its device after creation.
    void buildStage1() override;
    /// Checks the tensor to parse against the settings; throws std::runtime_error.
    void validateTensor(std::optional<TensorInfo>& info);
    void run() override;

   private:
    bool runOnHost_ = false;
    std::optional<NNArchiveVersionedConfig> nnArchiveConfig_;
};

/// The name of the tensor to parse: `name` when the message holds it, else its first tensor when
/// `name` is empty. Throws std::runtime_error.
std::string checkTensorName(const NNData& data, const std::string& name, std::shared_ptr<spdlog::async_logger>& logger);

}  // namespace node
}  // namespace zel
