// Depth-filter parameters shared by the stereo, neural-depth, image-filter and ToF configurations.
#pragma once

#include <cstdint>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

/// The three complete filter set-ups a depth node offers; only ever passed to preset functions.
enum class ImageFiltersPresetMode : std::uint32_t {
    PRESET_0 = 0,
    PRESET_1 = 1,
    PRESET_2 = 2,
};

namespace filters {
namespace params {

/// Side of the square median kernel in pixels; OFF runs no median filter.
enum class MedianFilter : std::int32_t {
    OFF = 0,
    KERNEL_3X3 = 3,
    KERNEL_5X5 = 5,
    KERNEL_7X7 = 7,
};

/// Edge-preserving spatial smoothing.
struct SpatialFilter {
    bool enable = false;
    std::uint8_t holeFillingRadius = 2;
    float alpha = 0.5f;
    std::int32_t delta = 3;
    /// Passes over the frame, at most 8 (0 or below: none); a node refuses a configuration asking more.
    std::int32_t numIterations = 1;

    NOP_STRUCTURE(SpatialFilter, enable, holeFillingRadius, alpha, delta, numIterations);
};

/// Removal of small regions whose values differ from their surroundings.
struct SpeckleFilter {
    bool enable = false;
    std::uint32_t speckleRange = 50;
    std::uint32_t differenceThreshold = 2;

    NOP_STRUCTURE(SpeckleFilter, enable, speckleRange, differenceThreshold);
};

/// Running average over successive frames with persistence of the last valid value.
struct TemporalFilter {
    /// How recently a pixel must have been valid to keep its last value while it has none.
    enum class PersistencyMode : std::int32_t {
        OFF = 0,
        VALID_8_OF_LAST_8 = 1,
        VALID_2_OF_LAST_3 = 2,
        VALID_2_OF_LAST_4 = 3,
        VALID_2_OF_LAST_8 = 4,
        VALID_1_OF_LAST_2 = 5,
        VALID_1_OF_LAST_5 = 6,
        VALID_1_OF_LAST_8 = 7,
        ALWAYS = 8,
    };

    bool enable = false;
    PersistencyMode persistencyMode = PersistencyMode::VALID_2_OF_LAST_4;
    float alpha = 0.4f;
    std::int32_t delta = 3;

    NOP_STRUCTURE(TemporalFilter, enable, persistencyMode, alpha, delta);
};

/// Depth range let through.
struct ThresholdFilter {
    std::int32_t minRange = 0;
    std::int32_t maxRange = 65535;

    NOP_STRUCTURE(ThresholdFilter, minRange, maxRange);
};

void to_json(nlohmann::json& j, const SpatialFilter& filter);
void to_json(nlohmann::json& j, const SpeckleFilter& filter);
void to_json(nlohmann::json& j, const TemporalFilter& filter);
void to_json(nlohmann::json& j, const ThresholdFilter& filter);

}  // namespace params

/// One filter of a filter chain; the alternative index is part of the wire and JSON forms.
using FilterParams = std::variant<params::MedianFilter, params::SpatialFilter, params::SpeckleFilter, params::TemporalFilter>;

}  // namespace filters
}  // namespace zel
