// The read-only files built into the library: firmware packages and the visualizer bundle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/utility/span.hpp"

namespace zel {

namespace embedded {

extern const char* const DeviceFirmwareCommit;
extern const char* const DeviceQel4Commit;
extern const char* const BootloaderVersion;
extern const char* const VisualizerVersion;

/// Whether a file of that name is embedded.
bool exists(const std::string& name);
/// The bytes of the named file; throws std::system_error (no such file or directory) with the name.
span<const std::uint8_t> open(const std::string& name);
/// Every embedded file name, in table order.
std::vector<std::string> names();

}  // namespace embedded
}  // namespace zel
