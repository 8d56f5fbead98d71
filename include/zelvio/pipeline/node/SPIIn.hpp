// Receives data on the device from an SPI bus stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/SPIInProperties.hpp"

namespace zel {
namespace node {

class SPIIn : public DeviceNodeCRTP<DeviceNode, SPIIn, SPIInProperties, true> {
   public:
    static constexpr const char* NAME = "SPIIn";

    SPIIn() = default;
    explicit SPIIn(std::unique_ptr<SPIInProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~SPIIn() override;

    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};

    void setStreamName(const std::string& name);
    std::string getStreamName() const;
    void setBusId(int id);
    int getBusId() const;
    void setMaxDataSize(std::uint32_t maxDataSize);
    std::uint32_t getMaxDataSize() const;
    void setNumFrames(std::uint32_t numFrames);
    std::uint32_t getNumFrames() const;

    /// A new node listens on bus 0.
    void buildInternal() override;
};

}  // namespace node
}  // namespace zel
