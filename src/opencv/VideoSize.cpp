// Video file size and rate, read through OpenCV's video input.
#include "zelvio/utility/VideoSize.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/videoio.hpp>

namespace zel {
namespace utility {

std::tuple<std::uint64_t, std::uint64_t, double> getVideoSize(const std::string& path) {
    // Only the FFmpeg reader: the others would read a "%d" in the name as an image-sequence pattern
    // or hand the path to a media framework as a URI.
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    if(!capture.isOpened()) throw std::runtime_error("Failed to open video file");
    const double width = capture.get(cv::CAP_PROP_FRAME_WIDTH);
    const double height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    double fps = capture.get(cv::CAP_PROP_FPS);
    // A container without a rate reports 0 or NaN; 0 means "unknown" to the callers.
    if(!std::isfinite(fps) || fps < 0.0) fps = 0.0;
    return {static_cast<std::uint64_t>(std::max(width, 0.0)), static_cast<std::uint64_t>(std::max(height, 0.0)), fps};
}

}  // namespace utility
}  // namespace zel
