// Classification results: top entry, link form and text visualization.
#include "zelvio/pipeline/datatype/Classifications.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {
namespace {

// Carries class names and scores as two parallel lists and draws the first few as text lines over
// the image. The top entry is simply the front of each list, so whoever fills the message must put
// the best result first. Drawing depends on the image size held in the transformation; the classes
// themselves have no position in the image.
const Color kTextColor(1.0f, 1.0f, 1.0f, 1.0f);
const Color kBackgroundColor(0.0f, 0.0f, 0.0f, 0.0f);
constexpr std::size_t kShownEntries = 5;
// The single-precision value nearest 1/30: one text line per thirtieth of the image height.
constexpr float kLineFraction = 0.033333335f;
constexpr float kMarginPixels = 2.0f;

}  // namespace

Classifications::~Classifications() = default;

// Takes the first element without comparing scores, and throws on an empty list, where front()
// would be undefined. The score list is checked separately in getTopScore.
std::string Classifications::getTopClass() const {
    if(classes.empty()) throw std::runtime_error("Classifications message contains no classes.");
    return classes.front();
}

float Classifications::getTopScore() const {
    if(scores.empty()) throw std::runtime_error("Classifications message contains no scores.");
    return scores.front();
}

void Classifications::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Classifications::getDatatype() const {
    return DatatypeEnum::Classifications;
}

Buffer::VisualizationMessage Classifications::getVisualizationMessage() const {
    if(!transformation) return std::monostate{};
    const auto [imageWidth, imageHeight] = transformation->getSize();
    // A zero width or height would be a divisor below, so there is nothing to draw.
    if(imageWidth == 0 || imageHeight == 0) return std::monostate{};

    const auto width = static_cast<float>(imageWidth);
    const auto height = static_cast<float>(imageHeight);
    const float fontSize = height * kLineFraction;
    const float lineStep = fontSize / height;
    const float x = kMarginPixels / width;
    // Positions are fractions of the image. At height 300 the font size is 10 and the step 0.0333,
    // so the first line sits at 2/300 + 0.0333 = 0.04 and the second at 0.0733.
    const float firstLine = kMarginPixels / height + lineStep;

    ImgAnnotation annotation;
    // The shorter list sets the limit too, so lists of unequal length are never read past their
    // end.
    const std::size_t count = std::min({kShownEntries, classes.size(), scores.size()});
    annotation.texts.reserve(count);
    for(std::size_t i = 0; i < count; ++i) {
        TextAnnotation text;
        text.position = Point2f(x, static_cast<float>(i) * lineStep + firstLine, true);
        const float percent = 100.0f * scores[i];
        // Scores are taken as fractions: 0.873 is shown as 87%.
        text.text = fmt::format("{} {:.0f}%", classes[i], percent);
        text.fontSize = fontSize;
        text.textColor = kTextColor;
        text.backgroundColor = kBackgroundColor;
        annotation.texts.push_back(std::move(text));
    }
    return detail::annotationsOf(*this, std::move(annotation));
}

// No coordinates need remapping, so only the transformation is replaced, after the current one has
// been asked for.
void Classifications::transformToInternal(const ImgTransformation& target) {
    detail::requireTransformation(*this, "Source transformation is not set, cannot transform classifications.");
    setTransformation(target);
}

}  // namespace beta
}  // namespace zel
