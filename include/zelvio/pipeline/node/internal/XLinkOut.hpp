// The device end of a stream to the host: writes what arrives on its input.
#pragma once

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"

namespace zel {
namespace node {
namespace internal {

class XLinkOut : public DeviceNodeCRTP<DeviceNode, XLinkOut, zel::internal::XLinkOutProperties, true> {
   public:
    static constexpr const char* NAME = "XLinkOut";
    using DeviceNodeCRTP::DeviceNodeCRTP;

    Input in{*this, {"in", "", true, 3, {{DatatypeEnum::Buffer, true}}, false}};

    void setStreamName(const std::string& name) {
        properties.streamName = name;
    }
    std::string getStreamName() const {
        return properties.streamName;
    }
    void setFpsLimit(float fps) {
        properties.maxFpsLimit = fps;
    }
    float getFpsLimit() const {
        return properties.maxFpsLimit;
    }
    void setMetadataOnly(bool metadataOnly) {
        properties.metadataOnly = metadataOnly;
    }
    bool getMetadataOnly() const {
        return properties.metadataOnly;
    }
    void setPacketSize(int packetSize) {
        properties.packetSize = packetSize;
    }
    int getPacketSize() const {
        return properties.packetSize;
    }
    void setBytesPerSecondLimit(int limit) {
        properties.bytesPerSecondLimit = limit;
    }
    int getBytesPerSecondLimit() const {
        return properties.bytesPerSecondLimit;
    }
    /// Runs once at creation; a later setFpsLimit stands.
    void buildInternal() override {
        properties.maxFpsLimit = -1.0f;
    }
};

}  // namespace internal
}  // namespace node
}  // namespace zel
