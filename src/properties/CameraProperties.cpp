// The Camera node's settings refuse an unreadable capability before encoding anything.
#include "zelvio/properties/CameraProperties.hpp"

namespace zel {

void CameraProperties::serialize(std::vector<std::uint8_t>& data, SerializationType type) const {
    for(const auto& request : outputRequests) request.checkValues();
    PropertiesSerializable::serialize(data, type);
}

}  // namespace zel
