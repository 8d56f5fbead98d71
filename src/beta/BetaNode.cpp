// The beta parser node base: placement at build stage 1, model resolution and head selection.
#include "zelvio/beta/BetaNode.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "beta/node/HeadReading.hpp"
#include "modelzoo/ZooArchive.hpp"

namespace zel {
namespace beta {

// Holds what the parser nodes share before they run: where they are placed, how a model becomes an
// archive, and which head of that archive they decode. Placement is settled at build stage 1,
// while model resolution and head selection serve the build and configuration calls. Errors in the
// model or its heads are thrown as exceptions, so they surface while the pipeline is being built.
BetaNode::BetaNode(std::unique_ptr<Properties> props, bool createdFromProperties) : DeviceNode(std::move(props), createdFromProperties) {}

BetaNode::BetaNode(const std::shared_ptr<Device>& device, std::unique_ptr<Properties> props, bool createdFromProperties)
    : DeviceNode(device, std::move(props), createdFromProperties) {}

BetaNode::~BetaNode() = default;

void BetaNode::buildStage1() {
    const auto device = getDevice();
    // A node without a device keeps its placement, and one already set to run on the host is left
    // alone, so the message appears only when the placement really changes.
    if(device && device->getPlatform() == Platform::QEL2 && !runOnHost()) {
        setRunOnHost(true);
        logger->info("Beta node '{}' cannot run on-device on QEL2. Running on host.", getName());
    }
}

NNArchive BetaNode::decodeModelFor(const BetaModel& model, const char* parserName) {
    return zel::detail::archiveForModel(model, parserName, [this](NNModelDescription& description) { return createNNArchiveFor(description); });
}

// Uses the pipeline's default device, not this node's own. The two texts are the errors for a
// missing device and for a zoo model that is no NNArchive.
NNArchive BetaNode::createNNArchiveFor(NNModelDescription& description) {
    return zel::detail::zooArchive(description,
                                   getParentPipeline().getDefaultDevice(),
                                   "Device is not set. Specify the platform in the NNModelDescription when building without a device.",
                                   "Model from zoo must be an NNArchive to use the build function");
}

namespace detail {

// The match is exact, including case. With name "HRNet", article "an" and a head of parser "MLSD"
// the text is "The provided head is not an HRNet head, got 'MLSD'."
void checkHeadParser(const nn_archive::v1::Head& head, const char* name, const char* article) {
    if(head.parser != name) throw std::runtime_error(fmt::format("The provided head is not {} {} head, got '{}'.", article, name, head.parser));
}

nn_archive::v1::Head selectHead(const NNArchiveVersionedConfig& config, const char* name, const char* article) {
    if(config.getVersion() != NNArchiveConfigVersion::V1) throw std::runtime_error("Only NNArchive config V1 is supported.");
    const auto& v1 = config.getConfig<nn_archive::v1::Config>();
    if(!v1.model.heads) throw std::runtime_error("Heads array is not defined in the NN Archive config file.");
    // Counts all matches instead of stopping at the first, since two heads of one parser are
    // ambiguous and the error reports how many there are.
    std::size_t count = 0;
    const nn_archive::v1::Head* found = nullptr;
    for(const auto& head : *v1.model.heads) {
        if(head.parser != name) continue;
        ++count;
        found = &head;
    }
    if(count == 0) throw std::runtime_error(fmt::format("NNArchive does not contain {} {} head.", article, name));
    if(count > 1) throw std::runtime_error(fmt::format("NNArchive contains {} {} heads. Please build with a specific head.", count, name));
    // Returns a copy, so the head stays valid after the configuration it was found in is gone.
    return *found;
}

}  // namespace detail

}  // namespace beta
}  // namespace zel
