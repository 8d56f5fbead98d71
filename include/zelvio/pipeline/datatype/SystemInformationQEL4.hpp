// Resource report of QEL4 devices, whose application processor has several cores.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/common/ChipTemperatureQEL4.hpp"
#include "zelvio/common/CpuUsage.hpp"
#include "zelvio/common/MemoryInfo.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {

class SystemInformationQEL4 : public Buffer {
   public:
    SystemInformationQEL4() = default;
    ~SystemInformationQEL4() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    MemoryInfo ddrMemoryUsage;
    std::int64_t processMemoryUsage = 0;
    CpuUsage cpuAvgUsage;
    CpuUsage processCpuAvgUsage;
    std::vector<CpuUsage> cpuUsages;
    ChipTemperatureQEL4 chipTemperature;

    // Only the report travels: the sequence number and timestamps stay on the device.
    NOP_STRUCTURE(SystemInformationQEL4, ddrMemoryUsage, processMemoryUsage, cpuAvgUsage, processCpuAvgUsage, cpuUsages, chipTemperature);
};

}  // namespace zel
