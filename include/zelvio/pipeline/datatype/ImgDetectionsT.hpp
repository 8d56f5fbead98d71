// A list of detections of one item type plus the optional segmentation mask that names, per pixel,
// the detection covering it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {

/// The mask bytes are the payload (row-major, one byte per pixel holding a position in `detections`,
/// 255 for none); only its dimensions are fields. An empty payload means no mask.
template <typename DetectionT>
/// What detection messages share: the list of detections and an optional segmentation mask that says, per
/// pixel, which detection it belongs to.
class ImgDetectionsT : public Buffer {
   public:
    /// A message without detections or mask.
    ImgDetectionsT() = default;
    /// Ends the message.
    ~ImgDetectionsT() override;

    /// The mask's width in pixels (0 without a mask).
    std::size_t getSegmentationMaskWidth() const;
    /// The mask's height in pixels (0 without a mask).
    std::size_t getSegmentationMaskHeight() const;

    /// Throws std::runtime_error when width x height differs from the byte count.
    void setSegmentationMask(const std::vector<std::uint8_t>& data, std::size_t width, std::size_t height);
    /// As above, taking the bytes over without a copy (a mask can be as large as the message).
    void setSegmentationMask(std::vector<std::uint8_t>&& data, std::size_t width, std::size_t height);
    /// Takes a GRAY8 frame's whole payload with its width and height, unchecked against each other.
    void setSegmentationMask(ImgFrame& frame);
    /// Takes the pixels of an 8-bit single-channel matrix (or view), row by row.
    void setCvSegmentationMask(cv::Mat mask);

    /// The mask's bytes; empty without a mask.
    std::optional<std::vector<std::uint8_t>> getMaskData() const;
    /// The mask as a GRAY8 frame; empty without a mask.
    std::optional<ImgFrame> getSegmentationMask() const;
    /// A copy of the mask; throws when the dimensions are not valid or do not match the payload.
    std::optional<cv::Mat> getCvSegmentationMask(cv::MatAllocator* allocator = nullptr);
    /// 255 where the pixel names detection `index`, 0 elsewhere.
    std::optional<cv::Mat> getCvSegmentationMaskByIndex(std::uint8_t index, cv::MatAllocator* allocator = nullptr);
    /// 0 on the pixels of every detection labelled `classId`, 255 elsewhere.
    std::optional<cv::Mat> getCvSegmentationMaskByClass(std::uint8_t classId, cv::MatAllocator* allocator = nullptr);

    /// The mask's width in pixels.
    std::size_t segmentationMaskWidth = 0;
    /// The mask's height in pixels.
    std::size_t segmentationMaskHeight = 0;
    /// The detections, in the detector's order.
    std::vector<DetectionT> detections;
};

}  // namespace zel
