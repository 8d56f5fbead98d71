// The kind of a model file, told by the ending of its name.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zel {
namespace model {

enum class ModelType : std::int32_t {
    BLOB = 0,
    SUPERBLOB = 1,
    DLC = 2,
    NNARCHIVE = 3,
    OTHER = 4,
};

/// ".blob", ".superblob", ".dlc", ".tar"/".tar.gz"/".tar.xz", else OTHER; letter case counts and the
/// whole path text is tested.
ModelType readModelType(const std::filesystem::path& path);

}  // namespace model
}  // namespace zel
