// The picture size and frame rate of a video file.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace zel {
namespace utility {

/// (width, height, frames per second) as the file's container reports them; throws
/// std::runtime_error "Failed to open video file" when no reader can open it.
std::tuple<std::uint64_t, std::uint64_t, double> getVideoSize(const std::string& path);

}  // namespace utility
}  // namespace zel
