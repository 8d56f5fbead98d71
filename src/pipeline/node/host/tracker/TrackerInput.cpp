// Detections carried into tracker-frame pixels for the tracker engine, tracklets normalized for the
// output message, and the tracking round.
#include "pipeline/node/host/tracker/TrackerInput.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace zel {
namespace impl {

// Each detection passes the filters, is remapped as a rectangle, is enclosed in an upright box and
// is clipped. A detection and its point are appended together at the end, so a skipped one leaves
// no gap between the two output lists.
TrackerInput trackerInput(const std::vector<ImgDetection>& detections,
                          const std::vector<Point3f>& points,
                          const ImgTransformation& source,
                          const ImgFrame& trackerFrame,
                          float threshold,
                          const std::vector<std::uint32_t>& labels) {
    // Tested ahead of the loop, so an invalid source throws for an empty list too.
    if(!source.isValid()) throw std::runtime_error("ImgTransformation must be set on either inputDetections or inputDetectionFrame");
    TrackerInput input;
    input.detections.reserve(detections.size());
    input.points.reserve(detections.size());
    const auto size = source.getSize();
    const auto trackerWidth = static_cast<float>(trackerFrame.getWidth());
    const auto trackerHeight = static_cast<float>(trackerFrame.getHeight());
    for(std::size_t i = 0; i < detections.size(); ++i) {
        const auto& detection = detections[i];
        // The negated comparison matters: `confidence < threshold` is false for NaN and would let
        // it through.
        if(!(detection.confidence >= threshold)) continue;
        if(!labels.empty() && std::find(labels.begin(), labels.end(), detection.label) == labels.end()) continue;
        const auto outer = detection.getOuterBoundingBox();
        const bool normalized = detection.getBoundingBox().isNormalized();
        // The outer box holds left, top, right, bottom. For (10, 20, 50, 40) the extent is 40 x 20
        // and the centre (30, 30), with no rotation.
        const Size2f extent(outer[2] - outer[0], outer[3] - outer[1], normalized);
        RotatedRect box(Point2f(outer[0] + 0.5f * extent.width, outer[1] + 0.5f * extent.height, normalized), extent, 0.0f);
        // Fractions become source pixels before the remap: a centre at 0.5 on a source 640 wide
        // moves to 320.
        if(normalized) box = box.denormalize(static_cast<unsigned int>(size.first), static_cast<unsigned int>(size.second));
        const auto corners = source.remapRectTo(trackerFrame.transformation, box).getPoints();
        // The remapped rectangle may be rotated, so the extremes of its corners give the smallest
        // upright box that holds it.
        float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
        for(const auto& corner : corners) {
            minX = std::min(minX, corner.x);
            maxX = std::max(maxX, corner.x);
            minY = std::min(minY, corner.y);
            maxY = std::max(maxY, corner.y);
        }
        const float x0 = std::max(minX, 0.0f);
        // Clipping works on edges, not on the width: a box from -20 to 100 becomes x 0, width 100.
        // One from 650 to 700 in a frame 640 wide gives -10 and is dropped, and a NaN width fails
        // the test below as well.
        const float width = std::min(maxX, trackerWidth) - x0;
        if(!(width > 0.0f)) continue;
        const float y0 = std::max(minY, 0.0f);
        const float height = std::min(maxY, trackerHeight) - y0;
        if(!(height > 0.0f)) continue;
        input.detections.push_back(TrackerDetection{detection, Rect(x0, y0, width, height)});
        // `i` counts input detections, so a point stays with its own detection when earlier ones
        // were dropped.
        input.points.push_back(i < points.size() ? points[i] : Point3f());
    }
    return input;
}

void normalizeTracklets(std::vector<Tracklet>& tracklets, const ImgFrame& trackerFrame) {
    const auto width = static_cast<float>(trackerFrame.getWidth());
    const auto height = static_cast<float>(trackerFrame.getHeight());
    for(auto& tracklet : tracklets) {
        auto& roi = tracklet.roi;
        // Dividing a second time would shrink a region that is already in fractions; in a frame
        // 640 wide, x 320 becomes 0.5 once and stays there.
        if(roi.isNormalized()) continue;
        roi = Rect(roi.x / width, roi.y / height, roi.width / width, roi.height / height, true);
    }
}

// A null message gives false, because `dynamic_cast` of a null pointer is null.
bool carriesDetections(const ADatatype* message) {
    return dynamic_cast<const SpatialImgDetections*>(message) != nullptr || dynamic_cast<const ImgDetections*>(message) != nullptr;
}

std::shared_ptr<Tracklets> trackRound(Tracker& tracker,
                                      const TrackerRound& round,
                                      const ObjectTrackerConfig* config,
                                      float threshold,
                                      const std::vector<std::uint32_t>& labels) {
    const auto& trackerFrame = *round.trackerFrame;
    // Configuration goes first so that forced removals act before this round's matching. Before
    // the tracker is initialized there is nothing to remove, and the configuration is not kept
    // here for later.
    if(config && tracker.isInitialized()) tracker.configure(*config);
    std::vector<ImgDetection> detections;
    std::vector<Point3f> points;
    std::optional<ImgTransformation> transformation;
    if(const auto* spatial = dynamic_cast<const SpatialImgDetections*>(round.detections.get())) {
        transformation = spatial->transformation;
        detections.reserve(spatial->detections.size());
        points.reserve(spatial->detections.size());
        for(const auto& d : spatial->detections) {
            detections.push_back(d.getImgDetection());
            points.push_back(d.spatialCoordinates);
        }
    } else if(const auto* plain = dynamic_cast<const ImgDetections*>(round.detections.get())) {
        transformation = plain->transformation;
        // `points` stays empty for plain detections, and `trackerInput` then supplies (0, 0, 0)
        // for each.
        detections = plain->detections;
    } else {
        // Reached for a null message as well as for one of another type.
        if(tracker.isInitialized()) tracker.track(trackerFrame);
        return roundTracklets(tracker, round.trackerFrame);
    }
    // With neither transformation at hand, a default one is passed on and `trackerInput` decides
    // whether it is valid.
    const ImgTransformation source = transformation ? *transformation : (round.detectionFrame ? round.detectionFrame->transformation : ImgTransformation());
    const auto input = trackerInput(detections, points, source, trackerFrame, threshold, labels);
    if(tracker.isInitialized()) {
        // An empty list here still counts as a round with detections delivered, unlike the `track`
        // call above.
        tracker.update(trackerFrame, input.detections, input.points);
    } else if(!input.detections.empty()) {
        tracker.init(trackerFrame, input.detections, input.points);
    }
    return roundTracklets(tracker, round.trackerFrame);
}

std::shared_ptr<Tracklets> roundTracklets(const Tracker& tracker, const std::shared_ptr<ImgFrame>& trackerFrame) {
    auto tracklets = std::make_shared<Tracklets>();
    tracklets->setBufferMetadataFrom(trackerFrame);
    // The check keeps `getTracklets` from throwing before the first detection, so the message goes
    // out empty. The tracklets are copies, and normalizing them leaves the tracker's own in
    // pixels.
    if(tracker.isInitialized()) tracklets->tracklets = tracker.getTracklets();
    normalizeTracklets(tracklets->tracklets, *trackerFrame);
    tracklets->setTransformation(trackerFrame->transformation);
    return tracklets;
}

}  // namespace impl
}  // namespace zel
