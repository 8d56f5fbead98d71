// Run-time settings of the time-of-flight depth block: profile, median filter, correction switches
// and phase unwrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/FilterParams.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class ToFConfig : public Buffer {
   public:
    /// Goes with the ImageFiltersPresetMode of the same number.
    enum class Profile : std::uint32_t {
        PROFILE_0 = 0,
        PROFILE_1 = 1,
        PROFILE_2 = 2,
    };

    ToFConfig() = default;
    ~ToFConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    ToFConfig& setMedianFilter(filters::params::MedianFilter median);
    /// Stores the profile and, for the three known profiles, its phase-unwrap error threshold.
    void setProfilePreset(Profile profile);

    Profile profile = Profile::PROFILE_1;
    filters::params::MedianFilter median = filters::params::MedianFilter::OFF;
    std::int32_t phaseUnwrappingLevel = 4;
    std::uint16_t phaseUnwrapErrorThreshold = 100;
    bool enablePhaseShuffleTemporalFilter = true;
    bool enableBurstMode = false;
    bool enableDistortionCorrection = true;
    // Absent switches are left to the device.
    std::optional<bool> enableFPPNCorrection;
    std::optional<bool> enableOpticalCorrection;
    std::optional<bool> enableTemperatureCorrection;
    std::optional<bool> enableWiggleCorrection;
    std::optional<bool> enablePhaseUnwrapping;

    // The device reads the switches before the phase-unwrapping settings.
    NOP_STRUCTURE(ToFConfig,
                  profile,
                  median,
                  enablePhaseShuffleTemporalFilter,
                  enableBurstMode,
                  enableDistortionCorrection,
                  enableFPPNCorrection,
                  enableOpticalCorrection,
                  enableTemperatureCorrection,
                  enableWiggleCorrection,
                  enablePhaseUnwrapping,
                  phaseUnwrappingLevel,
                  phaseUnwrapErrorThreshold);
};

void to_json(nlohmann::json& j, const ToFConfig& config);

}  // namespace zel
