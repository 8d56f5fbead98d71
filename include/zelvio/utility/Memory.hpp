// The payload memory of a message: bytes in a vector, in a shared mapping or in link-layer packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvio/utility/span.hpp"

namespace zel {

class Memory {
   public:
    virtual ~Memory();

    virtual span<std::uint8_t> getData() = 0;
    virtual span<const std::uint8_t> getData() const = 0;
    /// Bytes the memory can hold without being replaced.
    virtual std::size_t getMaxSize() const = 0;
    /// Where the payload starts inside its backing store.
    virtual std::size_t getOffset() const = 0;
    virtual void setSize(std::size_t size) = 0;
};

}  // namespace zel
