// The box tracker and the box helpers it and the round share.
#include "pipeline/node/host/tracker/KalmanBoxTracker.hpp"

#include <cmath>

namespace zel {
namespace impl {

using KalmanBoxTracker = OCSTracker::State::KalmanBoxTracker;
using FilterType = OCSTracker::State::KalmanFilterNew::FilterType;

namespace {

// A detection point is usable from a depth of 1 mm; NaN is not.
bool usable(const Point3f& point) {
    return point.z >= 1.0f;
}

// At most this many observations are kept; the oldest goes first.
constexpr std::size_t MaxObservations = 300;

// Acceleration deviation of the spatial motion model: 2500 mm/s², squared.
constexpr float SpatialAccelerationVariance = 6250000.0f;

}  // namespace

// Gives centre x, centre y, area and aspect ratio. Box (10, 20, 50, 100) is 40 by 80 and becomes
// (30, 60, 3200, 0.5). The small term added to the height keeps the ratio finite for a box of zero
// height.
Eigen::Vector4f convert_bbox_to_z(const Eigen::Ref<const Eigen::VectorXf>& box) {
    const float w = box(2) - box(0);
    const float h = box(3) - box(1);
    const double cx = box(0) + static_cast<double>(w) * 0.5;
    const double cy = box(1) + static_cast<double>(h) * 0.5;
    const float s = w * h;
    const double r = static_cast<double>(w) / (static_cast<double>(h) + 1e-6);
    return {static_cast<float>(cx), static_cast<float>(cy), s, static_cast<float>(r)};
}

// Inverse of `convert_bbox_to_z`: area 3200 and ratio 0.5 give w = sqrt(1600) = 40 and h = 3200 /
// 40 = 80. Area and ratio must both be positive, or the root or the division has no usable result.
Eigen::Vector4f convert_x_to_bbox(const Eigen::Ref<const Eigen::VectorXf>& state) {
    const float w = std::sqrt(state(2) * state(3));
    const float h = state(2) / w;
    return {state(0) - w * 0.5f, state(1) - h * 0.5f, state(0) + w * 0.5f, state(1) + h * 0.5f};
}

// The vertical part comes first. From centre (10, 10) to (13, 14) the result is (0.8, 0.6). The
// term added to the norm makes coinciding centres give (0, 0) instead of a division by zero.
Eigen::Vector2f speed_direction(const Eigen::Ref<const Eigen::VectorXf>& box1, const Eigen::Ref<const Eigen::VectorXf>& box2) {
    const double cx1 = static_cast<double>(box1(0) + box1(2)) * 0.5;
    const double cy1 = static_cast<double>(box1(1) + box1(3)) * 0.5;
    const double cx2 = static_cast<double>(box2(0) + box2(2)) * 0.5;
    const double cy2 = static_cast<double>(box2(1) + box2(3)) * 0.5;
    const double dx = cx2 - cx1;
    const double dy = cy2 - cy1;
    const auto norm = static_cast<float>(std::sqrt(dx * dx + dy * dy) + 1e-6);
    return {static_cast<float>(dy) / norm, static_cast<float>(dx) / norm};
}

// With cur_age 10 and k 3 the ages 7, 8 and 9 are tried in that order. Observations at 2, 8 and 9
// give the one at 8; with only 2 and 5 the window is empty and the newest, 5, is returned. No
// observations at all give a row of -1.
DetectionBox k_previous_obs(const std::map<std::int32_t, DetectionBox>& observations, std::int32_t cur_age, std::int32_t k) {
    if(observations.empty()) return DetectionBox::Constant(-1.0f);
    if(k > 0) {
        // Farthest look-back first: the oldest observation within the window wins.
        for(std::int64_t i = k; i >= 1; --i) {
            const auto found = observations.find(static_cast<std::int32_t>(cur_age - i));
            if(found != observations.end()) return found->second;
        }
    }
    return observations.rbegin()->second;
}

KalmanBoxTracker::KalmanBoxTracker(const DetectionBox& box, std::int32_t label, const Point3f& point, std::int32_t lookbackFrames)
    : box_filter(std::make_shared<KalmanFilterNew>(7, 4, FilterType::Box)),
      spatial_filter(std::make_shared<KalmanFilterNew>(6, 3, FilterType::Spatial)),
      score(box(4)),
      label(label),
      last_box(DetectionBox::Constant(-1.0f)),
      lookback_frames(lookbackFrames) {
    // Constant velocity on cx, cy and the area; the aspect ratio has no velocity.
    auto& boxFilter = *box_filter;
    boxFilter.F(0, 4) = 1.0f;
    boxFilter.F(1, 5) = 1.0f;
    boxFilter.F(2, 6) = 1.0f;
    boxFilter.H.leftCols(4).setIdentity();
    boxFilter.R.diagonal() << 1.0f, 1.0f, 10.0f, 10.0f;
    // The velocities start at a far larger variance than the measured values because one box says
    // nothing about motion; the first corrections can therefore change them strongly.
    boxFilter.P.diagonal() << 10.0f, 10.0f, 10.0f, 10.0f, 10000.0f, 10000.0f, 10000.0f;
    boxFilter.Q.diagonal() << 1.0f, 1.0f, 1.0f, 1.0f, 0.01f, 0.01f, 0.01f * 0.01f;
    boxFilter.x.head<4>() = convert_bbox_to_z(box);

    auto& spatialFilter = *spatial_filter;
    spatialFilter.H.leftCols(3).setIdentity();
    spatialFilter.P.diagonal() << 10.0f, 10.0f, 10.0f, 10000.0f, 10000.0f, 10000.0f;
    update_spatial_model_dt(State::DefaultDt);

    const bool isUsable = usable(point);
    measured_position = point;
    spatial_position = point;
    measured_position_valid = isUsable;
    spatial_position_valid = isUsable;
    spatial_active = isUsable;
    // If the first point is not usable the spatial filter stays inactive, and `updateSpatial`
    // starts it at the first usable one.
    if(isUsable) spatialFilter.x << point.x, point.y, point.z, 0.0f, 0.0f, 0.0f;
}

// Rebuilds only the transition and process noise matrices, so it can be called between rounds
// without disturbing the estimate or its covariance. A step of 0 or less falls back to the
// default.
void KalmanBoxTracker::update_spatial_model_dt(float dt) {
    if(dt <= 0.0f) dt = State::DefaultDt;
    auto& filter = *spatial_filter;
    filter.F.setIdentity();
    const float dt2 = dt * dt;
    const float dt3 = dt * dt2;
    const float dt4 = dt2 * dt2;
    // White-noise acceleration, with floors on the position and velocity noise.
    const float a = std::max(0.001f, dt4 * 0.25f * SpatialAccelerationVariance);
    const float b = dt3 * 0.5f * SpatialAccelerationVariance;
    const float c = std::max(0.01f, dt2 * SpatialAccelerationVariance);
    filter.Q.setZero();
    for(int i = 0; i < 3; ++i) {
        filter.F(i, i + 3) = dt;
        filter.Q(i, i) = a;
        filter.Q(i, i + 3) = b;
        filter.Q(i + 3, i) = b;
        filter.Q(i + 3, i + 3) = c;
    }
}

Eigen::Vector4f KalmanBoxTracker::predict() {
    auto& boxFilter = *box_filter;
    // An area velocity that would drive the area to 0 or below is dropped.
    if(boxFilter.x(2) + boxFilter.x(6) <= 0.0f) boxFilter.x(6) *= 0.0f;
    boxFilter.predict();
    if(spatial_active) {
        spatial_filter->predict();
        readSpatialState();
        // A predicted depth can drift below 1 mm. The position is then invalid for this round, but
        // the filter stays active and goes on predicting.
        spatial_position_valid = usable(spatial_position);
    } else {
        spatial_position = Point3f();
        spatial_position_valid = false;
        spatial_velocity.setZero();
    }
    ++age;
    // Tested before the increment: a value above 0 here means the previous round brought no match,
    // which ends the run of hits. After a match `updateBox` has set it to 0, so the run continues.
    if(rounds_since_update > 0) consecutive_hits = 0;
    ++rounds_since_update;
    return convert_x_to_bbox(boxFilter.x);
}

void KalmanBoxTracker::update(const std::optional<DetectionBox>& box, std::int32_t newLabel, const std::optional<Point3f>& point) {
    if(box) {
        updateBox(*box, newLabel);
    } else {
        box_filter->update(Eigen::VectorXf());
    }
    // Runs with or without a box, so a matched detection whose point is unusable still corrects
    // the box filter while the spatial filter goes without a measurement.
    updateSpatial(point);
}

void KalmanBoxTracker::updateBox(const DetectionBox& box, std::int32_t newLabel) {
    score = box(4);
    label = newLabel;
    // The initial -1 values sum to -5; any sum whose truncation is not negative means an earlier
    // observation. Compared as a float so no out-of-range value is ever converted to an integer.
    float sum = 0.0f;
    for(int i = 0; i < 5; ++i) sum += last_box(i);
    if(sum > -1.0f) {
        // The look-back has to finish before the new box is stored below, so that the direction
        // runs from an earlier observation. The last box serves when no observation lies in the
        // window.
        DetectionBox previous = last_box;
        if(lookback_frames > 0) {
            for(std::int64_t i = lookback_frames; i >= 1; --i) {
                const auto found = observed_boxes.find(static_cast<std::int32_t>(age - i));
                if(found != observed_boxes.end()) {
                    previous = found->second;
                    break;
                }
            }
        }
        if(observed_boxes.size() > MaxObservations) observed_boxes.erase(observed_boxes.begin());
        direction = speed_direction(previous, box);
    }
    last_box = box;
    // Keyed by age, which grows by one per `predict`, so the first map element is the oldest and
    // the look-back can count in rounds.
    observed_boxes[age] = box;
    rounds_since_update = 0;
    ++consecutive_hits;
    box_filter->update(convert_bbox_to_z(box));
}

void KalmanBoxTracker::updateSpatial(const std::optional<Point3f>& point) {
    auto& filter = *spatial_filter;
    if(point && usable(*point)) {
        // The measurement noise grows with depth and is set afresh for every point.
        const float f = point->z / 4000.0f + 1.0f;
        const float sigmaXY = 45.0f * f;
        const float sigmaZ = 80.0f * f;
        const float varXY = sigmaXY * sigmaXY;
        const float varZ = sigmaZ * sigmaZ;
        filter.R.setZero();
        filter.R.diagonal() << varXY, varXY, varZ;
        measured_position = *point;
        measured_position_valid = true;
        Eigen::VectorXf z(3);
        z << point->x, point->y, point->z;
        if(spatial_active) {
            filter.update(z);
        } else {
            // The first usable point starts the filter without a correction.
            filter.x << point->x, point->y, point->z, 0.0f, 0.0f, 0.0f;
            filter.P.setZero();
            // The start covariance follows the noise of this point: a quarter of its variance for
            // the position, and a hundred times it for the velocity, which is still unknown.
            filter.P.diagonal() << 0.25f * varXY, 0.25f * varXY, 0.25f * varZ, 100.0f * varXY, 100.0f * varXY, 100.0f * varZ;
            spatial_active = true;
        }
        readSpatialState();
        spatial_position_valid = true;
    } else if(spatial_active) {
        // Position and velocity keep the values `predict` gave them, and the last measured
        // position is retained.
        filter.update(Eigen::VectorXf());
    } else {
        // The filter has never been started, so there is nothing to carry forward and the fields
        // are cleared.
        measured_position = Point3f();
        spatial_position = Point3f();
        spatial_velocity.setZero();
        measured_position_valid = false;
        spatial_position_valid = false;
    }
}

void KalmanBoxTracker::readSpatialState() {
    const auto& state = spatial_filter->x;
    spatial_position = Point3f(state(0), state(1), state(2));
    spatial_velocity = state.segment<3>(3);
}

Eigen::Vector4f KalmanBoxTracker::get_state() const {
    return convert_x_to_bbox(box_filter->x);
}

}  // namespace impl
}  // namespace zel
