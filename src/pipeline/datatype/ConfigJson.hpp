// The JSON keys under which configuration messages that carry the message header write it.
#pragma once

#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace detail {

// nlohmann writes every enumeration as a signed integer; codes over unsigned types are written as
// unsigned integers, as their members are.
template <typename E>
constexpr std::underlying_type_t<E> underlying(E value) {
    return static_cast<std::underlying_type_t<E>>(value);
}

template <typename E>
std::optional<std::underlying_type_t<E>> underlying(const std::optional<E>& value) {
    if(!value) return std::nullopt;
    return underlying(*value);
}

inline void writeBufferHeaderJson(nlohmann::json& j, const Buffer& buffer) {
    j["Buffer::sequenceNum"] = buffer.sequenceNum;
    j["Buffer::ts"] = nlohmann::json{{"sec", buffer.ts.sec}, {"nsec", buffer.ts.nsec}};
    j["Buffer::tsDevice"] = nlohmann::json{{"sec", buffer.tsDevice.sec}, {"nsec", buffer.tsDevice.nsec}};
    if(buffer.tsSystem)
        j["Buffer::tsSystem"] = nlohmann::json{{"sec", buffer.tsSystem->sec}, {"nsec", buffer.tsSystem->nsec}};
    else
        j["Buffer::tsSystem"] = nullptr;
}

}  // namespace detail
}  // namespace zel
