// The two flash layouts of the bootloader, built on demand from constant tables.
#include "zelvio/device/BootloaderStructure.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace zel {
namespace bootloader {

namespace {

struct Region {
    Section section;
    std::int64_t offset;
    std::int64_t size;
};

constexpr std::array<Region, 4> kUsbLayout = {{
    {Section::HEADER, 0, 0x200},
    {Section::BOOTLOADER, 0x200, 0xFBE00},
    {Section::BOOTLOADER_CONFIG, 0xFC000, 0x4000},
    {Section::APPLICATION, 0x100000, 0},
}};

constexpr std::array<Region, 5> kNetworkLayout = {{
    {Section::HEADER, 0, 0x200},
    {Section::BOOTLOADER, 0x200, 0x3FFE00},
    {Section::USER_BOOTLOADER, 0x400000, 0x3FC000},
    {Section::BOOTLOADER_CONFIG, 0x7FC000, 0x4000},
    {Section::APPLICATION, 0x800000, 0},
}};

// Each region but the last ends where the next one begins.
template <std::size_t N>
constexpr bool contiguous(const std::array<Region, N>& layout) {
    for(std::size_t i = 0; i + 2 < N; ++i) {
        if(layout[i].offset + layout[i].size != layout[i + 1].offset) return false;
    }
    return true;
}
static_assert(contiguous(kUsbLayout) && contiguous(kNetworkLayout), "the regions of a layout follow each other");
static_assert(kUsbLayout[2].offset + kUsbLayout[2].size == kUsbLayout[3].offset, "USB configuration ends where the application begins");
static_assert(kNetworkLayout[3].offset + kNetworkLayout[3].size == kNetworkLayout[4].offset, "network configuration ends where the application begins");

template <std::size_t N>
void fill(Structure& structure, const std::array<Region, N>& layout) {
    for(const auto& region : layout) {
        structure.offset.emplace(region.section, region.offset);
        structure.size.emplace(region.section, region.size);
    }
}

}  // namespace

UsbBootloaderStructure::UsbBootloaderStructure() {
    fill(*this, kUsbLayout);
}

NetworkBootloaderStructure::NetworkBootloaderStructure() {
    fill(*this, kNetworkLayout);
}

Structure getStructure(Type type) {
    switch(type) {
        case Type::AUTO: throw std::invalid_argument("Invalid argument to getStructure function");
        case Type::NETWORK: return NetworkBootloaderStructure();
        case Type::USB:
        default: return UsbBootloaderStructure();
    }
}

}  // namespace bootloader
}  // namespace zel
