// Settings of the ObjectTracker node and the kinds of tracker and id rule it can use.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/properties/Properties.hpp"

namespace zel {

enum class TrackerType : std::int32_t {
    /// Follows boxes by their motion alone, without image content.
    SHORT_TERM_IMAGELESS = 3,
};

/// How a new tracklet gets its id.
enum class TrackerIdAssignmentPolicy : std::int32_t {
    /// From a counter that only grows.
    UNIQUE_ID = 0,
    /// The smallest non-negative id no listed tracklet uses.
    SMALLEST_ID = 1,
};

struct ObjectTrackerProperties : PropertiesSerializable<Properties, ObjectTrackerProperties> {
    float trackerThreshold = 0.0f;
    std::int32_t maxObjectsToTrack = 60;
    /// Empty: every label.
    std::vector<std::uint32_t> detectionLabelsToTrack;
    TrackerType trackerType = TrackerType::SHORT_TERM_IMAGELESS;
    TrackerIdAssignmentPolicy trackerIdAssignmentPolicy = TrackerIdAssignmentPolicy::UNIQUE_ID;
    bool trackingPerClass = true;
    float occlusionRatioThreshold = 0.4f;
    std::uint32_t trackletMaxLifespan = 120;
    std::uint32_t trackletBirthThreshold = 3;
    bool spatialAssociation = false;
    float spatialAssociationWeight = 0.0f;
    /// Metres.
    float spatialDistanceThreshold = 0.0f;
    float spatialDepthAwareScale = 0.0f;

    ZEL_PROPERTIES_MEMBERS(ObjectTrackerProperties,
                           trackerThreshold,
                           maxObjectsToTrack,
                           detectionLabelsToTrack,
                           trackerType,
                           trackerIdAssignmentPolicy,
                           trackingPerClass,
                           occlusionRatioThreshold,
                           trackletMaxLifespan,
                           trackletBirthThreshold,
                           spatialAssociation,
                           spatialAssociationWeight,
                           spatialDistanceThreshold,
                           spatialDepthAwareScale);
};

void to_json(nlohmann::json& j, const ObjectTrackerProperties& properties);

}  // namespace zel
