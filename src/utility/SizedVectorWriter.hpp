// A libnop writer for encodings made many times a second: the vector grows once, each write is inlined.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace utility {

/// Writes the same bytes as VectorWriter. libnop announces the size of the whole encoding before it
/// writes it, so the vector grows once to that size and every write is a copy behind a cursor. The
/// writes are forced inline: out of line, as the library compiled VectorWriter's, each four-byte
/// number cost a call, a range insert and a memcpy of unknown length, and a message encoded a fifth
/// slower than the same members encoded in place. A write past what was announced still fits; the
/// vector then doubles.
class SizedVectorWriter {
   public:
    nop::Status<void> Prepare(std::size_t size) {
        if(room() < size) buffer_.resize(used_ + size);
        return {};
    }
    [[gnu::always_inline]] nop::Status<void> Write(std::uint8_t byte) {
        if(room() == 0) grow(1);
        buffer_[used_++] = byte;
        return {};
    }
    [[gnu::always_inline]] nop::Status<void> Write(const void* begin, const void* end) {
        const auto* first = static_cast<const std::uint8_t*>(begin);
        const auto count = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - first);
        if(count == 0) return {};  // an empty range may come with null pointers, which memcpy must not see
        if(room() < count) grow(count);
        std::memcpy(buffer_.data() + used_, first, count);
        used_ += count;
        return {};
    }
    nop::Status<void> Skip(std::size_t padding, std::uint8_t value = 0x00) {
        if(padding == 0) return {};
        if(room() < padding) grow(padding);
        std::memset(buffer_.data() + used_, value, padding);
        used_ += padding;
        return {};
    }

    /// The bytes written so far; the writer is empty afterwards.
    std::vector<std::uint8_t> take() {
        buffer_.resize(used_);
        used_ = 0;
        return std::move(buffer_);
    }

   private:
    std::size_t room() const {
        return buffer_.size() - used_;
    }
    // Out of line, so that an inlined write stays a compare and a copy.
    [[gnu::noinline]] void grow(std::size_t count) {
        buffer_.resize(used_ + std::max(count, buffer_.size()));
    }

    std::vector<std::uint8_t> buffer_;
    // Bytes of buffer_ written; the rest is room a write may fill.
    std::size_t used_ = 0;
};

/// serializeNop through SizedVectorWriter: the same bytes, for a message's metadata.
template <typename T>
std::vector<std::uint8_t> serializeNopSized(const T& value) {
    nop::Serializer<SizedVectorWriter> serializer;
    auto status = serializer.Write(value);
    if(!status) throw std::runtime_error(std::string("libnop serialization failed: ") + status.GetErrorMessage());
    return serializer.writer().take();
}

}  // namespace utility
}  // namespace zel
