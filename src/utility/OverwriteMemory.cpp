// Payload memory handed out without zeroing.
#include "utility/OverwriteMemory.hpp"

#include <algorithm>
#include <cstring>

namespace zel {

namespace {
// A plain array new leaves the bytes as they are: the one allocation of C++17 that does not
// value-initialise them (std::make_unique zeroes every byte).
std::unique_ptr<std::uint8_t[]> uninitialised(std::size_t size) {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}
}  // namespace

OverwriteMemory::OverwriteMemory(std::size_t size) : bytes_(uninitialised(size)), size_(size), capacity_(size) {}

OverwriteMemory::~OverwriteMemory() = default;

span<std::uint8_t> OverwriteMemory::getData() {
    return {bytes_.get(), size_};
}

span<const std::uint8_t> OverwriteMemory::getData() const {
    return {bytes_.get(), size_};
}

std::size_t OverwriteMemory::getMaxSize() const {
    return capacity_;
}

std::size_t OverwriteMemory::getOffset() const {
    return 0;
}

void OverwriteMemory::setSize(std::size_t size) {
    if(size > capacity_) {
        auto larger = uninitialised(size);
        std::copy(bytes_.get(), bytes_.get() + size_, larger.get());
        bytes_ = std::move(larger);
        capacity_ = size;
    }
    // Bytes a resize adds are zero, as for every other payload memory.
    if(size > size_) std::memset(bytes_.get() + size_, 0, size - size_);
    size_ = size;
}

}  // namespace zel
