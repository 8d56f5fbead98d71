// One log record produced by the firmware of a device, as it travels on the device's log stream.
#pragma once

#include <cstdint>
#include <string>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/LogLevel.hpp"
#include "zelvio/common/Timestamp.hpp"

namespace zel {

struct LogMessage {
    /// The device-side logger (node or firmware part) that wrote the record.
    std::string source;
    /// Kept as the device sent it, even outside the known levels.
    LogLevel level = LogLevel::TRACE;
    Timestamp time;
    std::uint64_t colorBegin = 0;
    std::uint64_t colorEnd = 0;
    std::string text;

    // The member order is the wire order of one record in a batch.
    NOP_STRUCTURE(LogMessage, source, level, time, colorBegin, colorEnd, text);
};

}  // namespace zel
