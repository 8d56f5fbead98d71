// Run-time settings of the AprilTag node: the tag family and the detector tuning.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Holds the settings as public members with defaults, so a default-built message is already a full
// configuration. The quad tuning sits in a nested structure that has a field list of its own and
// travels as one entry of the outer list. That outer list also names the four Buffer members,
// because a NOP_STRUCTURE list covers just what it names and takes nothing from the base class.
class AprilTagConfig : public Buffer {
   public:
    enum class Family : std::int32_t {
        TAG_36H11 = 0,
        TAG_36H10 = 1,
        TAG_25H9 = 2,
        TAG_16H5 = 3,
        TAG_CIRCLE21H7 = 4,
        TAG_STANDARD41H12 = 5,
    };

    struct QuadThresholds {
        /// Smallest pixel cluster that may form a quad.
        std::int32_t minClusterPixels = 5;
        /// Corner candidates considered per cluster.
        std::int32_t maxNmaxima = 10;
        /// Corner angle threshold, degrees.
        float criticalDegree = 10.0f;
        float maxLineFitMse = 10.0f;
        std::int32_t minWhiteBlackDiff = 5;
        bool deglitch = false;

        // The entries are encoded by position, without names, so both ends of the link must keep
        // this order.
        NOP_STRUCTURE(QuadThresholds, minClusterPixels, maxNmaxima, criticalDegree, maxLineFitMse, minWhiteBlackDiff, deglitch);
    };

    AprilTagConfig() = default;
    ~AprilTagConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    // Returns the derived type, so setFamily(f).setSequenceNum(3) compiles while the reverse order
    // does not: setSequenceNum returns Buffer&.
    AprilTagConfig& setFamily(Family family);

    Family family = Family::TAG_36H11;
    std::int32_t quadDecimate = 4;
    float quadSigma = 0.0f;
    bool refineEdges = true;
    float decodeSharpening = 0.25f;
    std::int32_t maxHammingDistance = 1;
    QuadThresholds quadThresholds;

    NOP_STRUCTURE(AprilTagConfig,
                  sequenceNum,
                  ts,
                  tsDevice,
                  tsSystem,
                  family,
                  quadDecimate,
                  quadSigma,
                  refineEdges,
                  decodeSharpening,
                  maxHammingDistance,
                  quadThresholds);
};

void to_json(nlohmann::json& j, const AprilTagConfig::QuadThresholds& thresholds);
void to_json(nlohmann::json& j, const AprilTagConfig& config);

}  // namespace zel
