// Resource report of devices with the LeonCss and LeonMss processors and CMX memory.
#pragma once

#include "zelvio/common/ChipTemperature.hpp"
#include "zelvio/common/CpuUsage.hpp"
#include "zelvio/common/MemoryInfo.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {

class SystemInformation : public Buffer {
   public:
    SystemInformation() = default;
    ~SystemInformation() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    MemoryInfo ddrMemoryUsage;
    MemoryInfo cmxMemoryUsage;
    MemoryInfo leonCssMemoryUsage;
    MemoryInfo leonMssMemoryUsage;
    CpuUsage leonCssCpuUsage;
    CpuUsage leonMssCpuUsage;
    ChipTemperature chipTemperature;

    // Only the report travels: the sequence number and timestamps stay on the device.
    NOP_STRUCTURE(SystemInformation, ddrMemoryUsage, cmxMemoryUsage, leonCssMemoryUsage, leonMssMemoryUsage, leonCssCpuUsage, leonMssCpuUsage,
                  chipTemperature);
};

}  // namespace zel
