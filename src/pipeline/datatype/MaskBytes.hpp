// Checks and copies shared by the two mask carriers (detection messages and SegmentationMask).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "zelvio/utility/span.hpp"

namespace zel {
namespace detail {

/// width x height as an unsigned 64-bit product must equal the byte count; a product that leaves
/// 64 bits never matches.
inline void checkMaskSize(std::size_t bytes, std::uint64_t width, std::uint64_t height) {
    std::uint64_t product = 0;
    if(__builtin_mul_overflow(width, height, &product) || product != bytes) {
        throw std::runtime_error("SegmentationMask: data size does not match width*height");
    }
}

/// The pixels of an 8-bit single-channel matrix, row by row, without row padding.
inline std::vector<std::uint8_t> gatherCvMask(const cv::Mat& mask) {
    if(mask.type() != CV_8UC1) {
        throw std::runtime_error("SetCvSegmentationMask: Mask must be of INT8 type, got opencv type " + cv::typeToString(mask.type()) + ".");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(mask.rows) * static_cast<std::size_t>(mask.cols));
    if(mask.isContinuous()) {
        if(!bytes.empty()) std::memcpy(bytes.data(), mask.data, bytes.size());
    } else {
        for(int row = 0; row < mask.rows; ++row) {
            std::memcpy(bytes.data() + static_cast<std::size_t>(row) * mask.cols, mask.ptr(row), static_cast<std::size_t>(mask.cols));
        }
    }
    return bytes;
}

/// A height x width copy of the payload, allocated through `allocator` when one is given. The
/// dimensions must fit an int and their product must equal the payload size.
inline cv::Mat copyCvMask(span<const std::uint8_t> payload, std::size_t width, std::size_t height, cv::MatAllocator* allocator) {
    const std::uint64_t required = static_cast<std::uint64_t>(width) * height;
    if(required != payload.size()) {
        throw std::runtime_error(
            fmt::format("Segmentation mask data size does not match the expected size, required {}, actual {}.", required, payload.size()));
    }
    if(width > static_cast<std::size_t>(std::numeric_limits<int>::max()) || height > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("Segmentation mask dimensions exceed the matrix limits");
    }
    const cv::Mat view(static_cast<int>(height), static_cast<int>(width), CV_8UC1, const_cast<std::uint8_t*>(payload.data()));
    cv::Mat copy;
    if(allocator != nullptr) copy.allocator = allocator;
    view.copyTo(copy);
    return copy;
}

}  // namespace detail
}  // namespace zel
