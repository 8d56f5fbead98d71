// Writers of the blob layouts the library reads; see SyntheticBlob.hpp.
#include "support/SyntheticBlob.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace zel {
namespace test {
namespace {

// build() starts its buffer with this many zero bytes, so header words it never sets read as zero.
// Its last field, at 128, ends exactly here, where the input descriptors begin.
constexpr std::size_t HeaderSize = 132;
constexpr std::uint32_t BlobMagic = 9709;

// Stores the value little-endian, so 9709 (0x25ED) becomes ED 25 00 00. The vector grows when the
// word does not fit, which makes a write at bytes.size() an append.
void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    if(bytes.size() < at + 4) bytes.resize(at + 4);
    for(int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Unlike putU32 this never grows the vector: the caller must already have at + 8 bytes.
void putU64BigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    for(int i = 0; i < 8; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
}

// One descriptor run: index, offset, name field (padded to a multiple of 4), type, order, dims count,
// a reserved word, the dimension array's offset in the constant section, eight unused bytes.
std::vector<std::uint8_t> section(const std::vector<BlobTensor>& tensors, std::vector<std::uint32_t>& constants) {
    std::vector<std::uint8_t> run;
    for(std::size_t i = 0; i < tensors.size(); ++i) {
        const auto& tensor = tensors[i];
        const std::size_t at = run.size();
        // Rounds up so that at least one zero byte follows the name: 3 characters take 4 bytes, 4
        // take 8, and an empty name still takes 4.
        const auto nameField = static_cast<std::uint32_t>((tensor.name.size() + 4) / 4 * 4);
        // Must be read before the insert below, while the size still marks where this tensor's
        // dimensions will start. After one tensor with four dimensions the next gets 16.
        const auto dimsOffset = static_cast<std::uint32_t>(constants.size() * 4);
        constants.insert(constants.end(), tensor.dims.begin(), tensor.dims.end());
        putU32(run, at, static_cast<std::uint32_t>(i));
        putU32(run, at + 4, static_cast<std::uint32_t>(64 * i));
        putU32(run, at + 8, nameField);
        run.resize(at + 12 + nameField, 0);
        std::copy(tensor.name.begin(), tensor.name.end(), run.begin() + static_cast<std::ptrdiff_t>(at + 12));
        const std::size_t after = at + 12 + nameField;
        putU32(run, after, static_cast<std::uint32_t>(tensor.dataType));
        putU32(run, after + 4, static_cast<std::uint32_t>(tensor.order));
        putU32(run, after + 8, static_cast<std::uint32_t>(tensor.dims.size()));
        putU32(run, after + 12, 0);
        putU32(run, after + 16, dimsOffset);
        // Five words and the eight unused bytes make 28, so a tensor with a four-letter name takes
        // 12 + 8 + 28 = 48 bytes.
        run.resize(after + 28, 0);
    }
    return run;
}

}  // namespace

std::vector<std::uint8_t> SyntheticBlob::build() const {
    std::vector<std::uint8_t> bytes(HeaderSize, 0);
    std::vector<std::uint32_t> constants;
    // Both runs append to the same constants, so the outputs' dimension offsets continue after the
    // inputs'.
    const auto in = section(inputs, constants);
    const auto out = section(outputs, constants);
    const auto inOffset = static_cast<std::uint32_t>(HeaderSize);
    const auto outOffset = inOffset + static_cast<std::uint32_t>(in.size());
    const auto constOffset = outOffset + static_cast<std::uint32_t>(out.size());
    bytes.insert(bytes.end(), in.begin(), in.end());
    bytes.insert(bytes.end(), out.begin(), out.end());
    for(auto value : constants) putU32(bytes, bytes.size(), value);
    bytes.insert(bytes.end(), body.begin(), body.end());
    putU32(bytes, 52, BlobMagic);
    // The total counts the header and body too, so it can be written only once everything is
    // appended.
    putU32(bytes, 56, static_cast<std::uint32_t>(bytes.size()));
    putU32(bytes, 60, versionMajor);
    putU32(bytes, 64, versionMinor);
    putU32(bytes, 68, static_cast<std::uint32_t>(inputs.size()));
    putU32(bytes, 72, static_cast<std::uint32_t>(outputs.size()));
    putU32(bytes, 76, stages);
    putU32(bytes, 96, slices);
    putU32(bytes, 100, shaves);
    putU32(bytes, 116, inOffset);
    putU32(bytes, 120, outOffset);
    // Dimension offsets count from here. One input and one output with four-letter names give 132,
    // 180 and 228 for the three offsets.
    putU32(bytes, 128, constOffset);
    return bytes;
}

std::vector<std::uint8_t> taggedBlob(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes(8 + body.size(), 0);
    // The stored size includes these eight leading bytes: a body of 100 gives 108.
    putU32(bytes, 0, static_cast<std::uint32_t>(body.size() + 8));
    bytes[4] = 'B';
    bytes[5] = 'L';
    bytes[6] = 'O';
    bytes[7] = 'B';
    std::copy(body.begin(), body.end(), bytes.begin() + 8);
    return bytes;
}

std::vector<std::uint8_t> superBlob(const std::vector<std::uint8_t>& base) {
    // Header: the base blob's size, then sixteen patch sizes, all big-endian 64-bit.
    std::vector<std::uint8_t> bytes(136 + base.size(), 0);
    // The patch sizes stay zero from the allocation, and the base follows at 8 + 16 * 8 = 136.
    putU64BigEndian(bytes, 0, base.size());
    std::copy(base.begin(), base.end(), bytes.begin() + 136);
    return bytes;
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for(unsigned int i = 0; i < length; ++i) {
        // High nibble first, leading zeros kept: 0x0A gives "0a", and the 32-byte digest gives 64
        // characters.
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

}  // namespace test
}  // namespace zel
