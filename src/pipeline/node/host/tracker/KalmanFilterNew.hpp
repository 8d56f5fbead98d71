// The linear Kalman filter behind every tracked object; the box variant takes a snapshot when
// observations stop and replays the missed rounds along a straight line when they resume.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "pipeline/node/host/tracker/TrackerState.hpp"

namespace zel {
namespace impl {

class OCSTracker::State::KalmanFilterNew {
   public:
    enum class FilterType : std::uint8_t {
        /// Records every update; freezes on the first miss and re-updates over the gap on the next match.
        Box = 0,
        /// No history, no snapshot: an update without a measurement only clears `measured`.
        Spatial = 1,
    };

    /// What `freeze` saves and `unfreeze` restores.
    struct Data {
        Eigen::VectorXf x;
        Eigen::MatrixXf P;
        Eigen::MatrixXf Q;
        Eigen::MatrixXf F;
        Eigen::MatrixXf H;
        Eigen::MatrixXf R;
        float fading_factor = 1.0f;
        std::vector<Eigen::VectorXf> measurement_history;
    };

    KalmanFilterNew(std::int32_t state_size, std::int32_t measurement_size, FilterType filter_type);

    /// Advances the state by one step.
    void predict();
    /// Corrects with z (`measurement_size` values), or records a round without a measurement when z is
    /// empty.
    void update(const Eigen::VectorXf& z);
    void freeze();
    void unfreeze();

    std::int32_t measurement_size;
    std::int32_t state_size;
    FilterType filter_type;
    Eigen::VectorXf x;
    Eigen::MatrixXf P;
    Eigen::MatrixXf Q;
    Eigen::MatrixXf F;
    Eigen::MatrixXf H;
    Eigen::MatrixXf R;
    float fading_factor = 1.0f;
    Eigen::MatrixXf identity;
    /// One entry per update of a box filter, empty for a round without a measurement. Only the entries
    /// from the second-to-last non-empty one on are ever read, so older ones are dropped.
    std::vector<Eigen::VectorXf> measurement_history;
    bool measured = false;
    Data saved;
    bool has_saved = false;

   private:
    void correct(const Eigen::VectorXf& z);
    void appendToHistory(const Eigen::VectorXf& z);
};

}  // namespace impl
}  // namespace zel
