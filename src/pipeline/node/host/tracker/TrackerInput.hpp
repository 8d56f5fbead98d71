// What the object tracker node hands its engine: detections filtered by confidence and label and
// carried into tracker-frame pixels, and tracklets expressed as fractions of the tracker frame.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/node/host/tracker/OCSTracker.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/pipeline/datatype/ImgDetection.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"

namespace zel {
namespace impl {

/// The engine's records and the parallel 3D points.
struct TrackerInput {
    std::vector<TrackerDetection> detections;
    std::vector<Point3f> points;
};

/// Keeps the detections with confidence >= `threshold` (NaN never) whose label is in `labels` (empty:
/// all), carries each outer box from `source` into the tracker frame's transformation and clips it to
/// the frame; boxes with nothing left are dropped. `points` parallels `detections` (empty: zeros).
/// Throws std::runtime_error for an invalid source transformation, mixed normalization and a
/// normalized box on a source of zero size.
TrackerInput trackerInput(const std::vector<ImgDetection>& detections,
                          const std::vector<Point3f>& points,
                          const ImgTransformation& source,
                          const ImgFrame& trackerFrame,
                          float threshold,
                          const std::vector<std::uint32_t>& labels);

/// Every pixel region of interest divided by the tracker frame's size and marked normalized.
void normalizeTracklets(std::vector<Tracklet>& tracklets, const ImgFrame& trackerFrame);

}  // namespace impl
}  // namespace zel
