// Base of every settings struct sent to the device, and the one template that gives each struct its
// three encodings (libnop, JSON text, JSON as MessagePack) and its copy.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
            case SerializationType::LIBNOP:
                utility::serializeNop(self, data);
                return;
        }
        throw std::invalid_argument("Unknown serialization type");
    }

    std::unique_ptr<Properties> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

}  // namespace zel
