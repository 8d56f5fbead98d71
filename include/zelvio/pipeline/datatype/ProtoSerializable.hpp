// The interface of messages that have a protobuf form and a schema.
#pragma once

#include <cstdint>
#include <filesystem>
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

    /// Writes the message to a message file: its protobuf bytes (without payload when
    /// `metadataOnly`) in an envelope naming its schema. A path without extension gets ".zel".
    /// std::invalid_argument for a path without a file name, std::runtime_error when the file
    /// cannot be written.
    void save(const std::filesystem::path& path, bool metadataOnly = false) const;
    /// Replaces this message by the one stored in a message file of the same schema (".zel" added
    /// as by save); std::runtime_error for a missing, unreadable or foreign file, with the message
    /// unchanged.
    void load(const std::filesystem::path& path);
};

}  // namespace zel
