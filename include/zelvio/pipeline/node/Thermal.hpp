// The device node of a thermal camera: temperature and colour images, bound to a socket at build.
#pragma once

#include <memory>
#include <vector>

#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ThermalProperties.hpp"

namespace zel {
namespace node {

class Thermal : public DeviceNodeCRTP<DeviceNode, Thermal, ThermalProperties, true> {
   public:
    static constexpr const char* NAME = "Thermal";

    Thermal() = default;
    explicit Thermal(std::unique_ptr<ThermalProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~Thermal() override;

    /// The sensor settings the camera starts with; edits reach the device when the pipeline starts.
    std::shared_ptr<ThermalConfig> initialConfig = std::make_shared<ThermalConfig>();

    Input inputConfig{*this, {"inputConfig", "", true, 3, {{DatatypeEnum::ThermalConfig, false}}, false}};
    Output temperature{*this, {"temperature", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output color{*this, {"color", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Binds the node to the thermal camera on `boardSocket` (AUTO: CAM_E) of the node's device.
    std::shared_ptr<Thermal> build(CameraBoardSocket boardSocket = CameraBoardSocket::AUTO, float fps = 25.0f);
    /// As build, with the cameras the device reported.
    std::shared_ptr<Thermal> build(const std::vector<CameraFeatures>& cameras, CameraBoardSocket boardSocket, float fps);
    CameraBoardSocket getBoardSocket() const;
    void setFps(float fps);

    /// The properties with the current `initialConfig` copied in.
    ThermalProperties& getProperties() override;

    /// The socket `boardSocket` names among `cameras` when it has a thermal sensor; AUTO looks at CAM_E
    /// only. Throws the node's build errors.
    static CameraBoardSocket selectSocket(const std::vector<CameraFeatures>& cameras, CameraBoardSocket boardSocket);

   private:
    bool isBuilt_ = false;
};

}  // namespace node
}  // namespace zel
