// Byte views with a movable start offset: the memory the image manipulation engine and its stages
// read and write frames through.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zelvio/utility/Memory.hpp"

namespace zel {

/// A payload memory whose visible range starts `getOffset()` bytes in; offsets never pass the end.
class OffsetMemory : public Memory {
   public:
    ~OffsetMemory() override;
    /// Moves the start offset n bytes further (clamped to the end).
    virtual void setOffset(std::size_t n) = 0;
    /// The bytes from the start offset to the end.
    virtual span<std::uint8_t> getOffsetData() = 0;
    virtual span<const std::uint8_t> getOffsetData() const = 0;
    /// A new view over the same bytes whose start offset is n bytes further (clamped to the end).
    virtual std::shared_ptr<OffsetMemory> offset(std::size_t n) = 0;
};

/// An offset view onto any other payload memory (a frame that came from a device, for instance).
class ConvertedOffsetMemory final : public OffsetMemory {
   public:
    /// Throws std::invalid_argument for an empty pointer.
    explicit ConvertedOffsetMemory(std::shared_ptr<Memory> memory);
    ConvertedOffsetMemory(std::shared_ptr<Memory> memory, std::size_t offset);

    span<std::uint8_t> getData() override;
    span<const std::uint8_t> getData() const override;
    std::size_t getMaxSize() const override;
    std::size_t getOffset() const override;
    /// Resizes the underlying memory; the offset is pulled back when the data became shorter.
    void setSize(std::size_t size) override;
    void setOffset(std::size_t n) override;
    span<std::uint8_t> getOffsetData() override;
    span<const std::uint8_t> getOffsetData() const override;
    std::shared_ptr<OffsetMemory> offset(std::size_t n) override;

   private:
    std::shared_ptr<Memory> memory_;
    std::size_t offset_ = 0;
};

namespace impl {

/// A window onto a zero-filled byte vector that views made with `offset` share.
class _ImageManipMemory final : public OffsetMemory {
   public:
    /// `size` zero bytes.
    explicit _ImageManipMemory(std::size_t size);

    span<std::uint8_t> getData() override;
    span<const std::uint8_t> getData() const override;
    std::size_t getMaxSize() const override;
    std::size_t getOffset() const override;
    /// Shrinking shortens the window (and pulls the offset back into it); growing moves the bytes
    /// to a new zero-filled vector, leaving views made earlier on the old one.
    void setSize(std::size_t size) override;
    void setOffset(std::size_t n) override;
    span<std::uint8_t> getOffsetData() override;
    span<const std::uint8_t> getOffsetData() const override;
    std::shared_ptr<OffsetMemory> offset(std::size_t n) override;

   private:
    _ImageManipMemory(std::shared_ptr<std::vector<std::uint8_t>> buffer, std::size_t size, std::size_t offset);

    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
};

/// A shared, zero-filled scratch array of typed elements.
template <typename T>
class _ImageManipBuffer {
   public:
    explicit _ImageManipBuffer(std::size_t size) : data_(size, T{}) {}
    T* data() {
        return data_.data();
    }
    std::size_t size() const {
        return data_.size();
    }

   private:
    std::vector<T> data_;
};

}  // namespace impl
}  // namespace zel
