// A per-pixel class map (255 = no class) with class names, and queries on one class index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {

/// The mask bytes are the payload, row-major without padding; the mask is valid when the payload
/// holds exactly width x height bytes.
class SegmentationMask : public Buffer, public ProtoSerializable, public TransformableCRTP<SegmentationMask> {
   public:
    SegmentationMask() = default;
    SegmentationMask(const std::vector<std::uint8_t>& data, std::size_t width, std::size_t height);
    ~SegmentationMask() override;

    /// Each setter checks before it changes anything.
    void setMask(const std::vector<std::uint8_t>& data, std::size_t width, std::size_t height);
    /// Takes the bytes over without a copy (a mask can be as large as the message).
    void setMask(std::vector<std::uint8_t>&& data, std::size_t width, std::size_t height);
    void setMask(span<const std::uint8_t> data, std::size_t width, std::size_t height);
    /// Takes a GRAY8 frame's pixels (without row padding), transformation and buffer metadata.
    void setMask(ImgFrame& frame);
    /// Resizes the payload to width x height bytes and returns it for filling in place.
    span<std::uint8_t> prepareMask(std::size_t width, std::size_t height);
    void setSize(std::size_t width, std::size_t height);
    std::size_t getWidth() const;
    std::size_t getHeight() const;
    std::vector<std::uint8_t> getMaskData() const;
    bool hasValidMask() const;
    void setLabels(const std::vector<std::string>& labels);
    std::vector<std::string> getLabels() const;

    void setCvMask(cv::Mat mask);
    cv::Mat getCvMask(cv::MatAllocator* allocator = nullptr);
    ImgFrame getFrame() const;

    /// Pixels equal to `index` over the whole payload; empty when there are none.
    std::optional<std::uint32_t> getArea(std::uint8_t index) const;
    /// Mean position of the pixels of `index`, normalised by width and height; never reads past the payload.
    std::optional<Point2f> getCentroid(std::uint8_t index) const;
    /// 1 where the payload byte equals `index`, 0 elsewhere.
    std::vector<std::uint8_t> getMaskByIndex(std::uint8_t index) const;
    std::vector<std::uint8_t> getMaskByLabel(const std::string& label) const;
    /// Indices present, ascending, never 255.
    std::vector<std::uint8_t> getUniqueIndices() const;
    /// 255 where the pixel equals `index`, 0 elsewhere.
    cv::Mat getCvMaskByIndex(std::uint8_t index, cv::MatAllocator* allocator = nullptr);
    std::vector<std::vector<Point2f>> getContour(std::uint8_t index);
    std::vector<RotatedRect> getBoundingBoxes(std::uint8_t index, bool calculateRotation = false);

    /// The mask keeps its pixels whatever the target: nothing is re-mapped.
    void transformToInternal(const ImgTransformation& target) override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    ProtoSerializable::SchemaPair serializeSchema() const override;

    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::string> labels;

    NOP_STRUCTURE(SegmentationMask, ts, tsDevice, tsSystem, sequenceNum, transformation, width, height, labels);
};

}  // namespace zel
