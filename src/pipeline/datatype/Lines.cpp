// Line segments: re-mapping, link form and visualization.
#include "zelvio/pipeline/datatype/Lines.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {
namespace {

const Color kLineColor(21.0f / 255.0f, 127.0f / 255.0f, 88.0f / 255.0f, 1.0f);
constexpr float kThickness = 2.0f;

}  // namespace

Lines::~Lines() = default;

void Lines::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Lines::getDatatype() const {
    return DatatypeEnum::Lines;
}

// Gives each line its own two-point strip, because a shared strip would join the end of one
// segment to the start of the next. A message without lines yields an empty annotation.
Buffer::VisualizationMessage Lines::getVisualizationMessage() const {
    ImgAnnotation annotation;
    annotation.points.reserve(lines.size());
    for(const auto& line : lines) {
        PointsAnnotation strip;
        strip.type = PointsAnnotationType::LINE_STRIP;
        strip.points = {line.start, line.end};
        strip.outlineColor = kLineColor;
        strip.fillColor = kLineColor;
        strip.thickness = kThickness;
        annotation.points.push_back(std::move(strip));
    }
    return detail::annotationsOf(*this, std::move(annotation));
}

void Lines::transformToInternal(const ImgTransformation& target) {
    // A copy taken before the loop; both ends of each line are mapped from this one source.
    const ImgTransformation source = detail::requireTransformation(*this, "Source transformation is not set, cannot transform lines.");
    for(auto& line : lines) {
        // remapPointTo returns a point in the form it was given, so normalized ends stay
        // normalized and pixel ends stay pixels.
        line.start = source.remapPointTo(target, line.start);
        line.end = source.remapPointTo(target, line.end);
    }
    // Set only after the last line has moved, since the loop reads coordinates relative to the old
    // transformation.
    setTransformation(target);
}

}  // namespace beta
}  // namespace zel
