// The device's time-of-flight block: raw sensor frames in; depth, amplitude, intensity, confidence
// and phase out. Applications normally reach it through the ToF group.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ToFProperties.hpp"

namespace zel {
namespace node {

class ToFBase : public DeviceNodeCRTP<DeviceNode, ToFBase, ToFProperties, true> {
   public:
    /// The name the device knows the block by.
    static constexpr const char* NAME = "ToF";

    ToFBase() = default;
    explicit ToFBase(std::unique_ptr<ToFProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~ToFBase() override;

    Input rawInput{*this, {"rawInput", "", true, 8, {{DatatypeEnum::ImgFrame, false}}, false}};
    /// The configuration the block starts with; edits reach the device when the pipeline starts.
    std::shared_ptr<ToFConfig> initialConfig = std::make_shared<ToFConfig>(properties.initialConfig);
    Input inputConfig{*this, {"inputConfig", "", true, 3, {{DatatypeEnum::ToFConfig, false}}, false}};
    Output depth{*this, {"depth", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output amplitude{*this, {"amplitude", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output intensity{*this, {"intensity", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output confidence{*this, {"confidence", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output phase{*this, {"phase", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output raw{*this, {"raw", "", {{DatatypeEnum::ImgFrame, true}}}};

    /// Binds the block to a time-of-flight sensor of the node's device (AUTO: the first one no other
    /// node of the pipeline uses) and applies the profile; every check runs before the first change.
    std::shared_ptr<ToFBase> build(CameraBoardSocket boardSocket, ToFConfig::Profile profile, std::optional<float> fps);
    /// Binds the block to a time-of-flight sensor among the cameras its device reported (AUTO: the
    /// first one no other node of the pipeline uses) and applies the profile. Every check runs
    /// before the first change.
    std::shared_ptr<ToFBase> build(const std::vector<CameraFeatures>& cameras, CameraBoardSocket boardSocket, ToFConfig::Profile profile, std::optional<float> fps);
    CameraBoardSocket getBoardSocket() const;
    bool isBuilt() const {
        return isBuilt_;
    }
    std::shared_ptr<ToFBase> setOutputUndistortion(bool enable);

    /// The properties with the current `initialConfig` copied in.
    ToFProperties& getProperties() override;

   private:
    bool socketUsedInPipeline(CameraBoardSocket socket) const;

    bool isBuilt_ = false;
};

}  // namespace node
}  // namespace zel
