// What the beta result and configuration messages share: the transformation check, the annotation
// result with its stamp, and the checked setter of a configuration.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {
namespace beta {
namespace detail {

/// The message's transformation; throws std::runtime_error `missing` when none is set.
const ImgTransformation& requireTransformation(const Transformable& message, const char* missing);

/// A new annotation message holding exactly `annotation`, with the source's host timestamp and
/// sequence number.
std::shared_ptr<ImgAnnotations> annotationsOf(const Buffer& source, ImgAnnotation annotation);

/// The 256 colours of the Clusters visualization, bytes red, green, blue; built once on first use.
const std::array<std::array<std::uint8_t, 3>, 256>& clusterPalette();

/// 0 <= v <= 1; NaN is refused.
inline bool inUnitRange(float value) {
    return value >= 0.0f && value <= 1.0f;
}

/// v >= 0; NaN is refused, infinity accepted.
inline bool nonNegative(float value) {
    return value >= 0.0f;
}

/// Applies `change` to a copy of the whole configuration first and stores it only when that copy
/// validates, so a refused value leaves every field (presence flags included) as it was.
template <typename Config, typename Change>
void setChecked(Config& config, Change change, const char* refused) {
    Config candidate(config);
    change(candidate);
    if(!candidate.validate()) throw std::runtime_error(refused);
    change(config);
}

}  // namespace detail
}  // namespace beta
}  // namespace zel
