// Presents what the device receives on its input as a USB video-class camera.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/UVCProperties.hpp"

namespace zel {
namespace node {

class UVC : public DeviceNodeCRTP<DeviceNode, UVC, UVCProperties, true> {
   public:
    static constexpr const char* NAME = "UVC";

    UVC() = default;
    explicit UVC(std::unique_ptr<UVCProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~UVC() override;

    Input input{*this, {"in", "", true, 8, {{DatatypeEnum::Buffer, true}}, true}};

    /// Each replaces the whole map of GPIO line to value for its moment.
    void setGpiosOnInit(const UVCProperties::GpioMap& gpios);
    void setGpiosOnStreamOn(const UVCProperties::GpioMap& gpios);
    void setGpiosOnStreamOff(const UVCProperties::GpioMap& gpios);
};

}  // namespace node
}  // namespace zel
