// Toolkit versions of compiled networks, their compatibility rules, network blobs and super blobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvio/pipeline/datatype/TensorInfo.hpp"
#include "zelvio/common/Platform.hpp"

namespace zel {

class OpenVINO {
   public:
    enum Version : std::int32_t {
        VERSION_2020_3 = 0,
        VERSION_2020_4,
        VERSION_2021_1,
        VERSION_2021_2,
        VERSION_2021_3,
        VERSION_2021_4,
        VERSION_2022_1,
        VERSION_UNIVERSAL,
    };
    static constexpr Version DEFAULT_VERSION = VERSION_2022_1;

    /// A compiled network: its bytes and, for a parsed blob, its tensors and compile settings.
    struct Blob {
        explicit Blob(std::vector<std::uint8_t> data);
        explicit Blob(const std::filesystem::path& path);

        Version version = DEFAULT_VERSION;
        Platform device = Platform::QEL2;
        std::unordered_map<std::string, TensorInfo> networkInputs;
        std::unordered_map<std::string, TensorInfo> networkOutputs;
        std::uint32_t stageCount = 0;
        std::uint32_t numShaves = 0;
        std::uint32_t numSlices = 0;
        std::vector<std::uint8_t> data;
    };

    /// One base blob plus up to 16 BSDIFF40 patches, one per SHAVE core count.
    class SuperBlob {
       public:
        static constexpr std::size_t HEADER_SIZE = 136;
        static constexpr int NUMBER_OF_PATCHES = 16;

        struct SuperBlobHeader {
            std::int64_t blobSize = 0;
            std::vector<std::int64_t> patchSizes;
            static SuperBlobHeader fromData(const std::vector<std::uint8_t>& data);
        };

        explicit SuperBlob(const std::filesystem::path& path);
        explicit SuperBlob(std::vector<std::uint8_t> data);

        /// The blob compiled for `numShaves` cores (1 to 16), built and parsed anew.
        Blob getBlobWithNumShaves(int numShaves) const;

        const std::uint8_t* getBlobDataPointer() const;
        std::int64_t getBlobDataSize() const;
        const std::uint8_t* getPatchDataPointer(int index) const;
        std::int64_t getPatchDataSize(int index) const;

       private:
        static std::vector<std::uint8_t> readSuperBlobFile(const std::filesystem::path& path);
        void loadAndCheckHeader();
        void validateSuperblob() const;

        SuperBlobHeader header;
        std::vector<std::uint8_t> data;
    };

    /// The seven concrete versions, 2020.3 to 2022.1.
    static std::vector<Version> getVersions();
    static std::string getVersionName(Version version);
    static Version parseVersionName(const std::string& versionString);
    static std::vector<Version> getBlobSupportedVersions(std::uint32_t majorVersion, std::uint32_t minorVersion);
    static Version getBlobVersion(std::uint32_t majorVersion, std::uint32_t minorVersion);
    static Version getBlobLatestSupportedVersion(std::uint32_t majorVersion, std::uint32_t minorVersion);
    static bool areVersionsBlobCompatible(Version v1, Version v2);
};

}  // namespace zel
