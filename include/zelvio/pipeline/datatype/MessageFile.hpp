// Message files: one message with a protobuf form saved to a file and loaded back.
#pragma once

#include <filesystem>

#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

namespace zel {
namespace utility {

/// Writes `message` to a message file: its protobuf bytes (without payload when `metadataOnly`) in
/// an envelope naming its schema. A path without extension gets ".zel". std::invalid_argument for a
/// path without a file name, std::runtime_error when the file cannot be written.
void saveMessageFile(const ProtoSerializable& message, const std::filesystem::path& path, bool metadataOnly = false);
/// Replaces `message` by the one stored in a message file of the same schema (".zel" added as by
/// saveMessageFile); std::runtime_error for a missing, unreadable or foreign file, with `message`
/// unchanged.
void loadMessageFile(ProtoSerializable& message, const std::filesystem::path& path);
/// The path of a message file: as given when it has an extension (the part of the file name from
/// its last dot; a name that only begins with a dot has none), else with ".zel" appended.
std::filesystem::path withDefaultProtoExtension(const std::filesystem::path& path);

}  // namespace utility
}  // namespace zel
