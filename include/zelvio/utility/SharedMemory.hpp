// Payload memory mapped from a file descriptor that can travel to another process.
#pragma once

#include <cstdint>

#include "zelvio/utility/Memory.hpp"

namespace zel {

/// Owns the descriptor and a shared read-write mapping of the whole file. An empty file has no
/// mapping and an empty payload. The file's size must change only through this object while mapped.
class SharedMemory : public Memory {
   public:
    /// Takes ownership of `fd` and maps the whole file. Throws std::runtime_error when the file's
    /// size cannot be read or the mapping fails; the descriptor is closed in that case.
    explicit SharedMemory(long fd);
    /// Takes ownership of `fd`, sets the file's size to `size` and maps it. Throws
    /// std::runtime_error "Failed to set shared memory size" when the size cannot be set.
    SharedMemory(long fd, std::size_t size);
    ~SharedMemory() override;

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    /// Maps the file first when no mapping exists (or the file changed size).
    span<std::uint8_t> getData() override;
    /// The current mapping, never larger than the file; empty while nothing is mapped.
    span<const std::uint8_t> getData() const override;
    /// The file's current size.
    std::size_t getMaxSize() const override;
    /// The descriptor's current file position.
    std::size_t getOffset() const override;
    /// Resizes the file and maps it anew; the payload's address may change, its bytes stay.
    void setSize(std::size_t size) override;

    long getFd() const;

   private:
    void map();
    void unmap();

    long fd_ = -1;
    std::uint8_t* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
};

}  // namespace zel
