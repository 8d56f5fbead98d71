// The interface of messages that have a protobuf form and a schema.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class ProtoSerializable {
   public:
    /// A message kind's protobuf schema: its full message name and a serialized FileDescriptorSet.
    struct SchemaPair {
        std::string schemaName;
        std::string schema;
    };

    virtual ~ProtoSerializable();

    /// The protobuf wire bytes of the message; `metadataOnly` leaves the payload bytes out.
    virtual std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const = 0;
    virtual void deserializeProto(const std::vector<std::uint8_t>& data) = 0;
    virtual SchemaPair serializeSchema() const = 0;
};

}  // namespace zel
