// Fixed bytes of the boot-configuration section that leads every boot image.
#pragma once

#include <array>
#include <cstdint>

namespace zel {
namespace utility {

/// The constant head of the section: the boot-command magic, four register writes that arm the
/// configuration mailbox, and the load command for the record that follows. A 16-bit word count
/// comes next, then the record.
constexpr std::array<std::uint8_t, 45> BootSectionHead = {
    'M',  'A',  '2',  'x',                                //
    0x9A, 0xA8, 0x00, 0x32, 0x20, 0xAD, 0xDE, 0xD0, 0xF1,  //
    0x9A, 0x9C, 0x00, 0x32, 0x20, 0xFF, 0xFF, 0xFF, 0xFF,  //
    0x9A, 0xA8, 0x00, 0x32, 0x20, 0xAD, 0xDE, 0xD0, 0xF1,  //
    0x9A, 0xA4, 0x00, 0x32, 0x20, 0x01, 0x00, 0x00, 0x00,  //
    0x8A, 0x00, 0x00, 0x01, 0x78,                          //
};

/// Opens the configuration record (marker, checksum, length, configuration, zero padding).
constexpr std::uint32_t BootRecordMarker = 0x21EA17E6;

}  // namespace utility
}  // namespace zel
