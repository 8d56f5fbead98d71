// Payload memory: the vector and shared-mapping kinds and the djb2 checksum.
#include "zelvio/utility/Memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "zelvio/utility/Checksum.hpp"
#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/utility/VectorMemory.hpp"

namespace zel {

// Gives two kinds of Memory the same span and size calls: one is itself a std::vector, the other
// owns a file descriptor and maps the whole file. The shared kind takes the file's current size as
// the truth, so its mutable getData asks for it again and remaps after a change. In both kinds,
// growing may move the bytes, so a span must be fetched again after setSize.
Memory::~Memory() = default;

VectorMemory::VectorMemory(std::size_t size) : std::vector<std::uint8_t>(size) {}
VectorMemory::VectorMemory(const std::vector<std::uint8_t>& bytes) : std::vector<std::uint8_t>(bytes) {}
VectorMemory::VectorMemory(std::vector<std::uint8_t>&& bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
VectorMemory::~VectorMemory() = default;

span<std::uint8_t> VectorMemory::getData() {
    return {data(), size()};
}
span<const std::uint8_t> VectorMemory::getData() const {
    return {data(), size()};
}
std::size_t VectorMemory::getMaxSize() const {
    return capacity();
}
std::size_t VectorMemory::getOffset() const {
    return 0;
}
// Bytes added are zero; growth beyond the capacity reallocates.
void VectorMemory::setSize(std::size_t size) {
    resize(size);
}

namespace {

std::size_t fileSizeOf(long fd) {
    struct stat info {};
    if(fstat(static_cast<int>(fd), &info) != 0 || info.st_size < 0) {
        throw std::runtime_error("Failed to read shared memory size");
    }
    return static_cast<std::size_t>(info.st_size);
}

void closeOwned(long fd) {
    // Descriptor 0 is never ours to close, even when handed over.
    if(fd > 0) ::close(static_cast<int>(fd));
}

}  // namespace

// A throwing constructor gets no destructor call, so the descriptor is closed here on failure as
// well.
SharedMemory::SharedMemory(long fd) : fd_(fd) {
    try {
        map();
    } catch(...) {
        closeOwned(fd_);
        throw;
    }
}

SharedMemory::SharedMemory(long fd, std::size_t size) : fd_(fd) {
    try {
        setSize(size);
    } catch(...) {
        closeOwned(fd_);
        throw;
    }
}

SharedMemory::~SharedMemory() {
    unmap();
    closeOwned(fd_);
}

void SharedMemory::map() {
    const std::size_t size = fileSizeOf(fd_);
    // An empty file cannot be mapped; it is simply an empty payload.
    if(size == 0) return;
    // Offset 0 maps from the start of the file, whatever the descriptor's position is.
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd_), 0);
    if(address == MAP_FAILED) throw std::runtime_error("Failed to map shared memory");
    mapping_ = static_cast<std::uint8_t*>(address);
    mappingSize_ = size;
}

void SharedMemory::unmap() {
    // The length is the one mapped, so a file resized behind our back never unmaps foreign pages.
    if(mapping_ != nullptr) munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    mappingSize_ = 0;
}

// Remaps when the file's size has changed, which ends earlier spans. For an empty file the span is
// empty and the next call tries again.
span<std::uint8_t> SharedMemory::getData() {
    const std::size_t size = fileSizeOf(fd_);
    if(mapping_ == nullptr || size != mappingSize_) {
        unmap();
        map();
    }
    return {mapping_, mappingSize_};
}

// Const, so it cannot remap: with 4096 bytes mapped, a file cut to 1000 shows 1000, and one grown
// to 8000 still shows 4096.
span<const std::uint8_t> SharedMemory::getData() const {
    if(mapping_ == nullptr) return {};
    // Pages past the end of a shrunken file fault on access; never show them.
    return {mapping_, std::min(mappingSize_, fileSizeOf(fd_))};
}

std::size_t SharedMemory::getMaxSize() const {
    return fileSizeOf(fd_);
}

std::size_t SharedMemory::getOffset() const {
    const off_t position = lseek(static_cast<int>(fd_), 0, SEEK_CUR);
    return position < 0 ? 0 : static_cast<std::size_t>(position);
}

void SharedMemory::setSize(std::size_t size) {
    unmap();
    // The range test comes first because the cast to the signed off_t could turn a huge size
    // negative.
    if(size > static_cast<std::size_t>(std::numeric_limits<off_t>::max()) || ftruncate(static_cast<int>(fd_), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("Failed to set shared memory size");
    }
    map();
}

long SharedMemory::getFd() const {
    return fd_;
}

namespace utility {

// Arithmetic wraps at 32 bits. Passing the result for one block as prevChecksum of the next equals
// hashing both joined; from 5381 the single byte 97 gives 5381 * 33 + 97 = 177670.
std::uint32_t checksum(const void* data, std::size_t size, std::uint32_t prevChecksum) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t hash = prevChecksum;
    for(std::size_t i = 0; i < size; ++i) hash = hash * 33u + bytes[i];
    return hash;
}

std::uint32_t checksum(const void* data, std::size_t size) {
    return checksum(data, size, 5381u);
}

}  // namespace utility
}  // namespace zel
