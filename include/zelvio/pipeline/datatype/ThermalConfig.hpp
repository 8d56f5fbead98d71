// Optional settings of a thermal camera; every setting may be left empty, leaving it to the camera.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Groups a thermal camera's settings into scene, flat-field correction and image parameters, each
// field a std::optional. A caller fills in only what it wants to change, and an empty field stays
// distinct from an explicit 0 or false through to the receiver. The three groups are the whole
// libnop list, so sequence number and timestamps are not part of that encoding.
class ThermalConfig : public Buffer {
   public:
    /// Sensor gain mode; the codes are the thermal camera's.
    enum class ThermalGainMode : std::uint32_t {
        LOW = 0,
        HIGH = 1,
    };

    /// Image orientation; the codes are the thermal camera's.
    enum class ThermalImageOrientation : std::uint32_t {
        NORMAL = 0,
        MIRROR = 1,
        FLIP = 2,
        // Equals MIRROR plus FLIP (1 + 2 = 3), so the two low bits can be read as separate
        // switches.
        MIRROR_FLIP = 3,
    };

    struct ThermalAmbientParams {
        std::optional<std::uint16_t> distance;
        std::optional<std::uint16_t> reflectionTemperature;
        std::optional<std::uint16_t> atmosphericTemperature;
        // An integer field, although emissivity is physically a fraction from 0 to 1: assigning
        // 0.95 would store 0, so the value has to be scaled to the camera's integer scale first.
        std::optional<std::uint8_t> targetEmissivity;
        std::optional<std::uint8_t> atmosphericTransmittance;
        // LOW has the code 0, so test has_value() to learn whether a mode was chosen, not whether
        // the code is non-zero.
        std::optional<ThermalGainMode> gainMode;

        NOP_STRUCTURE(ThermalAmbientParams, distance, reflectionTemperature, atmosphericTemperature, targetEmissivity, atmosphericTransmittance, gainMode);
    };

    /// Flat-field correction.
    struct ThermalFFCParams {
        // Has three states: empty, true and false. In a condition the optional itself tells only
        // whether it is set, so an explicit false still counts as true there; dereference it for
        // the setting.
        std::optional<bool> autoFFC;
        std::optional<std::uint16_t> minFFCInterval;
        std::optional<std::uint16_t> maxFFCInterval;
        std::optional<std::uint16_t> autoFFCTempThreshold;
        std::optional<bool> fallProtection;
        std::optional<std::uint16_t> minShutterInterval;
        std::optional<bool> closeManualShutter;
        std::optional<std::uint16_t> antiFallProtectionThresholdHighGainMode;
        std::optional<std::uint16_t> antiFallProtectionThresholdLowGainMode;

        NOP_STRUCTURE(ThermalFFCParams,
                      autoFFC,
                      minFFCInterval,
                      maxFFCInterval,
                      autoFFCTempThreshold,
                      fallProtection,
                      minShutterInterval,
                      closeManualShutter,
                      antiFallProtectionThresholdHighGainMode,
                      antiFallProtectionThresholdLowGainMode);
    };

    struct ThermalImageParams {
        std::optional<std::uint8_t> timeNoiseFilterLevel;
        std::optional<std::uint8_t> spatialNoiseFilterLevel;
        std::optional<std::uint8_t> digitalDetailEnhanceLevel;
        std::optional<std::uint8_t> brightnessLevel;
        std::optional<std::uint8_t> contrastLevel;
        std::optional<ThermalImageOrientation> orientation;

        NOP_STRUCTURE(ThermalImageParams, timeNoiseFilterLevel, spatialNoiseFilterLevel, digitalDetailEnhanceLevel, brightnessLevel, contrastLevel, orientation);
    };

    ThermalConfig() = default;
    ~ThermalConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    ThermalAmbientParams ambientParams;
    ThermalFFCParams ffcParams;
    ThermalImageParams imageParams;

    // Each group needs its own NOP_STRUCTURE above for this list to compile. Keep the order the
    // same at both ends, since fields are matched by position.
    NOP_STRUCTURE(ThermalConfig, ambientParams, ffcParams, imageParams);
};

void to_json(nlohmann::json& j, const ThermalConfig::ThermalAmbientParams& params);
void to_json(nlohmann::json& j, const ThermalConfig::ThermalFFCParams& params);
void to_json(nlohmann::json& j, const ThermalConfig::ThermalImageParams& params);
void to_json(nlohmann::json& j, const ThermalConfig& config);

}  // namespace zel
