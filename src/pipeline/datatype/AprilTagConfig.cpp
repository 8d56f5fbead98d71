// AprilTag configuration: link form and JSON form.
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Turns the detector settings into the two forms in which they leave the object. serialize
// overwrites the metadata bytes and reports the type tag, while the JSON form starts with the
// shared buffer header and then adds the settings. The thresholds have their own converter, which
// the library picks up by argument-dependent lookup when they are assigned into the outer object.
AprilTagConfig::~AprilTagConfig() = default;

void AprilTagConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum AprilTagConfig::getDatatype() const {
    return DatatypeEnum::AprilTagConfig;
}

// Returns the object itself so that calls can be chained.
AprilTagConfig& AprilTagConfig::setFamily(Family value) {
    family = value;
    return *this;
}

void to_json(nlohmann::json& j, const AprilTagConfig::QuadThresholds& thresholds) {
    j = nlohmann::json{{"minClusterPixels", thresholds.minClusterPixels},
                       {"maxNmaxima", thresholds.maxNmaxima},
                       {"criticalDegree", thresholds.criticalDegree},
                       {"maxLineFitMse", thresholds.maxLineFitMse},
                       {"minWhiteBlackDiff", thresholds.minWhiteBlackDiff},
                       {"deglitch", thresholds.deglitch}};
}

void to_json(nlohmann::json& j, const AprilTagConfig& config) {
    // Discards whatever j held before, so no old keys survive.
    j = nlohmann::json::object();
    detail::writeBufferHeaderJson(j, config);
    j["family"] = config.family;
    j["quadDecimate"] = config.quadDecimate;
    j["quadSigma"] = config.quadSigma;
    j["refineEdges"] = config.refineEdges;
    j["decodeSharpening"] = config.decodeSharpening;
    j["maxHammingDistance"] = config.maxHammingDistance;
    j["quadThresholds"] = config.quadThresholds;
}

}  // namespace zel
