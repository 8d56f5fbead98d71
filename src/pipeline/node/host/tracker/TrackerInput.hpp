// What the object tracker node hands its engine: detections filtered by confidence and label and
// carried into tracker-frame pixels, tracklets expressed as fractions of the tracker frame, and the
// round that joins the two; shared by the host node and the emulator.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/node/host/tracker/OCSTracker.hpp"
#include "pipeline/node/host/tracker/TrackerPairing.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/pipeline/datatype/ImgDetection.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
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

/// Whether a message is one the tracker reads detections from: plain or spatial detections.
bool carriesDetections(const ADatatype* message);

/// One tracking round on the round's tracker frame: `config` (null: none) reaches an initialized
/// tracker first; detections (`carriesDetections`) are carried into the frame by `trackerInput`, from
/// their own transformation or else the detection frame's, and initialize the tracker (the first
/// list with any left) or update it (every list after, empty ones too); without detections an
/// initialized tracker advances on the frame alone. Returns the round's tracklets (`roundTracklets`).
/// Throws what `trackerInput` throws, with the configuration already applied.
std::shared_ptr<Tracklets> trackRound(Tracker& tracker,
                                      const TrackerRound& round,
                                      const ObjectTrackerConfig* config,
                                      float threshold,
                                      const std::vector<std::uint32_t>& labels);

/// The tracklets message of a round: the tracker's tracklets (none before it is initialized),
/// normalized, with the tracker frame's sequence number, timestamps and transformation.
std::shared_ptr<Tracklets> roundTracklets(const Tracker& tracker, const std::shared_ptr<ImgFrame>& trackerFrame);

}  // namespace impl
}  // namespace zel
