// Filters and merges the detections of one or more linked inputs into one detections message per
// round, in the image space of a reference, with the segmentation mask rebuilt for the kept ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ImgDetectionsFilterProperties.hpp"

namespace zel {
namespace node {

class ImgDetectionsFilter : public DeviceNodeCRTP<DeviceNode, ImgDetectionsFilter, ImgDetectionsFilterProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "ImgDetectionsFilter";

    ImgDetectionsFilter() : ImgDetectionsFilter(std::make_unique<ImgDetectionsFilterProperties>()) {}
    explicit ImgDetectionsFilter(std::unique_ptr<ImgDetectionsFilterProperties> props);
    ~ImgDetectionsFilter() override;

    /// The configuration the node starts with; edits reach the node when the pipeline is built.
    std::shared_ptr<ImgDetectionsFilterConfig> initialConfig = std::make_shared<ImgDetectionsFilterConfig>(properties.initialConfig);

    /// Detection inputs, one per name; rounds take them in byte-wise name order.
    InputMap inputs{*this, "inputs", {"", "", true, 3, {{DatatypeEnum::ImgDetections, false}}, true}};
    /// Source masks, one per detection input of the same name.
    InputMap inputSourceMasks{*this, "inputSourceMasks", {"", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, false}};
    /// Frames whose transformation becomes the output space.
    Input inputReference{*this, {"inputReference", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, false}};
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::ImgDetectionsFilterConfig, false}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, false}}}};

    ImgDetectionsFilter& setRunOnHost(bool runOnHost);
    /// Always on the host without a device or on QEL2; otherwise as set, else on the host when source
    /// masks or more than one detection input are linked.
    bool runOnHost() const override;

    /// Collects the linked inputs in name order and checks the configuration; throws std::invalid_argument.
    void buildStage1() override;
    void run() override;
    /// The properties with the current `initialConfig` copied in.
    ImgDetectionsFilterProperties& getProperties() override;

   private:
    std::optional<bool> runOnHostSetting_;
    std::vector<std::pair<std::string, Input*>> linkedInputs_;
    std::vector<Input*> maskInputs_;
};

}  // namespace node
}  // namespace zel
