// One tracked object: a constant-velocity box filter, the boxes it was matched with, the direction of its
// motion, its birth and removal counters and an optional 3D position filter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <Eigen/Dense>

#include "pipeline/node/host/tracker/KalmanFilterNew.hpp"

namespace zel {
namespace impl {

/// A detection box: x1, y1, x2, y2 (pixels) and the detection's confidence.
using DetectionBox = Eigen::Matrix<float, 5, 1>;

/// (cx, cy, area, aspect ratio) of a box; reads its first four values.
Eigen::Vector4f convert_bbox_to_z(const Eigen::Ref<const Eigen::VectorXf>& box);
/// The corners x1, y1, x2, y2 of a box filter state; reads its first four values.
Eigen::Vector4f convert_x_to_bbox(const Eigen::Ref<const Eigen::VectorXf>& state);
/// The unit vector (dy, dx) from the centre of box1 to that of box2, vertical part first.
Eigen::Vector2f speed_direction(const Eigen::Ref<const Eigen::VectorXf>& box1, const Eigen::Ref<const Eigen::VectorXf>& box2);
/// The observation from k rounds ago: the oldest one within the last k ages, else the newest one; five
/// -1 values when there is none.
DetectionBox k_previous_obs(const std::map<std::int32_t, DetectionBox>& observations, std::int32_t cur_age, std::int32_t k);

class OCSTracker::State::KalmanBoxTracker {
   public:
    /// Copies share the two filters with the tracker they were copied from.
    KalmanBoxTracker(const DetectionBox& box, std::int32_t label, const Point3f& point, std::int32_t lookbackFrames);

    /// Advances both filters by one round and returns the predicted box.
    Eigen::Vector4f predict();
    /// One round's correction; no box means the object was not matched this round. A point counts only
    /// when its depth is at least 1 mm.
    void update(const std::optional<DetectionBox>& box, std::int32_t label, const std::optional<Point3f>& point);
    /// Sets the spatial filter's time step (seconds); 0 or less means 1/30 s.
    void update_spatial_model_dt(float dt);
    Eigen::Vector4f get_state() const;

    std::shared_ptr<KalmanFilterNew> box_filter;
    std::shared_ptr<KalmanFilterNew> spatial_filter;
    std::int32_t rounds_since_update = 0;
    std::int32_t consecutive_hits = 0;
    std::int32_t age = 0;
    float score;
    std::int32_t label;
    DetectionBox last_box;
    std::map<std::int32_t, DetectionBox> observed_boxes;
    /// (dy, dx).
    Eigen::Vector2f direction = Eigen::Vector2f::Zero();
    /// Millimetres per second.
    Eigen::Vector3f spatial_velocity = Eigen::Vector3f::Zero();
    Point3f measured_position;
    bool measured_position_valid = false;
    Point3f spatial_position;
    bool spatial_position_valid = false;
    bool spatial_active = false;
    std::int32_t lookback_frames;
    bool removed = false;

   private:
    void updateBox(const DetectionBox& box, std::int32_t label);
    void updateSpatial(const std::optional<Point3f>& point);
    void readSpatialState();
};

}  // namespace impl
}  // namespace zel
