// Configuration of the automatic recalibration: link form and JSON form.
#include "zelvio/pipeline/datatype/AutoCalibrationConfig.hpp"

#include <nlohmann/json.hpp>

namespace zel {

// Writes the recalibration settings as link bytes with a type tag, or as one flat JSON object.
// Both forms replace what the output argument held.
AutoCalibrationConfig::~AutoCalibrationConfig() = default;

void AutoCalibrationConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum AutoCalibrationConfig::getDatatype() const {
    return DatatypeEnum::AutoCalibrationConfig;
}

void to_json(nlohmann::json& j, const AutoCalibrationConfig& config) {
    // The mode is cast so that JSON carries it as a plain integer, which means renumbering the
    // enum changes the output. Unlike the AprilTag configuration, no buffer header is written, so
    // timestamps and sequence number are absent.
    j = nlohmann::json{{"mode", static_cast<std::int32_t>(config.mode)},
                       {"sleepingTime", config.sleepingTime},
                       {"calibrationConfidenceThreshold", config.calibrationConfidenceThreshold},
                       {"dataConfidenceThreshold", config.dataConfidenceThreshold},
                       {"maxIterations", config.maxIterations},
                       {"maxImagesPerRecalibration", config.maxImagesPerRecalibration},
                       {"validationSetSize", config.validationSetSize},
                       {"flashCalibration", config.flashCalibration}};
}

}  // namespace zel
