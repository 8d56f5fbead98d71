// Run-time settings of the FastSAM segmentation parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/FastSAMParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {
namespace {

// Keeps the FastSAM parser's thresholds, prompt and prompt data, with validate() as the single
// statement of which combinations are acceptable. Apart from setPoints, the setters hand
// detail::setChecked a small edit and the message that goes with it; the three threshold setters
// share this one. Since validate() ties a prompt to its data, supply the points and label, or the
// box, before selecting the prompt that needs them.
constexpr char kInvalid[] = "Invalid FastSAM parser configuration.";

}  // namespace

FastSAMParserConfig::~FastSAMParserConfig() = default;

void FastSAMParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    // Replaces whatever the caller's buffer held; nothing is appended.
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum FastSAMParserConfig::getDatatype() const {
    return DatatypeEnum::FastSAMParserConfig;
}

// Label and box are checked whenever they are present, even if the current prompt ignores them, so
// a bad box fails under EVERYTHING too. The prompt's own needs come last.
bool FastSAMParserConfig::validate() const {
    if(!detail::inUnitRange(confidenceThreshold) || !detail::inUnitRange(iouThreshold) || !detail::inUnitRange(maskConfidence)) return false;
    // Compared unsigned, so a negative label fails too.
    if(pointLabel && static_cast<unsigned>(*pointLabel) > 1u) return false;
    if(boundingBox) {
        const auto& [x1, y1, x2, y2] = *boundingBox;
        // The top-left corner may be negative, but the box must have an area and reach past zero:
        // {-5, -5, 50, 40} passes, while {50, 0, 50, 40} fails because x1 equals x2.
        if(x2 <= 0 || y2 <= 0 || x1 >= x2 || y1 >= y2) return false;
    }
    switch(prompt) {
        case Prompt::EVERYTHING:
            return true;
        case Prompt::POINT:
            // A point without a label, or a label without a point, is not enough.
            return points.has_value() && pointLabel.has_value();
        case Prompt::BBOX:
            return boundingBox.has_value();
    }
    // A prompt value read from a link that names no prompt.
    return false;
}

float FastSAMParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void FastSAMParserConfig::setConfidenceThreshold(float value) {
    detail::setChecked(*this, [value](FastSAMParserConfig& config) { config.confidenceThreshold = value; }, kInvalid);
}

float FastSAMParserConfig::getIouThreshold() const {
    return iouThreshold;
}

void FastSAMParserConfig::setIouThreshold(float value) {
    detail::setChecked(*this, [value](FastSAMParserConfig& config) { config.iouThreshold = value; }, kInvalid);
}

float FastSAMParserConfig::getMaskConfidence() const {
    return maskConfidence;
}

void FastSAMParserConfig::setMaskConfidence(float value) {
    detail::setChecked(*this, [value](FastSAMParserConfig& config) { config.maskConfidence = value; }, kInvalid);
}

FastSAMParserConfig::Prompt FastSAMParserConfig::getPrompt() const {
    return prompt;
}

void FastSAMParserConfig::setPrompt(Prompt value) {
    detail::setChecked(*this, [value](FastSAMParserConfig& config) { config.prompt = value; }, "The selected FastSAM prompt is missing its required data.");
}

std::optional<std::pair<int, int>> FastSAMParserConfig::getPoints() const {
    return points;
}

void FastSAMParserConfig::setPoints(int x, int y) {
    // Stored directly, as validate() puts no limit on the coordinates. The prompt is not switched
    // to POINT by this.
    points = std::make_pair(x, y);
}

std::optional<int> FastSAMParserConfig::getPointLabel() const {
    return pointLabel;
}

void FastSAMParserConfig::setPointLabel(int label) {
    detail::setChecked(*this, [label](FastSAMParserConfig& config) { config.pointLabel = label; }, "FastSAM point label must be 0 or 1.");
}

std::optional<std::array<int, 4>> FastSAMParserConfig::getBoundingBox() const {
    return boundingBox;
}

void FastSAMParserConfig::setBoundingBox(const std::array<int, 4>& box) {
    detail::setChecked(
        *this, [&box](FastSAMParserConfig& config) { config.boundingBox = box; }, "FastSAM bounding box must have ordered coordinates and positive x2/y2 values.");
}

}  // namespace beta
}  // namespace zel
