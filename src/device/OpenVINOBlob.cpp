// Network blobs (parsed, or tagged for the newer platform) and super blobs of per-core patches.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "BlobReader.hpp"
#include "zelvio/utility/Bspatch.hpp"
#include "zelvio/device/OpenVINO.hpp"

namespace zel {

namespace {

// Turns blob bytes into a described network, and builds the blob for a given number of shaves from
// a super blob. A super blob is a header of sizes, one base blob, then the patches in order. Its
// constructors load the bytes, read the header and validate it, in that order; the pointer
// accessors check nothing themselves and rely on this. getBlobWithNumShaves patches the base blob
// and hands the result to the Blob constructor.
std::vector<std::uint8_t> readWholeFile(std::ifstream& stream) {
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace

OpenVINO::Blob::Blob(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {
    // Blobs for the newer platform carry a tag and are handed over unparsed.
    if(data.size() >= 8 && std::equal(data.begin() + 4, data.begin() + 8, "BLOB")) {
        // Tagged by "BLOB" in bytes 4 to 7. Only version and platform are set on this path;
        // inputs, outputs and the counts keep their initial values.
        version = VERSION_2022_1;
        device = Platform::QEL3;
        return;
    }
    device = Platform::QEL2;
    BlobReader reader;
    // Has to run before the getters below, which hand out what it found. The input and output
    // tables are then moved out of the reader, which is discarded afterwards.
    reader.parse(data);
    networkInputs = std::move(reader.networkInputsRef());
    networkOutputs = std::move(reader.networkOutputsRef());
    stageCount = reader.getStageCount();
    numShaves = reader.getNumberOfShaves();
    numSlices = reader.getNumberOfSlices();
    // Throws for a version pair missing from the table, so no Blob comes into being for it.
    version = getBlobVersion(reader.getVersionMajor(), reader.getVersionMinor());
}

// The lambda reads the file first, so that this constructor can delegate to the one taking bytes
// and both share one parsing path.
OpenVINO::Blob::Blob(const std::filesystem::path& path)
    : Blob([&path] {
          std::ifstream stream(path, std::ios::binary);
          if(!stream.is_open()) throw std::runtime_error(fmt::format("Cannot load blob, file at path {} doesn't exist.", path.string()));
          return readWholeFile(stream);
      }()) {}

// Reads 64-bit big-endian sizes, the base blob's first and then one per patch. The bytes are
// indexed unchecked, so the caller must have made sure that the whole header is there.
OpenVINO::SuperBlob::SuperBlobHeader OpenVINO::SuperBlob::SuperBlobHeader::fromData(const std::vector<std::uint8_t>& data) {
    auto bigEndian = [&data](std::size_t offset) {
        std::uint64_t value = 0;
        // Shifting byte by byte gives the same value on any host: final bytes 1 and 2 after six
        // zeros make 258. A set top bit comes out as a negative size, which validateSuperblob
        // refuses.
        for(std::size_t i = 0; i < 8; ++i) value = value << 8 | data[offset + i];
        return static_cast<std::int64_t>(value);
    };
    SuperBlobHeader header;
    header.blobSize = bigEndian(0);
    header.patchSizes.reserve(NUMBER_OF_PATCHES);
    // Patch 1 has its size at byte 8, patch 2 at byte 16, and so on.
    for(int i = 0; i < NUMBER_OF_PATCHES; ++i) header.patchSizes.push_back(bigEndian(8 + 8 * static_cast<std::size_t>(i)));
    return header;
}

OpenVINO::SuperBlob::SuperBlob(const std::filesystem::path& path) : data(readSuperBlobFile(path)) {
    loadAndCheckHeader();
    validateSuperblob();
}

OpenVINO::SuperBlob::SuperBlob(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {
    loadAndCheckHeader();
    validateSuperblob();
}

std::vector<std::uint8_t> OpenVINO::SuperBlob::readSuperBlobFile(const std::filesystem::path& path) {
    if(!std::filesystem::exists(path)) throw std::runtime_error("File does not exist: " + path.string());
    std::ifstream stream(path, std::ios::binary);
    if(!stream.is_open()) throw std::runtime_error("Cannot open file: " + path.string());
    return readWholeFile(stream);
}

void OpenVINO::SuperBlob::loadAndCheckHeader() {
    // Checked before fromData, which would otherwise read past the end of a short file.
    if(data.size() < HEADER_SIZE) {
        throw std::invalid_argument(fmt::format("Invalid superblob data: not enough bytes for the header: {} Data should be at least {} bytes long.",
                                                data.size(),
                                                HEADER_SIZE));
    }
    header = SuperBlobHeader::fromData(data);
}

void OpenVINO::SuperBlob::validateSuperblob() const {
    // Sizes come from the file: a negative size or a sum that leaves the 64-bit range is a mismatch,
    // never an offset to read at.
    bool consistent = header.blobSize >= 0;
    std::int64_t expected = static_cast<std::int64_t>(HEADER_SIZE);
    const auto add = [&](std::int64_t size) {
        // Comparing against the maximum minus the size finds an overflow without causing one. The
        // negative test comes first, as subtracting a negative size would itself overflow.
        if(size < 0 || expected > std::numeric_limits<std::int64_t>::max() - size) {
            consistent = false;
            return;
        }
        expected += size;
    };
    add(header.blobSize);
    for(auto size : header.patchSizes) add(size);
    // The sum must match exactly, so surplus bytes at the end are refused as well as missing ones.
    if(!consistent || expected != static_cast<std::int64_t>(data.size())) {
        throw std::invalid_argument(
            fmt::format("Invalid superblob data: size mismatch. Expected {} bytes, got {} bytes.", consistent ? expected : -1, data.size()));
    }
    // Runs only after the sizes add up, because the patch pointers are sure to lie inside the data
    // only then.
    for(int n = 1; n <= NUMBER_OF_PATCHES; ++n) {
        const auto size = getPatchDataSize(n);
        // Size 0 marks a shave count without a patch; getBlobWithNumShaves returns the base blob
        // for it.
        if(size == 0) continue;
        if(size < 6 || !std::equal(getPatchDataPointer(n), getPatchDataPointer(n) + 6, "BSDIFF")) {
            throw std::invalid_argument(fmt::format("Invalid superblob data: patch {} is not a valid bsdiff patch.", n));
        }
    }
}

// Points into this object's own bytes, so it must not be used after the super blob is gone.
const std::uint8_t* OpenVINO::SuperBlob::getBlobDataPointer() const {
    return data.data() + HEADER_SIZE;
}

std::int64_t OpenVINO::SuperBlob::getBlobDataSize() const {
    return header.blobSize;
}

// Patches are numbered from 1. The offset skips the header, the base blob and all earlier patches:
// for patch 3, the sizes of patches 1 and 2 are added.
const std::uint8_t* OpenVINO::SuperBlob::getPatchDataPointer(int index) const {
    std::int64_t offset = static_cast<std::int64_t>(HEADER_SIZE) + header.blobSize;
    for(int i = 1; i < index; ++i) offset += header.patchSizes[static_cast<std::size_t>(i - 1)];
    return data.data() + offset;
}

std::int64_t OpenVINO::SuperBlob::getPatchDataSize(int index) const {
    // An index of 0 wraps to a huge position, so at() throws for it just as for one past the last
    // patch.
    return header.patchSizes.at(static_cast<std::size_t>(index - 1));
}

// Builds a new Blob on each call and leaves the base blob unchanged, so different counts can be
// asked for in turn. The range check comes first because the patch lookup counts from 1.
OpenVINO::Blob OpenVINO::SuperBlob::getBlobWithNumShaves(int numShaves) const {
    if(numShaves < 1 || numShaves > NUMBER_OF_PATCHES) {
        throw std::out_of_range(fmt::format("Invalid number of shaves: {} (expected 1 to {})", numShaves, NUMBER_OF_PATCHES));
    }
    const auto patchSize = getPatchDataSize(numShaves);
    if(patchSize == 0) return Blob(std::vector<std::uint8_t>(getBlobDataPointer(), getBlobDataPointer() + getBlobDataSize()));

    const auto* patch = getPatchDataPointer(numShaves);
    const std::int64_t newSize = bspatch_mem_get_newsize(patch, patchSize);
    // The size comes from the patch itself. A negative one must be caught before the cast, which
    // would turn it into an enormous allocation.
    if(newSize < 0) throw std::runtime_error(fmt::format("Invalid superblob data: patch {} declares no valid blob size.", numShaves));
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(newSize));
    if(bspatch_mem(getBlobDataPointer(), getBlobDataSize(), patch, patchSize, blob.data()) != 0) {
        throw std::runtime_error(fmt::format("Invalid superblob data: patch {} could not be applied.", numShaves));
    }
    return Blob(std::move(blob));
}

}  // namespace zel
