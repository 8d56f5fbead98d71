// The section boot record: 512 raw little-endian bytes to and from the aligned in-memory record.
#include "zelvio/device/SectionBootRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Raw layout: the magic, then 17 packed entries of 30 bytes.
constexpr std::size_t kMagicSize = 2;
constexpr std::size_t kEntrySize = 30;
constexpr std::size_t kEntryName = 0;
constexpr std::size_t kEntrySizeField = 16;
constexpr std::size_t kEntryOffset = 20;
constexpr std::size_t kEntryChecksum = 24;
constexpr std::size_t kEntryType = 28;
constexpr std::size_t kEntryFlags = 29;
static_assert(kMagicSize + SBR_MAX_SECTIONS * kEntrySize == SBR_RAW_SIZE, "the last entry ends at byte 512");

constexpr std::uint8_t kBootableBit = 0x01;
constexpr std::uint8_t kIgnoreChecksumBit = 0x02;
constexpr std::uint8_t kCompressionBits = 0x1C;

std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16
           | static_cast<std::uint32_t>(p[3]) << 24;
}

void writeLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

extern "C" {

int sbr_parse(const void* buffer, uint32_t size, sbr_record* record) {
    if(record == nullptr || buffer == nullptr || size < SBR_RAW_SIZE) return -1;
    const auto* raw = static_cast<const std::uint8_t*>(buffer);
    record->magic = static_cast<std::uint16_t>(raw[0] | raw[1] << 8);
    if(record->magic != SBR_MAGIC) return -1;
    for(std::size_t i = 0; i < SBR_MAX_SECTIONS; ++i) {
        const std::uint8_t* entry = raw + kMagicSize + i * kEntrySize;
        sbr_section& s = record->sections[i];
        std::memcpy(s.name, entry + kEntryName, SBR_SECTION_NAME_LEN);
        s.size = readLe32(entry + kEntrySizeField);
        s.offset = readLe32(entry + kEntryOffset);
        s.checksum = readLe32(entry + kEntryChecksum);
        s.type = entry[kEntryType];
        s.flags = entry[kEntryFlags];
    }
    return 0;
}

int sbr_serialize(const sbr_record* record, void* buffer, uint32_t size) {
    if(record == nullptr || buffer == nullptr || size < SBR_RAW_SIZE) return -1;
    auto* raw = static_cast<std::uint8_t*>(buffer);
    raw[0] = SBR_MAGIC & 0xFF;
    raw[1] = SBR_MAGIC >> 8;
    for(std::size_t i = 0; i < SBR_MAX_SECTIONS; ++i) {
        std::uint8_t* entry = raw + kMagicSize + i * kEntrySize;
        const sbr_section& s = record->sections[i];
        std::memcpy(entry + kEntryName, s.name, SBR_SECTION_NAME_LEN);
        writeLe32(entry + kEntrySizeField, s.size);
        writeLe32(entry + kEntryOffset, s.offset);
        writeLe32(entry + kEntryChecksum, s.checksum);
        entry[kEntryType] = s.type;
        entry[kEntryFlags] = s.flags;
    }
    return 0;
}

uint8_t sbr_section_get_bootable(const sbr_section* section) {
    return section != nullptr && (section->flags & kBootableBit) ? 1 : 0;
}

uint8_t sbr_section_get_ignore_checksum(const sbr_section* section) {
    return section != nullptr && (section->flags & kIgnoreChecksumBit) ? 1 : 0;
}

uint8_t sbr_section_get_compression(const sbr_section* section) {
    return section != nullptr ? static_cast<std::uint8_t>(section->flags & kCompressionBits) : 0;
}

bool sbr_section_is_valid(const sbr_section* section) {
    const auto first = static_cast<std::uint8_t>(section->name[0]);
    return first != 0x00 && first != 0xFF;
}

uint32_t sbr_initial_checksum(void) {
    return 5381;
}

uint32_t sbr_compute_checksum_prev(const void* data, uint32_t length, uint32_t previous) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t h = previous;
    for(std::uint32_t i = 0; i < length; ++i) h = h * 33u + bytes[i];
    return h;
}

uint32_t sbr_compute_checksum(const void* data, uint32_t length) {
    return sbr_compute_checksum_prev(data, length, sbr_initial_checksum());
}

void sbr_section_set_name(sbr_section* section, const char* name) {
    // At most 16 characters; a 16-character name keeps no terminator.
    std::size_t n = 0;
    while(n < SBR_SECTION_NAME_LEN && name[n] != '\0') ++n;
    std::memset(section->name, 0, SBR_SECTION_NAME_LEN);
    std::memcpy(section->name, name, n);
}

void sbr_section_set_size(sbr_section* section, uint32_t size) {
    section->size = size;
}

void sbr_section_set_offset(sbr_section* section, uint32_t offset) {
    section->offset = offset;
}

void sbr_section_set_checksum(sbr_section* section, uint32_t checksum) {
    section->checksum = checksum;
}

void sbr_section_set_type(sbr_section* section, uint8_t type) {
    section->type = type;
}

void sbr_section_set_bootable(sbr_section* section, bool bootable) {
    section->flags = static_cast<std::uint8_t>(bootable ? section->flags | kBootableBit : section->flags & ~kBootableBit);
}

void sbr_section_set_ignore_checksum(sbr_section* section, bool ignore) {
    section->flags = static_cast<std::uint8_t>(ignore ? section->flags | kIgnoreChecksumBit : section->flags & ~kIgnoreChecksumBit);
}

void sbr_section_set_compression(sbr_section* section, uint8_t compression) {
    section->flags = static_cast<std::uint8_t>((section->flags & 0xE3) | compression);
}

}  // extern "C"
