// The file name rule of message files (ProtoSerializable::save and load).
#pragma once

#include <filesystem>

#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

namespace zel {
namespace utility {

/// The path of a message file: as given when it has an extension (the part of the file name from
/// its last dot; a name that only begins with a dot has none), else with ".zel" appended.
std::filesystem::path withDefaultProtoExtension(const std::filesystem::path& path);

}  // namespace utility
}  // namespace zel
