// Binary encoding of everything exchanged with the device (libnop), with the library's additions:
// std::optional and std::variant encodings, a growable writer and bounds-checked readers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nop/base/encoding.h>

// Enumerations travel as their underlying integer. The encoding libnop ships for them reads and
// writes the enumeration through a pointer to that integer type, which the optimiser may assume never
// changes the enumeration: at -O2 a value decoded into a temporary (an optional or a variant member)
// came back as its default. Ours converts by value, so it must replace libnop's before its serializer
// header is seen; a translation unit that includes that header first stops here instead of mixing the
// two.
#ifdef LIBNOP_INCLUDE_NOP_BASE_ENUM_H_
#error "include zelvio/utility/Serialization.hpp before any libnop serializer header"
#endif
#define LIBNOP_INCLUDE_NOP_BASE_ENUM_H_

namespace nop {

template <typename T, typename ReturnType = void>
using EnableIfEnum = typename std::enable_if<std::is_enum<T>::value, ReturnType>::type;

template <typename T>
struct Encoding<T, EnableIfEnum<T>> : EncodingIO<T> {
    using Integer = std::underlying_type_t<T>;

    static constexpr EncodingByte Prefix(const T& value) {
        return Encoding<Integer>::Prefix(static_cast<Integer>(value));
    }
    static constexpr std::size_t Size(const T& value) {
        return Encoding<Integer>::Size(static_cast<Integer>(value));
    }
    static constexpr bool Match(EncodingByte prefix) {
        return Encoding<Integer>::Match(prefix);
    }
    template <typename Writer>
    static Status<void> WritePayload(EncodingByte prefix, const T& value, Writer* writer) {
        return Encoding<Integer>::WritePayload(prefix, static_cast<Integer>(value), writer);
    }
    template <typename Reader>
    static Status<void> ReadPayload(EncodingByte prefix, T* value, Reader* reader) {
        Integer raw{};
        auto status = Encoding<Integer>::ReadPayload(prefix, &raw, reader);
        if(!status) return status;
        *value = static_cast<T>(raw);
        return {};
    }
};

}  // namespace nop

#include <nop/serializer.h>
#include <nop/status.h>
#include <nop/structure.h>
#include <nop/utility/pedantic_buffer_reader.h>

namespace nop {

// std::optional: Nil when empty, else the value's own encoding (the bytes of nop::Optional).
template <typename T>
struct Encoding<std::optional<T>> : EncodingIO<std::optional<T>> {
    using Type = std::optional<T>;

    static constexpr EncodingByte Prefix(const Type& value) {
        return value ? Encoding<T>::Prefix(*value) : EncodingByte::Nil;
    }
    static constexpr std::size_t Size(const Type& value) {
        return value ? Encoding<T>::Size(*value) : BaseEncodingSize(EncodingByte::Nil);
    }
    static constexpr bool Match(EncodingByte prefix) {
        return prefix == EncodingByte::Nil || Encoding<T>::Match(prefix);
    }
    template <typename Writer>
    static Status<void> WritePayload(EncodingByte prefix, const Type& value, Writer* writer) {
        if(value) return Encoding<T>::WritePayload(prefix, *value, writer);
        return {};
    }
    template <typename Reader>
    static Status<void> ReadPayload(EncodingByte prefix, Type* value, Reader* reader) {
        if(prefix == EncodingByte::Nil) {
            value->reset();
            return {};
        }
        T temp{};
        auto status = Encoding<T>::ReadPayload(prefix, &temp, reader);
        if(!status) return status;
        *value = std::move(temp);
        return {};
    }
};

// std::variant: Variant prefix, int32 index, the alternative's encoding.
template <typename... Ts>
struct Encoding<std::variant<Ts...>> : EncodingIO<std::variant<Ts...>> {
    using Type = std::variant<Ts...>;

    static constexpr EncodingByte Prefix(const Type&) {
        return EncodingByte::Variant;
    }
    static constexpr std::size_t Size(const Type& value) {
        return BaseEncodingSize(EncodingByte::Variant) + Encoding<std::int32_t>::Size(static_cast<std::int32_t>(value.index()))
               + std::visit([](const auto& element) { return Encoding<std::decay_t<decltype(element)>>::Size(element); }, value);
    }
    static constexpr bool Match(EncodingByte prefix) {
        return prefix == EncodingByte::Variant;
    }
    template <typename Writer>
    static Status<void> WritePayload(EncodingByte, const Type& value, Writer* writer) {
        auto status = Encoding<std::int32_t>::Write(static_cast<std::int32_t>(value.index()), writer);
        if(!status) return status;
        return std::visit([writer](const auto& element) { return Encoding<std::decay_t<decltype(element)>>::Write(element, writer); }, value);
    }
    template <typename Reader>
    static Status<void> ReadPayload(EncodingByte, Type* value, Reader* reader) {
        std::int32_t index = 0;
        auto status = Encoding<std::int32_t>::Read(&index, reader);
        if(!status) return status;
        if(index < 0 || index >= static_cast<std::int32_t>(sizeof...(Ts))) return ErrorStatus::UnexpectedVariantType;
        return readAlternative<0>(index, value, reader);
    }

   private:
    template <std::size_t I, typename Reader>
    static Status<void> readAlternative(std::int32_t index, Type* value, Reader* reader) {
        if constexpr(I < sizeof...(Ts)) {
            if(static_cast<std::size_t>(index) == I) {
                std::variant_alternative_t<I, Type> element{};
                auto status = Encoding<decltype(element)>::Read(&element, reader);
                if(!status) return status;
                value->template emplace<I>(std::move(element));
                return {};
            }
            return readAlternative<I + 1>(index, value, reader);
        } else {
            return ErrorStatus::UnexpectedVariantType;
        }
    }
};

}  // namespace nop

namespace zel {
namespace utility {

/// A libnop writer that appends to a byte vector it owns. libnop announces the size of the whole
/// encoding before it writes it, so the vector grows once to that size and every write is a copy
/// behind a cursor. The writes are forced inline: out of line, as the library compiled them when
/// they appended to the vector, each four-byte number cost a call, a range insert and a memcpy of
/// unknown length. A write past what was announced still fits; the vector then doubles.
class VectorWriter {
   public:
    VectorWriter() = default;
    /// Appends after the bytes of `initial`.
    explicit VectorWriter(std::vector<std::uint8_t> initial) : buffer_(std::move(initial)), used_(buffer_.size()) {}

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

    /// The bytes written so far (after the initial ones); the writer is empty afterwards.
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

/// libnop's bounds-checked reader, except that an empty read copies nothing: decoding an empty
/// string or byte list hands it the null data pointer of an empty container, which must never
/// reach memcpy.
class BoundedReader : public nop::PedanticBufferReader {
   public:
    using nop::PedanticBufferReader::PedanticBufferReader;
    using nop::PedanticBufferReader::Read;

    template <typename T, typename Enable = nop::EnableIfArithmetic<T>>
    nop::Status<void> Read(T* begin, T* end) {
        if(begin == end) return {};
        return nop::PedanticBufferReader::Read(begin, end);
    }
};

/// Thrown when bytes do not decode as the expected libnop structure.
class NopDecodeError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

/// Encodes `value` with libnop.
template <typename T>
std::vector<std::uint8_t> serializeNop(const T& value) {
    nop::Serializer<VectorWriter> serializer;
    auto status = serializer.Write(value);
    if(!status) throw std::runtime_error(std::string("libnop serialization failed: ") + status.GetErrorMessage());
    return serializer.writer().take();
}

/// Appends the libnop encoding of `value` to `out`.
template <typename T>
void serializeNop(const T& value, std::vector<std::uint8_t>& out) {
    nop::Serializer<VectorWriter> serializer{VectorWriter(std::move(out))};
    auto status = serializer.Write(value);
    out = serializer.writer().take();
    if(!status) throw std::runtime_error(std::string("libnop serialization failed: ") + status.GetErrorMessage());
}

/// Decodes `value` from exactly the bytes given (never reads past them); throws NopDecodeError
/// with libnop's own message ("Read Limit Reached", "Invalid Member Count", ...).
template <typename T>
void deserializeNop(const std::uint8_t* data, std::size_t size, T& value) {
    nop::Deserializer<BoundedReader> deserializer{data, size};
    auto status = deserializer.Read(&value);
    if(!status) throw NopDecodeError(status.GetErrorMessage());
}

template <typename T>
void deserializeNop(const std::vector<std::uint8_t>& data, T& value) {
    deserializeNop(data.data(), data.size(), value);
}

template <typename T>
T deserializeNop(const std::uint8_t* data, std::size_t size) {
    T value{};
    deserializeNop(data, size, value);
    return value;
}

}  // namespace utility
}  // namespace zel
