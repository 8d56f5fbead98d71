// Link form of a message reference inside another message's metadata: always libnop's nil byte.
// Referenced messages never travel inside the metadata (group members follow as packets of their
// own, RGBD frames only exist in memory), so the writer emits the placeholder and the reader accepts
// nothing but the placeholder, yielding an empty reference.
#pragma once

#include <memory>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/base/encoding.h>

#include "zelvio/pipeline/datatype/ADatatype.hpp"

namespace nop {

template <>
struct Encoding<std::shared_ptr<zel::ADatatype>> : EncodingIO<std::shared_ptr<zel::ADatatype>> {
    using Type = std::shared_ptr<zel::ADatatype>;

    static constexpr EncodingByte Prefix(const Type&) {
        return EncodingByte::Nil;
    }
    static constexpr std::size_t Size(const Type&) {
        return BaseEncodingSize(EncodingByte::Nil);
    }
    static constexpr bool Match(EncodingByte prefix) {
        return prefix == EncodingByte::Nil;
    }
    template <typename Writer>
    static Status<void> WritePayload(EncodingByte, const Type&, Writer*) {
        return {};
    }
    template <typename Reader>
    static Status<void> ReadPayload(EncodingByte, Type* value, Reader*) {
        value->reset();
        return {};
    }
};

}  // namespace nop
