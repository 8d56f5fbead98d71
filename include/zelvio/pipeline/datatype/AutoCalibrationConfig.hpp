// Schedule and limits of the automatic stereo recalibration.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Carries schedule and limits as plain members that callers write directly, since no setter is
// declared. The field list names no Buffer member, so sequence number and timestamps are not part
// of it. Its entries go by position: a field added or moved here must change on the reading end
// too.
class AutoCalibrationConfig : public Buffer {
   public:
    // Numbering starts at 1, so a zeroed value such as Mode{} matches neither mode.
    enum class Mode : std::int32_t {
        ON_START = 1,
        CONTINUOUS = 2,
    };

    AutoCalibrationConfig() = default;
    ~AutoCalibrationConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    Mode mode = Mode::ON_START;
    /// Seconds between two recalibrations in continuous mode.
    std::int32_t sleepingTime = 30;
    double calibrationConfidenceThreshold = 0.9;
    /// Negative: the data is not screened by confidence.
    double dataConfidenceThreshold = -1.0;
    // Unsigned: assigning -1 wraps to 4294967295, a huge limit.
    std::uint32_t maxIterations = 5;
    std::uint32_t maxImagesPerRecalibration = 10;
    std::int32_t validationSetSize = 5;
    bool flashCalibration = true;

    NOP_STRUCTURE(AutoCalibrationConfig,
                  mode,
                  sleepingTime,
                  calibrationConfidenceThreshold,
                  dataConfidenceThreshold,
                  maxIterations,
                  maxImagesPerRecalibration,
                  validationSetSize,
                  flashCalibration);
};

void to_json(nlohmann::json& j, const AutoCalibrationConfig& config);

}  // namespace zel
