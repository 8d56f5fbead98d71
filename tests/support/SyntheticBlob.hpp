// Network blobs written for tests: the compiled-blob layout the library's blob reader parses (header
// fields at fixed offsets, input and output descriptor runs, dimension arrays in the constant
// section), the tagged blobs of the newer generation, super blobs, and the SHA-256 the emulated
// device knows a model by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/TensorInfo.hpp"

namespace zel {
namespace test {

struct BlobTensor {
    std::string name;
    std::vector<std::uint32_t> dims;
    TensorInfo::DataType dataType = TensorInfo::DataType::FP16;
    TensorInfo::StorageOrder order = TensorInfo::StorageOrder::NCHW;
};

struct SyntheticBlob {
    std::uint32_t versionMajor = 6;
    std::uint32_t versionMinor = 0;
    std::uint32_t shaves = 4;
    std::uint32_t slices = 4;
    std::uint32_t stages = 1;
    std::vector<BlobTensor> inputs;
    std::vector<BlobTensor> outputs;
    /// Bytes after the constant section (the "network"); different bytes give different digests.
    std::vector<std::uint8_t> body;

    std::vector<std::uint8_t> build() const;
};

/// A blob of the newer generation: a four-byte size, the tag "BLOB", then `body`.
std::vector<std::uint8_t> taggedBlob(const std::vector<std::uint8_t>& body);
/// A super blob holding `base` and no patches, so every core count gives `base` back.
std::vector<std::uint8_t> superBlob(const std::vector<std::uint8_t>& base);
/// Lower-case hexadecimal SHA-256.
std::string sha256Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace test
}  // namespace zel
