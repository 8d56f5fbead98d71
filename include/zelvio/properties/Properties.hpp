// Base of every settings struct sent to the device, and the one template that gives each struct its
// three encodings (libnop, JSON text, JSON as MessagePack) and its copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

enum class SerializationType : std::int32_t {
    LIBNOP = 0,
    JSON = 1,
    JSON_MSGPACK = 2,
};

class Properties {
   public:
    /// LIBNOP appends to `data`; JSON and JSON_MSGPACK replace its content; any other value throws
    /// std::invalid_argument("Unknown serialization type") and leaves `data` untouched.
    virtual void serialize(std::vector<std::uint8_t>& data, SerializationType type) const = 0;
    virtual std::unique_ptr<Properties> clone() const = 0;
    virtual ~Properties() = default;
};

namespace detail {

/// The JSON value of one member. nlohmann writes every enumeration as a signed number; ours keep the
/// signedness of their underlying type, so an unsigned one stays an unsigned number in MessagePack.
template <typename T>
nlohmann::json propertiesJsonValue(const T& value) {
    if constexpr(std::is_enum_v<T>) {
        return nlohmann::json(static_cast<std::underlying_type_t<T>>(value));
    } else {
        return nlohmann::json(value);
    }
}

template <typename T>
nlohmann::json propertiesJsonValue(const std::optional<T>& value) {
    if(!value) return nullptr;
    return propertiesJsonValue(*value);
}

}  // namespace detail

/// Implements the encodings of `Derived` from its libnop member list and its `to_json`.
template <typename Base, typename Derived>
class PropertiesSerializable : public Base {
   public:
    void serialize(std::vector<std::uint8_t>& data, SerializationType type) const override {
        const auto& self = static_cast<const Derived&>(*this);
        switch(type) {
            case SerializationType::JSON: {
                const nlohmann::json value = self;
                const auto text = value.dump();
                data.assign(text.begin(), text.end());
                return;
            }
            case SerializationType::JSON_MSGPACK: {
                const nlohmann::json value = self;
                data = nlohmann::json::to_msgpack(value);
                return;
            }
            case SerializationType::LIBNOP: {
                // Whatever the caller already holds stays in front: the schema builder appends.
                nop::Serializer<utility::VectorWriter> serializer{utility::VectorWriter(std::move(data))};
                const auto status = serializer.Write(self);
                if(!status) {
                    data.clear();
                    throw std::runtime_error(status.GetErrorMessage());
                }
                data = serializer.writer().take();
                return;
            }
        }
        throw std::invalid_argument("Unknown serialization type");
    }

    std::unique_ptr<Properties> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

}  // namespace zel

#define ZEL_PROPERTIES_JSON_MEMBER(member) zelJson[#member] = ::zel::detail::propertiesJsonValue(zelValue.member);

/// Declares the members of a settings struct once: the libnop structure (member order is the wire
/// order the device reads) and the JSON object (one key per member, named as the member).
#define ZEL_PROPERTIES_MEMBERS(Type, ...)                                                 \
    NOP_STRUCTURE(Type, __VA_ARGS__);                                                     \
    friend void to_json(nlohmann::json& zelJson, const Type& zelValue) {                  \
        zelJson = nlohmann::json::object();                                               \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(ZEL_PROPERTIES_JSON_MEMBER, __VA_ARGS__)) \
    }
