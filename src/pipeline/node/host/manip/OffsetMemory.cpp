// Offset views over engine buffers and over any message payload.
#include "pipeline/node/host/manip/OffsetMemory.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zel {

// Gives frame bytes a movable start, either over a payload owned elsewhere or over a byte vector
// of its own. A view made with offset shares the bytes but has its own start, so moving one leaves
// the other in place. Starts are clamped to the end, where the offset range is empty. Resizing
// acts differently in the two classes: one resizes the shared payload, the other only its own
// window.
OffsetMemory::~OffsetMemory() = default;

ConvertedOffsetMemory::ConvertedOffsetMemory(std::shared_ptr<Memory> memory) : ConvertedOffsetMemory(std::move(memory), 0) {}

// The null test must come before the clamp, which already reads the memory's size.
ConvertedOffsetMemory::ConvertedOffsetMemory(std::shared_ptr<Memory> memory, std::size_t offset) : memory_(std::move(memory)) {
    if(!memory_) throw std::invalid_argument("ConvertedOffsetMemory requires non-null memory");
    offset_ = std::min(offset, memory_->getData().size());
}

span<std::uint8_t> ConvertedOffsetMemory::getData() {
    return memory_->getData();
}

// The pointer leads to a non-const Memory even in a const method, so the cast is what selects the
// read-only overload.
span<const std::uint8_t> ConvertedOffsetMemory::getData() const {
    return static_cast<const Memory&>(*memory_).getData();
}

std::size_t ConvertedOffsetMemory::getMaxSize() const {
    return memory_->getMaxSize();
}

std::size_t ConvertedOffsetMemory::getOffset() const {
    return offset_;
}

// Other views on the same memory keep their old offsets when it shrinks; getOffsetData clamps
// again for that reason.
void ConvertedOffsetMemory::setSize(std::size_t size) {
    memory_->setSize(size);
    offset_ = std::min(offset_, memory_->getData().size());
}

void ConvertedOffsetMemory::setOffset(std::size_t n) {
    const std::size_t length = memory_->getData().size();
    // Compares n with the bytes left instead of adding first, as the sum could overflow. With 100
    // bytes and offset 30, n = 80 exceeds the 70 left and gives 100.
    offset_ = n > length - offset_ ? length : offset_ + n;
}

span<std::uint8_t> ConvertedOffsetMemory::getOffsetData() {
    auto data = memory_->getData();
    // The payload may have been shortened through another owner since the offset was set; the
    // range is then empty rather than out of bounds.
    const std::size_t start = std::min(offset_, data.size());
    return span<std::uint8_t>(data.data() + start, data.size() - start);
}

span<const std::uint8_t> ConvertedOffsetMemory::getOffsetData() const {
    auto data = static_cast<const Memory&>(*memory_).getData();
    const std::size_t start = std::min(offset_, data.size());
    return span<const std::uint8_t>(data.data() + start, data.size() - start);
}

std::shared_ptr<OffsetMemory> ConvertedOffsetMemory::offset(std::size_t n) {
    auto view = std::make_shared<ConvertedOffsetMemory>(memory_, offset_);
    view->setOffset(n);
    return view;
}

namespace impl {

_ImageManipMemory::_ImageManipMemory(std::size_t size) : buffer_(std::make_shared<std::vector<std::uint8_t>>(size, 0)), size_(size) {}

// Shares the vector instead of copying it; offset passes a start already clamped to the window.
_ImageManipMemory::_ImageManipMemory(std::shared_ptr<std::vector<std::uint8_t>> buffer, std::size_t size, std::size_t offset)
    : buffer_(std::move(buffer)), size_(size), offset_(offset) {}

// The whole window whatever the offset, with size_ as its length because the vector can be longer
// after a shrink.
span<std::uint8_t> _ImageManipMemory::getData() {
    return span<std::uint8_t>(buffer_->data(), size_);
}

span<const std::uint8_t> _ImageManipMemory::getData() const {
    return span<const std::uint8_t>(buffer_->data(), size_);
}

std::size_t _ImageManipMemory::getMaxSize() const {
    return size_;
}

std::size_t _ImageManipMemory::getOffset() const {
    return offset_;
}

void _ImageManipMemory::setSize(std::size_t size) {
    if(size > size_) {
        // Views made earlier may still use the old vector, so it is replaced, not resized, which
        // could move their bytes. Growing 10 bytes to 16 copies 10 and leaves 6 zeros.
        auto grown = std::make_shared<std::vector<std::uint8_t>>(size, 0);
        // The old vector may be longer than the window after a shrink; never copy past the new one.
        std::copy_n(buffer_->begin(), std::min(buffer_->size(), size), grown->begin());
        buffer_ = std::move(grown);
    }
    size_ = size;
    // A window shorter than the offset would make the offset range's length wrap around.
    offset_ = std::min(offset_, size_);
}

// Keeps offset_ at or below size_, which the unsigned subtraction in getOffsetData depends on.
void _ImageManipMemory::setOffset(std::size_t n) {
    offset_ = n > size_ - offset_ ? size_ : offset_ + n;
}

span<std::uint8_t> _ImageManipMemory::getOffsetData() {
    return span<std::uint8_t>(buffer_->data() + offset_, size_ - offset_);
}

span<const std::uint8_t> _ImageManipMemory::getOffsetData() const {
    return span<const std::uint8_t>(buffer_->data() + offset_, size_ - offset_);
}

std::shared_ptr<OffsetMemory> _ImageManipMemory::offset(std::size_t n) {
    const std::size_t moved = n > size_ - offset_ ? size_ : offset_ + n;
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<_ImageManipMemory>(new _ImageManipMemory(buffer_, size_, moved));
}

}  // namespace impl
}  // namespace zel
