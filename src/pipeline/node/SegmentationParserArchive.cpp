// SegmentationParser set-up from NN archives and the model zoo.
#include <stdexcept>

#include <fmt/format.h>

#include "modelzoo/ZooArchive.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"

namespace zel {
namespace node {

namespace {

// Compared exactly, case included, with the parser name of a head, both when one head is given and
// when an archive is searched.
constexpr const char* SegmentationHead = "SegmentationParser";

}  // namespace

// The parser name and the number of outputs are checked before anything is written, so a head
// refused by them changes no setting. After that the output name is always replaced, by an empty
// one if the head lists none, while the optional fields overwrite only when present: labels set
// earlier survive a head without classes.
void SegmentationParser::setConfig(const nn_archive::v1::Head& head) {
    if(head.parser != SegmentationHead) throw std::runtime_error("The provided head is not a SegmentationParser head.");
    const auto outputs = head.outputs.value_or(std::vector<std::string>{});
    if(outputs.size() > 1) throw std::runtime_error("SegmentationParser supports only a single output.");
    properties.networkOutputName = outputs.empty() ? std::string() : outputs.front();

    const auto& metadata = head.metadata;
    if(metadata.extraParams.is_object()) {
        const auto layer = metadata.extraParams.find("classes_in_one_layer");
        if(layer != metadata.extraParams.end()) properties.classesInOneLayer = layer->get<bool>();
    }
    if(metadata.backgroundClass) properties.backgroundClass = *metadata.backgroundClass;
    if(metadata.classes) properties.labels = *metadata.classes;
    // run() copies the initial configuration when it starts, so this threshold reaches the loop
    // only if set before then.
    if(metadata.confThreshold) initialConfig->setConfidenceThreshold(static_cast<float>(*metadata.confThreshold));
}

void SegmentationParser::setNNArchiveHead(const nn_archive::v1::Head& head) {
    setConfig(head);
}

void SegmentationParser::setConfig(const NNArchiveVersionedConfig& config) {
    nnArchiveConfig_ = config;
    if(config.getVersion() != NNArchiveConfigVersion::V1) throw std::runtime_error("Only NNArchive config V1 is supported.");
    const auto& v1 = config.getConfig<nn_archive::v1::Config>();
    if(!v1.model.heads) throw std::runtime_error("Heads array is not defined in the NN Archive config file.");
    const nn_archive::v1::Head* chosen = nullptr;
    std::size_t count = 0;
    // The scan does not stop at the first match, so that an ambiguous archive is noticed: one
    // matching head among three is used, two matching heads give a count of 2 and are refused
    // below.
    for(const auto& head : *v1.model.heads) {
        if(head.parser != SegmentationHead) continue;
        chosen = &head;
        ++count;
    }
    if(count == 0) throw std::runtime_error("NNArchive does not contain a segmentation head.");
    if(count > 1) throw std::runtime_error(fmt::format("NNArchive contains {} segmentation heads. Please build with a specific head.", count));
    // `chosen` points into the configuration's own list of heads, so it is used here and not kept.
    setConfig(*chosen);
}

void SegmentationParser::setNNArchive(const NNArchive& archive) {
    setConfig(archive.getVersionedConfig());
}

// The node must already be owned by a shared_ptr, or shared_from_this throws. Linking comes after
// the set-up, so a refused head leaves the input unlinked.
std::shared_ptr<SegmentationParser> SegmentationParser::build(Node::Output& in, const nn_archive::v1::Head& head) {
    auto self = std::static_pointer_cast<SegmentationParser>(shared_from_this());
    setConfig(head);
    in.link(input);
    return self;
}

// Goes through the whole archive's configuration, so the model must contain exactly one
// segmentation head; for one with several, pass the head itself to the other overload.
std::shared_ptr<SegmentationParser> SegmentationParser::build(Node::Output& in, const Model& model) {
    auto self = std::static_pointer_cast<SegmentationParser>(shared_from_this());
    const NNArchive archive = decodeModel(model);
    setConfig(archive.getVersionedConfig());
    in.link(input);
    return self;
}

// Hands createNNArchive over as a callback, so that a model given as a description is resolved
// with this node's device.
NNArchive SegmentationParser::decodeModel(const Model& model) {
    return zel::detail::archiveForModel(model, "SegmentationParser", [this](NNModelDescription& description) { return createNNArchive(description); });
}

NNArchive SegmentationParser::createNNArchive(NNModelDescription& description) {
    return zel::detail::zooArchive(description, getDevice(), "Device is not set.", "Model from zoo must be an NNArchive to use the build function");
}

}  // namespace node
}  // namespace zel
