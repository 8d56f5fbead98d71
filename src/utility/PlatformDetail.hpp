// Pieces of the platform utilities that tests drive with their own inputs.
#pragma once

#include <filesystem>
#include <string>

namespace zel {
namespace platform {
namespace detail {

/// The version text of an os-release file, or "Linux" when it holds none or cannot be read.
std::string readOsVersion(const std::filesystem::path& osRelease);

}  // namespace detail
}  // namespace platform
}  // namespace zel
