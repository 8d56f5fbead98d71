// Image features followed from frame to frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {

// Carries features as a flat vector of records inside one message; the vector is encoded through
// the record's own member list, so both lists together fix the encoded layout.
struct TrackedFeature {
    Point2f position;
    std::uint32_t id = 0;
    std::uint32_t age = 0;
    float harrisScore = 0.0f;
    float trackingError = 0.0f;
    std::array<std::uint8_t, 32> descriptor{};

    NOP_STRUCTURE(TrackedFeature, position, id, age, harrisScore, trackingError, descriptor);
};

class TrackedFeatures : public Buffer {
   public:
    TrackedFeatures() = default;
    ~TrackedFeatures() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    std::vector<TrackedFeature> trackedFeatures;

    // Encoded by position, without names, so a reader needs the same order; the inherited sequence
    // number and timestamps are included by being listed.
    NOP_STRUCTURE(TrackedFeatures, trackedFeatures, sequenceNum, ts, tsDevice, tsSystem);
};

}  // namespace zel
