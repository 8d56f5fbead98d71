// Circles, point sets and text labels to draw over an image, in the pixel space of its transformation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/common/Color.hpp"
#include "zelvio/common/Point2f.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

namespace zel {

struct CircleAnnotation {
    Point2f position;
    // A diameter, so code that draws by radius must halve it: 10 gives a radius of 5.
    float diameter = 0.0f;
    float thickness = 1.0f;
    Color fillColor;
    Color outlineColor;

    NOP_STRUCTURE(CircleAnnotation, position, diameter, thickness, fillColor, outlineColor);
};

// Tells how the points are joined: four points make four segments as LINE_LOOP, three as
// LINE_STRIP and two as LINE_LIST. The numbers are encoded, so renumbering changes the meaning of
// stored messages.
enum class PointsAnnotationType : std::uint8_t { UNKNOWN = 0, POINTS = 1, LINE_LOOP = 2, LINE_STRIP = 3, LINE_LIST = 4 };

struct PointsAnnotation {
    PointsAnnotationType type = PointsAnnotationType::UNKNOWN;
    std::vector<Point2f> points;
    Color outlineColor;
    // Nothing in this type ties its length to that of points, so check both sizes before indexing
    // them together.
    std::vector<Color> outlineColors;
    Color fillColor;
    float thickness = 1.0f;

    NOP_STRUCTURE(PointsAnnotation, type, points, outlineColor, outlineColors, fillColor, thickness);
};

struct TextAnnotation {
    Point2f position;
    std::string text;
    float fontSize = 12.0f;
    Color textColor;
    Color backgroundColor;

    NOP_STRUCTURE(TextAnnotation, position, text, fontSize, textColor, backgroundColor);
};

/// One annotation set.
struct ImgAnnotation {
    std::vector<CircleAnnotation> circles;
    std::vector<PointsAnnotation> points;
    std::vector<TextAnnotation> texts;

    NOP_STRUCTURE(ImgAnnotation, circles, points, texts);
};

// The message has two encodings, the Buffer form from serialize and the protobuf form that
// deserializeProto reads back, so a new field concerns both.
class ImgAnnotations : public Buffer, public ProtoSerializable {
   public:
    ImgAnnotations() = default;
    ~ImgAnnotations() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    SchemaPair serializeSchema() const override;

    std::vector<ImgAnnotation> annotations;
    // Empty by default; test it before use.
    std::optional<ImgTransformation> transformation;

    // Members are encoded in this order, with sequenceNum ahead of the timestamps, unlike IMUData;
    // reordering them changes the wire form.
    NOP_STRUCTURE(ImgAnnotations, sequenceNum, ts, tsDevice, tsSystem, annotations, transformation);
};

}  // namespace zel
