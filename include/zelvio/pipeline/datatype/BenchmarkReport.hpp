// Rate and latency of one report window of the benchmark input node.
#pragma once

#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {

class BenchmarkReport : public Buffer {
   public:
    BenchmarkReport() = default;
    ~BenchmarkReport() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    float fps = 0.0f;
    float timeTotal = 0.0f;
    float numMessagesReceived = 0.0f;
    float averageLatency = 0.0f;
    std::vector<float> latencies;

    NOP_STRUCTURE(BenchmarkReport, sequenceNum, ts, tsDevice, tsSystem, fps, timeTotal, numMessagesReceived, averageLatency, latencies);
};

}  // namespace zel
