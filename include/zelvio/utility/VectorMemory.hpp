// Payload memory that is itself a byte vector.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/utility/Memory.hpp"

namespace zel {

class VectorMemory : public std::vector<std::uint8_t>, public Memory {
   public:
    VectorMemory() = default;
    /// `size` zero bytes.
    explicit VectorMemory(std::size_t size);
    VectorMemory(const std::vector<std::uint8_t>& bytes);
    VectorMemory(std::vector<std::uint8_t>&& bytes);
    ~VectorMemory() override;

    span<std::uint8_t> getData() override;
    span<const std::uint8_t> getData() const override;
    /// The vector's capacity.
    std::size_t getMaxSize() const override;
    std::size_t getOffset() const override;
    /// Resizes the vector; added bytes are zero and shrinking keeps the capacity.
    void setSize(std::size_t size) override;
};

}  // namespace zel
