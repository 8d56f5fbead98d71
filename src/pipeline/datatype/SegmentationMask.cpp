// Per-pixel class masks: setters from bytes, frames and matrices, and the per-index queries.
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "pipeline/datatype/MaskBytes.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Keeps a mask of one byte per pixel, where the byte is a class index, next to its width, height
// and labels. The setters replace payload and dimensions together, except setSize, which changes
// the dimensions alone. The per-index queries either scan the payload directly or go through an
// OpenCV matrix to find contours and boxes. Pixels are stored row by row without padding, so the
// pixel at x, y is byte y * width + x.
SegmentationMask::SegmentationMask(const std::vector<std::uint8_t>& data, std::size_t width, std::size_t height) {
    setMask(data, width, height);
}

SegmentationMask::~SegmentationMask() = default;

void SegmentationMask::setMask(const std::vector<std::uint8_t>& bytes, std::size_t w, std::size_t h) {
    // Checked before anything is written, so a refused size leaves the previous mask intact.
    detail::checkMaskSize(bytes.size(), w, h);
    setData(std::vector<std::uint8_t>(bytes));
    width = w;
    height = h;
}

void SegmentationMask::setMask(std::vector<std::uint8_t>&& bytes, std::size_t w, std::size_t h) {
    // The size has to be read here, before the move below empties the vector.
    detail::checkMaskSize(bytes.size(), w, h);
    setData(std::move(bytes));
    width = w;
    height = h;
}

void SegmentationMask::setMask(span<const std::uint8_t> bytes, std::size_t w, std::size_t h) {
    detail::checkMaskSize(bytes.size(), w, h);
    // Resizes the existing memory object and copies into it, where the vector overloads hand over
    // a whole new buffer.
    data->setSize(bytes.size());
    if(!bytes.empty()) std::memcpy(getData().data(), bytes.data(), bytes.size());
    width = w;
    height = h;
}

void SegmentationMask::setMask(ImgFrame& frame) {
    if(frame.getType() != ImgFrame::Type::GRAY8) throw std::runtime_error("SegmentationMask: ImgFrame type must be GRAY8");
    const std::uint64_t w = frame.getWidth();
    const std::uint64_t h = frame.getHeight();
    const std::uint64_t stride = frame.getStride();
    const auto source = frame.getData();
    // Rows without padding already have the mask's layout, so the buffer goes through the ordinary
    // size check and copy in one piece.
    if(stride == w) {
        setMask(span<const std::uint8_t>(source.data(), source.size()), w, h);
    } else {
        // The last row needs only its own w bytes, not a full stride.
        const std::uint64_t needed = h == 0 ? 0 : w + stride * (h - 1);
        // For w = 4, h = 3 and stride = 6 the source needs 4 + 6 * 2 = 16 bytes, not 18. The
        // zero-height case is handled apart because h - 1 would wrap around.
        if(source.size() < needed) {
            throw std::runtime_error("SegmentationMask: ImgFrame data size does not match width/height/stride");
        }
        data->setSize(static_cast<std::size_t>(w * h));
        auto out = getData();
        // Drops the row padding: with w = 4 and stride = 6, row 2 is read from offset 12 and
        // written to offset 8.
        for(std::uint64_t row = 0; row < h; ++row) std::memcpy(out.data() + row * w, source.data() + row * stride, static_cast<std::size_t>(w));
        width = w;
        height = h;
    }
    // Reached only once the pixels are accepted, so a rejected frame does not alter the mask's
    // transformation or metadata.
    setTransformation(frame.transformation);
    setBufferMetadataFrom(&frame);
}

// Sizes the payload and returns a writable view, letting the caller fill the pixels in place.
// Nothing is cleared here, so the caller has to write every byte.
span<std::uint8_t> SegmentationMask::prepareMask(std::size_t w, std::size_t h) {
    std::uint64_t size = 0;
    // A wrapped product would allocate far too little: 2^32 x 2^32 comes out as 0 in 64 bits.
    if(__builtin_mul_overflow(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), &size)) {
        throw std::runtime_error("SegmentationMask: data size does not match width*height");
    }
    data->setSize(static_cast<std::size_t>(size));
    width = w;
    height = h;
    return getData();
}

// The payload is not resized or checked; hasValidMask tells whether it still fits the new
// dimensions.
void SegmentationMask::setSize(std::size_t w, std::size_t h) {
    width = w;
    height = h;
}

std::size_t SegmentationMask::getWidth() const {
    return width;
}

std::size_t SegmentationMask::getHeight() const {
    return height;
}

std::vector<std::uint8_t> SegmentationMask::getMaskData() const {
    const auto payload = getData();
    return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

bool SegmentationMask::hasValidMask() const {
    std::uint64_t product = 0;
    // An overflowing product counts as invalid, while a 0 x 0 mask with an empty payload counts as
    // valid.
    return !__builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), &product) && product == getData().size();
}

void SegmentationMask::setLabels(const std::vector<std::string>& newLabels) {
    labels = newLabels;
}

std::vector<std::string> SegmentationMask::getLabels() const {
    return labels;
}

void SegmentationMask::setCvMask(cv::Mat mask) {
    auto bytes = detail::gatherCvMask(mask);
    setData(std::move(bytes));
    width = static_cast<std::size_t>(mask.cols);
    height = static_cast<std::size_t>(mask.rows);
}

cv::Mat SegmentationMask::getCvMask(cv::MatAllocator* allocator) {
    const auto payload = getData();
    if(payload.data() == nullptr || payload.empty()) return {};
    return detail::copyCvMask(payload, width, height, allocator);
}

ImgFrame SegmentationMask::getFrame() const {
    ImgFrame frame;
    frame.setBufferMetadataFrom(this);
    if(transformation) frame.transformation = *transformation;
    // Without pixels the frame carries only metadata and transformation; its type and dimensions
    // are not set.
    if(!getData().empty()) {
        frame.setWidth(static_cast<unsigned int>(width));
        frame.setHeight(static_cast<unsigned int>(height));
        frame.setType(ImgFrame::Type::GRAY8);
        frame.setData(getMaskData());
    }
    return frame;
}

std::optional<std::uint32_t> SegmentationMask::getArea(std::uint8_t index) const {
    const auto payload = getData();
    if(payload.empty()) return std::nullopt;
    const auto count = static_cast<std::uint32_t>(std::count(payload.begin(), payload.end(), index));
    // An index that does not occur gives no value, so callers never receive an area of 0.
    if(count == 0) return std::nullopt;
    return count;
}

std::optional<Point2f> SegmentationMask::getCentroid(std::uint8_t index) const {
    const auto payload = getData();
    if(payload.empty() || width == 0 || height == 0) return std::nullopt;
    // Only whole rows inside the payload are visited: a payload shorter than width x height is
    // never read past its end.
    const std::uint64_t rows = std::min<std::uint64_t>(height, payload.size() / width);
    std::uint64_t count = 0;
    std::uint64_t sumX = 0;
    std::uint64_t sumY = 0;
    for(std::uint64_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = payload.data() + y * width;
        for(std::uint64_t x = 0; x < width; ++x) {
            if(row[x] != index) continue;
            ++count;
            sumX += x;
            sumY += y;
        }
    }
    if(count == 0) return std::nullopt;
    // The mean pixel position is divided by the width to give a relative coordinate: pixels at x =
    // 1 and x = 2 in a mask 4 wide give 1.5 / 4 = 0.375.
    const float cx = (static_cast<float>(sumX) / static_cast<float>(count)) / static_cast<float>(width);
    const float cy = (static_cast<float>(sumY) / static_cast<float>(count)) / static_cast<float>(height);
    return Point2f(cx, cy, true);
}

// Matches become 1 and the rest 0, unlike getCvMaskByIndex, where matches are 255.
std::vector<std::uint8_t> SegmentationMask::getMaskByIndex(std::uint8_t index) const {
    const auto payload = getData();
    std::vector<std::uint8_t> out(payload.size());
    std::transform(payload.begin(), payload.end(), out.begin(), [index](std::uint8_t v) { return v == index ? 1 : 0; });
    return out;
}

std::vector<std::uint8_t> SegmentationMask::getMaskByLabel(const std::string& label) const {
    // A label's position in the list is its mask index, and the first of duplicate labels wins. An
    // unknown label gives an empty vector, not a mask of zeros.
    const auto found = std::find(labels.begin(), labels.end(), label);
    if(found == labels.end()) return {};
    return getMaskByIndex(static_cast<std::uint8_t>((found - labels.begin()) % 256));
}

std::vector<std::uint8_t> SegmentationMask::getUniqueIndices() const {
    // One slot for each possible byte value, so pixels can index the array without a range check.
    std::array<bool, 256> seen{};
    for(const auto v : getData()) seen[v] = true;
    std::vector<std::uint8_t> out;
    // Walking the values in order makes the result ascending and free of duplicates. The loop ends
    // at 254, so 255 is never reported even when it occurs.
    for(int v = 0; v < 255; ++v)
        if(seen[v]) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

cv::Mat SegmentationMask::getCvMaskByIndex(std::uint8_t index, cv::MatAllocator* allocator) {
    const cv::Mat mask = getCvMask(allocator);
    if(mask.empty()) return {};
    cv::Mat result;
    cv::compare(mask, cv::Scalar(static_cast<double>(index)), result, cv::CMP_EQ);
    return result;
}

namespace {

std::vector<std::vector<cv::Point>> outerContours(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> contours;
    // RETR_EXTERNAL ignores holes and anything nested in them, and CHAIN_APPROX_SIMPLE keeps only
    // the end points of straight runs. The clone protects the caller's matrix in OpenCV versions
    // where findContours writes to its input.
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
    return contours;
}

}  // namespace

// Gives one point list per separate region, in pixel coordinates, whereas getCentroid and
// getBoundingBoxes return normalized ones.
std::vector<std::vector<Point2f>> SegmentationMask::getContour(std::uint8_t index) {
    const cv::Mat mask = getCvMaskByIndex(index);
    std::vector<std::vector<Point2f>> out;
    if(mask.empty()) return out;
    for(const auto& contour : outerContours(mask)) {
        std::vector<Point2f> points;
        points.reserve(contour.size());
        for(const auto& p : contour) points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y), false);
        out.push_back(std::move(points));
    }
    return out;
}

std::vector<RotatedRect> SegmentationMask::getBoundingBoxes(std::uint8_t index, bool calculateRotation) {
    const cv::Mat mask = getCvMaskByIndex(index);
    std::vector<RotatedRect> boxes;
    if(mask.empty()) return boxes;
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    for(const auto& contour : outerContours(mask)) {
        if(calculateRotation) {
            const cv::RotatedRect r = cv::minAreaRect(contour);
            boxes.emplace_back(Point2f(r.center.x / w, r.center.y / h, true), Size2f(r.size.width / w, r.size.height / h, true), r.angle);
        } else {
            const cv::Rect r = cv::boundingRect(contour);
            if(r.width == 0 || r.height == 0) continue;
            // The centre is the left edge plus half the width: x = 2 and width 4 in a mask 16 wide
            // give a centre of 4 / 16 = 0.25 and a width of 0.25.
            boxes.emplace_back(Point2f((r.x + 0.5f * r.width) / w, (r.y + 0.5f * r.height) / h, true),
                               Size2f(static_cast<float>(r.width) / w, static_cast<float>(r.height) / h, true),
                               0.0f);
        }
    }
    return boxes;
}

void SegmentationMask::transformToInternal(const ImgTransformation&) {}

void SegmentationMask::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SegmentationMask::getDatatype() const {
    return DatatypeEnum::SegmentationMask;
}


}  // namespace zel
