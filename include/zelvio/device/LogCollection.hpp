// Keeping crash dumps of devices on disk for the user.
#pragma once

#include <optional>

#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/PipelineSchema.hpp"

namespace zel {
namespace logCollection {

/// Writes the dump, with the schema that ran, as one JSON file into the folder ZELVIO_CRASHDUMP
/// names (nothing when it names no existing folder). No crash report leaves the machine: this build
/// has no upload address.
void logCrashDump(const std::optional<PipelineSchema>& schema, const CrashDump& crashDump, const DeviceInfo& deviceInfo);

}  // namespace logCollection
}  // namespace zel
