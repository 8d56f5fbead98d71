// The time-of-flight node group: the time-of-flight block and, per device generation, a depth filter
// (QEL2) or a raw-frame camera (QEL4), behind one fixed set of ports.
#pragma once

#include <memory>
#include <optional>

#include "zelvio/common/Platform.hpp"
#include "zelvio/pipeline/DeviceNodeGroup.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"
#include "zelvio/pipeline/node/ToFBase.hpp"

namespace zel {
namespace node {

class ToF : public DeviceNodeGroup {
   public:
    explicit ToF(const std::shared_ptr<Device>& device);
    ~ToF() override;

    Subnode<ToFBase> tofBase{*this, "tofBase"};
    /// Only on QEL2 devices, where the block's depth is filtered on the host.
    std::unique_ptr<Subnode<ImageFilters>> imageFilter;
    /// Only on QEL4 devices, where a camera delivers the sensor's raw frames to the block.
    std::unique_ptr<Subnode<Camera>> autoCamera;

   private:
    // Stands in for the unfiltered depth where the device has none to give; never listed as an output.
    Output rawDepthPlaceholder_{*this, {"rawDepth", "", {{DatatypeEnum::ImgFrame, false}}}, false};

   public:
    Output& rawDepth;
    Output& depth;
    Output& amplitude;
    Output& intensity;
    Output& confidence;
    Output& phase;
    Output& raw;
    Input& tofBaseInputConfig;
    Input& inputConfig;
    /// Null unless the depth filter exists.
    Input* imageFiltersInputConfig;
    ToFBase& tofBaseNode;
    ImageFilters* imageFilterNode;

    /// Checks the profile, then builds the block (and on QEL4 the camera) and on QEL2 gives the depth
    /// filter the preset of the same number.
    std::shared_ptr<ToF> build(CameraBoardSocket boardSocket, ToFConfig::Profile profile, std::optional<float> fps = std::nullopt);
    std::shared_ptr<ToF> build(CameraBoardSocket boardSocket, ImageFiltersPresetMode presetMode, std::optional<float> fps = std::nullopt);
    /// Creates and builds the raw-frame camera on QEL4 devices; nothing elsewhere.
    void buildAutoCamera();
    std::shared_ptr<ToF> setOutputUndistortion(bool enable);

    /// On QEL2 links the block's depth to the filter.
    void buildInternal() override;
    /// Warns about what QEL2 cannot do and refuses the raw depth on QEL4.
    void postBuildStage() override;

   private:
    std::optional<Platform> platform() const;
};

}  // namespace node
}  // namespace zel
