// Regression results: first value, link form and text visualization.
#include "zelvio/pipeline/datatype/Predictions.hpp"

#include <fmt/format.h>

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {
namespace {

const Color kTextColor(1.0f, 1.0f, 1.0f, 1.0f);
const Color kBackgroundColor(0.0f, 0.0f, 0.0f, 0.0f);
// The layout is worked out in double precision: a thirtieth of the height per line.
constexpr double kLineFraction = 0.03333333333333333;
constexpr double kMarginPixels = 3.0;

}  // namespace

Predictions::~Predictions() = default;

float Predictions::getFirstPrediction() const {
    if(predictions.empty()) throw std::runtime_error("Predictions message contains no predictions.");
    return predictions.front().prediction;
}

void Predictions::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Predictions::getDatatype() const {
    return DatatypeEnum::Predictions;
}

Buffer::VisualizationMessage Predictions::getVisualizationMessage() const {
    if(!transformation) return std::monostate{};
    const auto [imageWidth, imageHeight] = transformation->getSize();
    if(imageWidth == 0 || imageHeight == 0) return std::monostate{};

    const auto width = static_cast<double>(imageWidth);
    const auto height = static_cast<double>(imageHeight);
    const double fontSize = kLineFraction * height;
    const double lineStep = fontSize / height;
    const double x = kMarginPixels / width;
    const double firstLine = kMarginPixels / height + lineStep;

    ImgAnnotation annotation;
    annotation.texts.reserve(predictions.size());
    for(std::size_t i = 0; i < predictions.size(); ++i) {
        TextAnnotation text;
        text.position = Point2f(static_cast<float>(x), static_cast<float>(static_cast<double>(i) * lineStep + firstLine), true);
        text.text = fmt::format("{:.2f}", predictions[i].prediction);
        text.fontSize = static_cast<float>(fontSize);
        text.textColor = kTextColor;
        text.backgroundColor = kBackgroundColor;
        annotation.texts.push_back(std::move(text));
    }
    return detail::annotationsOf(*this, std::move(annotation));
}

void Predictions::transformToInternal(const ImgTransformation& target) {
    detail::requireTransformation(*this, "Source transformation is not set, cannot transform predictions.");
    setTransformation(target);
}

}  // namespace beta
}  // namespace zel
