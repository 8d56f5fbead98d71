// Detections filter configuration: range setters, validation, link form and JSON form.
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"

namespace zel {

namespace {

// Holds the limits for filtering detections. Chainable setters store each minimum and maximum
// unchecked, validate() judges the result, and hasGeometryFilters() tells whether an area, width,
// height or region limit is in use. LargestFloat plays two parts: as a maximum it means no upper
// limit, and in validate() it bounds the finite values. The config is written as link bytes by
// serialize() and as JSON by to_json().
constexpr float LargestFloat = std::numeric_limits<float>::max();

// Keeps the row order: the element matrix[1][2] ends up at rows[1][2].
nlohmann::json matrixJson(const ImgTransformation::Matrix3x3& matrix) {
    auto rows = nlohmann::json::array();
    for(const auto& row : matrix) rows.push_back(nlohmann::json(row));
    return rows;
}

// The transformation's JSON object; its keys are the names of its libnop members.
nlohmann::json transformationJson(const ImgTransformation& t) {
    const auto& e = t.extrinsics;
    nlohmann::json extrinsics{{"rotationMatrix", e.rotationMatrix},
                              {"translation", e.translation},
                              {"specTranslation", e.specTranslation},
                              {"toCameraSocket", static_cast<std::int32_t>(e.toCameraSocket)},
                              {"lengthUnit", static_cast<std::int32_t>(e.lengthUnit)},
                              {"toDeviceId", e.toDeviceId}};
    // Matrices and their inverses are written as stored; nothing is recomputed here, so the JSON
    // shows exactly what the object holds.
    return nlohmann::json{{"extrinsics", std::move(extrinsics)},
                          {"transformationMatrix", matrixJson(t.transformationMatrix)},
                          {"transformationMatrixInv", matrixJson(t.transformationMatrixInv)},
                          {"sourceIntrinsicMatrix", matrixJson(t.sourceIntrinsicMatrix)},
                          {"sourceIntrinsicMatrixInv", matrixJson(t.sourceIntrinsicMatrixInv)},
                          {"distortionModel", static_cast<std::int8_t>(t.distortionModel)},
                          {"distortionCoefficients", t.distortionCoefficients},
                          {"srcWidth", static_cast<std::uint64_t>(t.srcWidth)},
                          {"srcHeight", static_cast<std::uint64_t>(t.srcHeight)},
                          {"width", static_cast<std::uint64_t>(t.width)},
                          {"height", static_cast<std::uint64_t>(t.height)},
                          {"srcCrops", t.srcCrops}};
}

}  // namespace

ImgDetectionsFilterConfig::~ImgDetectionsFilterConfig() = default;

void ImgDetectionsFilterConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    datatype = getDatatype();
    // Encoded aside first, so a failing encoder leaves the caller's bytes as they were.
    metadata = utility::serializeNop(*this);
}

DatatypeEnum ImgDetectionsFilterConfig::getDatatype() const {
    return DatatypeEnum::ImgDetectionsFilterConfig;
}

// Stores the bounds in the order given. A swapped pair such as (0.9, 0.2) is accepted here and
// only fails in validate(); the other range setters behave the same way.
ImgDetectionsFilterConfig& ImgDetectionsFilterConfig::setConfidenceRange(float min, float max) {
    minConfidence = min;
    maxConfidence = max;
    return *this;
}

// Size means area here: the limits are kept apart from those for width and height, and each pair
// is validated on its own.
ImgDetectionsFilterConfig& ImgDetectionsFilterConfig::setSizeRange(float min, float max) {
    minArea = min;
    maxArea = max;
    return *this;
}

ImgDetectionsFilterConfig& ImgDetectionsFilterConfig::setWidthRange(float min, float max) {
    minWidth = min;
    maxWidth = max;
    return *this;
}

ImgDetectionsFilterConfig& ImgDetectionsFilterConfig::setHeightRange(float min, float max) {
    minHeight = min;
    maxHeight = max;
    return *this;
}

// Checks the four ranges, then the overlap threshold, then the region, and stops at the first
// failure. The range tests are strict, so equal bounds fail too: a minimum and maximum confidence
// of 0.5 are rejected.
bool ImgDetectionsFilterConfig::validate() const {
    // Written as "not greater" so that a NaN bound fails.
    if(!(maxConfidence > minConfidence)) return false;
    if(!(maxArea > minArea)) return false;
    if(!(maxWidth > minWidth)) return false;
    if(!(maxHeight > minHeight)) return false;
    // The first test rejects infinities and NaN, the second negative values, so 0 passes and -0.1
    // fails.
    if(!(std::fabs(overlapIouThreshold) <= LargestFloat) || !(overlapIouThreshold >= 0.0f)) return false;
    if(regionOfInterest) {
        const auto& roi = *regionOfInterest;
        // A region that fits the unit square reads as normalized; only pixel regions are usable.
        if(roi.hasNormalized) return !roi.normalized;
        // Without an explicit flag the far edges decide. A region with x = 0.2 and width 0.5 ends
        // at 0.7 and fails if its height also stays within 1, while x = 100 and width 50 end at
        // 150 and pass. Reaching beyond 1 in one direction is enough.
        return roi.x + roi.width > 1.0f || roi.y + roi.height > 1.0f;
    }
    return true;
}

// Looks only at area, width, height and the region. A config that sets just a confidence range or
// label lists therefore gives false.
bool ImgDetectionsFilterConfig::hasGeometryFilters() const {
    // Equality tests, so that a NaN bound counts as set.
    const bool defaultMinima = minArea == 0.0f && minWidth == 0.0f && minHeight == 0.0f;
    const bool defaultMaxima = maxArea == LargestFloat && maxWidth == LargestFloat && maxHeight == LargestFloat;
    // One changed bound is enough: setWidthRange(0, 500) leaves the minima at 0 but moves maxWidth
    // off LargestFloat, and the result is true.
    if(!defaultMinima || !defaultMaxima) return true;
    return regionOfInterest.has_value();
}

void to_json(nlohmann::json& j, const ImgDetectionsFilterConfig& config) {
    // Starting from an empty object drops whatever j held before and gives the header helper and
    // the lines below an object to add keys to.
    j = nlohmann::json::object();
    detail::writeBufferHeaderJson(j, config);
    // An unset option is written as null, so its key is present either way. Both branches are
    // wrapped in nlohmann::json because the conditional operator needs a common type.
    j["labelsToKeep"] = config.labelsToKeep ? nlohmann::json(*config.labelsToKeep) : nlohmann::json(nullptr);
    j["labelsToReject"] = config.labelsToReject ? nlohmann::json(*config.labelsToReject) : nlohmann::json(nullptr);
    j["minConfidence"] = config.minConfidence;
    j["maxConfidence"] = config.maxConfidence;
    j["minArea"] = config.minArea;
    j["maxArea"] = config.maxArea;
    j["minWidth"] = config.minWidth;
    j["maxWidth"] = config.maxWidth;
    j["minHeight"] = config.minHeight;
    j["maxHeight"] = config.maxHeight;
    j["regionOfInterest"] = config.regionOfInterest ? nlohmann::json(*config.regionOfInterest) : nlohmann::json(nullptr);
    j["maxDetections"] = config.maxDetections ? nlohmann::json(*config.maxDetections) : nlohmann::json(nullptr);
    j["sortByConfidence"] = config.sortByConfidence;
    j["overlapMode"] = config.overlapMode;
    j["overlapIouThreshold"] = config.overlapIouThreshold;
    j["reference"] = config.reference ? transformationJson(*config.reference) : nlohmann::json(nullptr);
}

}  // namespace zel
