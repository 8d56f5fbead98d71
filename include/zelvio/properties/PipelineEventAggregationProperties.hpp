// Settings of the node that gathers pipeline events into per-node statistics.
#pragma once

#include <cstdint>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct PipelineEventAggregationProperties : PropertiesSerializable<Properties, PipelineEventAggregationProperties> {
    std::uint32_t aggregationWindowSize = 100;
    std::uint32_t statsUpdateIntervalMs = 1000;
    std::uint32_t eventWaitWindow = 16;
    bool traceOutput = false;
    ZEL_PROPERTIES_MEMBERS(PipelineEventAggregationProperties, aggregationWindowSize, statsUpdateIntervalMs, eventWaitWindow, traceOutput);
};

}  // namespace zel
