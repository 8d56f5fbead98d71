// Payload memory handed out without zeroing, for a payload its producer writes in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelvio/utility/Memory.hpp"

namespace zel {

/// `size` bytes of undefined content: only for a producer that writes every byte before the message
/// leaves it (a remap into the whole frame), where zeroing first would be a second pass over it.
class OverwriteMemory final : public Memory {
   public:
    explicit OverwriteMemory(std::size_t size);
    ~OverwriteMemory() override;

    span<std::uint8_t> getData() override;
    span<const std::uint8_t> getData() const override;
    std::size_t getMaxSize() const override;
    std::size_t getOffset() const override;
    /// Shrinking keeps the storage; growing moves the bytes to larger storage, the added ones zero.
    void setSize(std::size_t size) override;

   private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
    std::size_t capacity_;
};

}  // namespace zel
