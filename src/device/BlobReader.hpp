// Reader of the header and tensor descriptors of a compiled network blob.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvio/pipeline/datatype/TensorInfo.hpp"

namespace zel {

class BlobReader {
   public:
    /// Fills the header fields and tensor maps from `blob`; every read is bounds-checked.
    void parse(const std::vector<std::uint8_t>& blob);

    std::uint32_t getMagic() const {
        return magic;
    }
    std::uint32_t getFileSize() const {
        return fileSize;
    }
    std::uint32_t getVersionMajor() const {
        return versionMajor;
    }
    std::uint32_t getVersionMinor() const {
        return versionMinor;
    }
    std::uint32_t getStageCount() const {
        return stageCount;
    }
    std::uint32_t getNumberOfShaves() const {
        return numShaves;
    }
    std::uint32_t getNumberOfSlices() const {
        return numSlices;
    }
    const std::unordered_map<std::string, TensorInfo>& getNetworkInputs() const {
        return networkInputs;
    }
    const std::unordered_map<std::string, TensorInfo>& getNetworkOutputs() const {
        return networkOutputs;
    }
    std::unordered_map<std::string, TensorInfo>& networkInputsRef() {
        return networkInputs;
    }
    std::unordered_map<std::string, TensorInfo>& networkOutputsRef() {
        return networkOutputs;
    }

   private:
    std::uint32_t readU32(std::size_t offset) const;
    void readSection(std::uint32_t sectionOffset, std::uint32_t count, std::unordered_map<std::string, TensorInfo>& out) const;

    const std::vector<std::uint8_t>* data = nullptr;
    std::uint32_t magic = 0;
    std::uint32_t fileSize = 0;
    std::uint32_t versionMajor = 0;
    std::uint32_t versionMinor = 0;
    std::uint32_t numInputs = 0;
    std::uint32_t numOutputs = 0;
    std::uint32_t stageCount = 0;
    std::uint32_t numSlices = 0;
    std::uint32_t numShaves = 0;
    std::uint32_t inputInfoOffset = 0;
    std::uint32_t outputInfoOffset = 0;
    std::uint32_t constDataOffset = 0;
    std::unordered_map<std::string, TensorInfo> networkInputs;
    std::unordered_map<std::string, TensorInfo> networkOutputs;
};

}  // namespace zel
