// The number of frames a video file holds, as a demuxer sees them.
#pragma once

#include <cstdint>
#include <string>

namespace zel {
namespace utility {

/// Frames of the file's first video stream: the container's own count when it keeps one, else the
/// packets counted through the file (no decoding). std::runtime_error when the file cannot be read.
std::uint64_t countVideoFrames(const std::string& path);

}  // namespace utility
}  // namespace zel
