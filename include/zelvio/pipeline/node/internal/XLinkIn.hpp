// The device end of a stream from the host: reads it on the device and emits each message.
#pragma once

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"

namespace zel {
namespace node {
namespace internal {

class XLinkIn : public DeviceNodeCRTP<DeviceNode, XLinkIn, zel::internal::XLinkInProperties, true> {
   public:
    static constexpr const char* NAME = "XLinkIn";
    using DeviceNodeCRTP::DeviceNodeCRTP;

    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};

    void setStreamName(const std::string& name) {
        properties.streamName = name;
    }
    std::string getStreamName() const {
        return properties.streamName;
    }
    void setMaxDataSize(std::uint32_t maxDataSize) {
        properties.maxDataSize = maxDataSize;
    }
    std::uint32_t getMaxDataSize() const {
        return properties.maxDataSize;
    }
    void setNumFrames(std::uint32_t numFrames) {
        properties.numFrames = numFrames;
    }
    std::uint32_t getNumFrames() const {
        return properties.numFrames;
    }
};

}  // namespace internal
}  // namespace node
}  // namespace zel
