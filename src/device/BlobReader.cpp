// Compiled network blob: little-endian 32-bit header fields and runs of tensor descriptors.
#include "BlobReader.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace zel {

namespace {

constexpr std::size_t MinimumBlobSize = 132;
constexpr std::uint32_t BlobMagic = 9709;
constexpr const char* Truncated = "BlobReader error: Filesize is less than blob specifies. Likely corrupted";

}  // namespace

std::uint32_t BlobReader::readU32(std::size_t offset) const {
    // Offsets come from the blob itself: compare without letting offset + 4 wrap.
    if(offset > data->size() || data->size() - offset < 4) throw std::length_error(Truncated);
    const auto* p = data->data() + offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16
           | static_cast<std::uint32_t>(p[3]) << 24;
}

void BlobReader::parse(const std::vector<std::uint8_t>& blob) {
    data = &blob;
    if(blob.size() < MinimumBlobSize) throw std::logic_error("BlobReader error: Blob is empty");
    magic = readU32(52);
    fileSize = readU32(56);
    versionMajor = readU32(60);
    versionMinor = readU32(64);
    numInputs = readU32(68);
    numOutputs = readU32(72);
    stageCount = readU32(76);
    numSlices = readU32(96);
    numShaves = readU32(100);
    inputInfoOffset = readU32(116);
    outputInfoOffset = readU32(120);
    constDataOffset = readU32(128);
    if(magic != BlobMagic) throw std::logic_error("BlobReader error: File does not seem to be a supported neural network blob");
    if(blob.size() < fileSize) throw std::length_error(Truncated);

    networkInputs.clear();
    networkOutputs.clear();
    readSection(inputInfoOffset, numInputs, networkInputs);
    readSection(outputInfoOffset, numOutputs, networkOutputs);
    data = nullptr;
}

void BlobReader::readSection(std::uint32_t sectionOffset, std::uint32_t count, std::unordered_map<std::string, TensorInfo>& out) const {
    std::size_t pos = sectionOffset;
    for(std::uint32_t i = 0; i < count; ++i) {
        const auto index = readU32(pos);
        if(index != i) {
            throw std::runtime_error(fmt::format(
                "BlobReader failed on I/O processing, its' ioIdx parameter (which is {}) is different from its' processing order (which is {})", index, i));
        }
        TensorInfo info;
        info.offset = readU32(pos + 4);
        const std::uint32_t nameLength = readU32(pos + 8);
        const std::size_t nameStart = pos + 12;
        if(nameStart > data->size() || data->size() - nameStart < nameLength) throw std::length_error(Truncated);
        std::string name(reinterpret_cast<const char*>(data->data() + nameStart), nameLength);
        name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
        const std::size_t afterName = nameStart + nameLength;
        info.dataType = static_cast<TensorInfo::DataType>(readU32(afterName));
        info.order = static_cast<TensorInfo::StorageOrder>(readU32(afterName + 4));
        info.numDimensions = readU32(afterName + 8);
        const std::uint32_t dimsOffset = readU32(afterName + 16);
        // The eight bytes after the dimension offset are not used by the host.
        if(data->size() - (afterName + 20) < 8) throw std::length_error(Truncated);
        pos = afterName + 28;

        const std::size_t dimsBase = static_cast<std::size_t>(constDataOffset) + dimsOffset;
        info.dims.reserve(std::min<std::size_t>(info.numDimensions, data->size() / 4));
        for(std::uint32_t k = 0; k < info.numDimensions; ++k) info.dims.push_back(readU32(dimsBase + 4 * static_cast<std::size_t>(k)));
        info.name = name;
        if(name.find("@shape") == std::string::npos) out[name] = std::move(info);
    }
}

}  // namespace zel
