// Boot-image checks of the emulated device.
#include "FirmwareImage.hpp"

#include <cstring>

#include "zelvio/utility/BootSection.hpp"
#include "zelvio/utility/Checksum.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace emulator {

namespace {

// Takes a raw boot image apart from front to back and refuses it at the first mismatch. Fixed boot
// commands come first, then a counted record with the checksummed board configuration, then the
// firmware body with a closing record of its own. The size checks bound the reads that follow
// them, so their order matters. What passes comes back as a BootImage; a version missing from the
// body's text is not an error.
constexpr std::size_t kRecordStart = 47;
constexpr std::size_t kConfigStart = 59;
constexpr std::size_t kClosingRecordSize = 8;

std::uint32_t le32(const std::uint8_t* p) {
    // Only the top byte needs the cast: shifted by 24 as a plain int, a value of 0x80 or more
    // would run into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string headerField(const std::uint8_t* body, std::size_t size, const std::string& key) {
    // The stand-in bodies open with a short text block of "key: value" lines.
    const std::size_t window = size < 512 ? size : 512;
    const std::string text(reinterpret_cast<const char*>(body), window);
    // The leading newline ties the key to the start of a line, so a key on the very first line is
    // not found. The 3 in start counts that newline, the colon and the space.
    const auto at = text.find("\n" + key + ": ");
    if(at == std::string::npos) return {};
    const auto start = at + key.size() + 3;
    const auto end = text.find('\n', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// The body ends with a closing record that covers all of it, as the boot ROM checks a whole image
// before it runs any of it: the number of body bytes before the record, then their checksum.
void checkClosingRecord(const std::uint8_t* body, std::size_t size) {
    // Leaves room for the 4-byte magic and keeps the subtraction below from wrapping. For a body
    // of 1008 bytes covered is 1000, the record must say 1000, and the checksum word sits at 1004.
    if(size < 4 + kClosingRecordSize) throw ImageError("firmware body too short for its closing record");
    const std::size_t covered = size - kClosingRecordSize;
    const std::uint8_t* record = body + covered;
    if(le32(record) != covered) {
        throw ImageError("firmware body length " + std::to_string(covered) + " does not match its closing record (" + std::to_string(le32(record))
                         + "): the image was cut short or extended");
    }
    if(utility::checksum(body, covered) != le32(record + 4)) throw ImageError("firmware body checksum mismatch");
}

}  // namespace

BootImage checkFirmwareImage(const std::uint8_t* data, std::size_t size) {
    if(size < kConfigStart) throw ImageError("image too short for a boot-configuration section (" + std::to_string(size) + " bytes)");
    if(std::memcmp(data, "MA2x", 4) != 0) throw ImageError("image does not start with the MA2x magic");
    if(std::memcmp(data, utility::BootSectionHead.data(), utility::BootSectionHead.size()) != 0) throw ImageError("unexpected boot commands in front of the configuration record");
    const std::uint32_t words = data[45] | data[46] << 8;
    if(le32(data + kRecordStart) != utility::BootRecordMarker) throw ImageError("boot-configuration record marker missing");
    const std::uint32_t expectedChecksum = le32(data + 51);
    const std::uint32_t length = le32(data + 55);
    // The record (marker, checksum, length, configuration, padding) is exactly the counted words.
    const std::uint64_t padded = (static_cast<std::uint64_t>(length) + 3) / 4 * 4;
    // The arithmetic is 64-bit so that a length near the 32-bit limit cannot wrap to a small one.
    // A length of 10 pads to 12, so the record is 24 bytes and the word count must be 6.
    if(static_cast<std::uint64_t>(words) * 4 != 12 + padded) throw ImageError("word count does not match the configuration length");
    // Must come before the checksum, which reads length bytes from config; it also keeps the
    // bodySize subtraction from wrapping.
    if(kConfigStart + padded > size) throw ImageError("configuration record runs past the end of the image");
    const std::uint8_t* config = data + kConfigStart;
    if(utility::checksum(config, length) != expectedChecksum) throw ImageError("boot-configuration checksum mismatch");
    for(std::uint64_t i = length; i < padded; ++i) {
        if(config[i] != 0) throw ImageError("non-zero padding after the boot configuration");
    }
    BootImage image;
    try {
        utility::deserializeNop(config, length, image.boardConfig);
    } catch(const std::exception& e) {
        throw ImageError(std::string("boot configuration does not decode: ") + e.what());
    }
    image.bodyOffset = kConfigStart + padded;
    image.bodySize = size - image.bodyOffset;
    if(image.bodySize < 4 || std::memcmp(data + image.bodyOffset, "MA2x", 4) != 0) throw ImageError("firmware body missing or without the MA2x magic");
    checkClosingRecord(data + image.bodyOffset, image.bodySize);
    image.openvinoVersion = headerField(data + image.bodyOffset, image.bodySize, "openvino");
    return image;
}

}  // namespace emulator
}  // namespace zel
