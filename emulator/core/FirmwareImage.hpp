// Checks a firmware image the way the device's boot ROM and firmware read it, and pulls out the
// boot configuration that travels in front of the firmware body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvio/device/BoardConfig.hpp"

namespace zel {
namespace emulator {

/// A refused image; the text says which check failed.
class ImageError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

struct BootImage {
    BoardConfig boardConfig;
    /// Offset of the firmware body (right after the boot-configuration section).
    std::size_t bodyOffset = 0;
    std::size_t bodySize = 0;
    /// The toolkit version named in the body's text header, empty when it names none.
    std::string openvinoVersion;
};

/// Reads the boot-configuration section (magic, the fixed register writes and load command, the
/// word count, record marker, djb2 checksum and length), decodes the BoardConfig and checks that
/// a firmware body with its own magic follows and is whole: its closing record (the 32-bit
/// little-endian count of the body bytes before it, then their djb2 checksum) matches. Throws
/// ImageError on the first check that fails.
BootImage checkFirmwareImage(const std::uint8_t* data, std::size_t size);
inline BootImage checkFirmwareImage(const std::vector<std::uint8_t>& image) {
    return checkFirmwareImage(image.data(), image.size());
}

}  // namespace emulator
}  // namespace zel
