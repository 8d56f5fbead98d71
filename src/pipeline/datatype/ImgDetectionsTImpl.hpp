// Segmentation masks of detection messages: setting from bytes, frames and matrices, reading back
// whole, per detection and per class, with every size checked before a matrix is laid over the bytes.
// Included by the sources that instantiate the template for one item type.
#pragma once

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "pipeline/datatype/MaskBytes.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsT.hpp"

namespace zel {

// Keeps a mask of one byte per pixel in the message's data buffer, beside a width and a height
// that say how to read it. The setters replace the bytes and then both sizes, and the three have
// to stay in step. getMaskData and getSegmentationMask hand out copies; the per-index and
// per-class readers build on getCvSegmentationMask and pass on its empty result when no mask is
// stored. A mask byte is the position of a detection in the detections list, which is how those
// two readers pick their pixels.
template <typename DetectionT>
ImgDetectionsT<DetectionT>::~ImgDetectionsT() = default;

template <typename DetectionT>
std::size_t ImgDetectionsT<DetectionT>::getSegmentationMaskWidth() const {
    return segmentationMaskWidth;
}

template <typename DetectionT>
std::size_t ImgDetectionsT<DetectionT>::getSegmentationMaskHeight() const {
    return segmentationMaskHeight;
}

template <typename DetectionT>
void ImgDetectionsT<DetectionT>::setSegmentationMask(const std::vector<std::uint8_t>& bytes, std::size_t width, std::size_t height) {
    // Runs before any member changes, so a throw leaves the earlier mask and its sizes in place.
    detail::checkMaskSize(bytes.size(), width, height);
    setData(std::vector<std::uint8_t>(bytes));
    segmentationMaskWidth = width;
    segmentationMaskHeight = height;
}

template <typename DetectionT>
void ImgDetectionsT<DetectionT>::setSegmentationMask(std::vector<std::uint8_t>&& bytes, std::size_t width, std::size_t height) {
    // The size has to be read before the bytes are moved away; afterwards the vector may be empty.
    detail::checkMaskSize(bytes.size(), width, height);
    setData(std::move(bytes));
    segmentationMaskWidth = width;
    segmentationMaskHeight = height;
}

template <typename DetectionT>
void ImgDetectionsT<DetectionT>::setSegmentationMask(ImgFrame& frame) {
    // GRAY8 has one byte per pixel, as the mask readers expect; another type throws before the
    // stored mask is touched.
    if(frame.getType() != ImgFrame::Type::GRAY8) throw std::runtime_error("SegmentationMask: ImgFrame type must be GRAY8");
    const auto pixels = frame.getData();
    // Copies the pixels out of the view, so later changes to the frame do not reach this message.
    setData(std::vector<std::uint8_t>(pixels.begin(), pixels.end()));
    segmentationMaskWidth = frame.getWidth();
    segmentationMaskHeight = frame.getHeight();
}

template <typename DetectionT>
void ImgDetectionsT<DetectionT>::setCvSegmentationMask(cv::Mat mask) {
    // Gathering into a separate vector comes first, so a throw here keeps the old mask.
    auto bytes = detail::gatherCvMask(mask);
    setData(std::move(bytes));
    segmentationMaskWidth = static_cast<std::size_t>(mask.cols);
    segmentationMaskHeight = static_cast<std::size_t>(mask.rows);
}

template <typename DetectionT>
std::optional<std::vector<std::uint8_t>> ImgDetectionsT<DetectionT>::getMaskData() const {
    const auto payload = getData();
    // No payload means no mask: getSegmentationMask relies on this nullopt to avoid building a
    // frame without pixels.
    if(payload.empty()) return std::nullopt;
    return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

template <typename DetectionT>
std::optional<ImgFrame> ImgDetectionsT<DetectionT>::getSegmentationMask() const {
    auto bytes = getMaskData();
    if(!bytes) return std::nullopt;
    ImgFrame frame;
    frame.setWidth(static_cast<unsigned int>(segmentationMaskWidth));
    frame.setHeight(static_cast<unsigned int>(segmentationMaskHeight));
    frame.setType(ImgFrame::Type::GRAY8);
    frame.setBufferMetadataFrom(this);
    frame.setData(std::move(*bytes));
    return frame;
}

template <typename DetectionT>
std::optional<cv::Mat> ImgDetectionsT<DetectionT>::getCvSegmentationMask(cv::MatAllocator* allocator) {
    const auto payload = getData();
    if(payload.data() == nullptr || payload.empty()) return std::nullopt;
    // cv::Mat counts rows and columns in int, so larger sizes are refused before narrowing. The
    // empty test comes first: without a payload the answer is nullopt even when both sizes are 0,
    // while a payload with a zero size throws.
    if(segmentationMaskWidth == 0 || segmentationMaskHeight == 0 || segmentationMaskWidth > std::numeric_limits<int>::max()
       || segmentationMaskHeight > std::numeric_limits<int>::max()) {
        throw std::runtime_error("Segmentation mask metadata not valid (width or height <= 0).");
    }
    return detail::copyCvMask(payload, segmentationMaskWidth, segmentationMaskHeight, allocator);
}

template <typename DetectionT>
std::optional<cv::Mat> ImgDetectionsT<DetectionT>::getCvSegmentationMaskByIndex(std::uint8_t index, cv::MatAllocator* allocator) {
    auto mask = getCvSegmentationMask(allocator);
    if(!mask) return std::nullopt;
    cv::Mat result;
    // CMP_EQ writes 255 where the byte equals the index and 0 elsewhere: bytes 0 1 1 with index 1
    // give 0 255 255. An index that no pixel holds gives a matrix of zeros.
    cv::compare(*mask, cv::Scalar(static_cast<double>(index)), result, cv::CMP_EQ);
    return result;
}

template <typename DetectionT>
std::optional<cv::Mat> ImgDetectionsT<DetectionT>::getCvSegmentationMaskByClass(std::uint8_t classId, cv::MatAllocator* allocator) {
    auto mask = getCvSegmentationMask(allocator);
    if(!mask) return std::nullopt;
    // Starts at 255 everywhere, and the pixels of matching detections become 0, the reverse of the
    // per-index result. With mask bytes 0 1 255, labels 7 and 3 and classId 7, only position 0
    // matches and the result is 0 255 255.
    cv::Mat result(mask->rows, mask->cols, CV_8UC1, cv::Scalar(255));
    // A mask byte can only name positions 0 to 255; later detections cover no pixel. The position
    // counter is wide so that lists of 256 or more detections still end.
    const std::size_t named = std::min<std::size_t>(detections.size(), 256);
    for(std::size_t i = 0; i < named; ++i) {
        if(detections[i].label != classId) continue;
        cv::Mat pixels;
        cv::compare(*mask, cv::Scalar(static_cast<double>(i)), pixels, cv::CMP_EQ);
        // Clears only this detection's pixels and keeps those cleared before, so several
        // detections of one class add up to their union.
        result.setTo(0, pixels);
    }
    return result;
}

}  // namespace zel
