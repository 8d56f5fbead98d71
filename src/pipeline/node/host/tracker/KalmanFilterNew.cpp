// Predict and correct (Joseph form), freeze on the first missed round, re-update over the gap on the next
// measurement.
#include "pipeline/node/host/tracker/KalmanFilterNew.hpp"

#include <cmath>

namespace zel {
namespace impl {

using KalmanFilterNew = OCSTracker::State::KalmanFilterNew;

KalmanFilterNew::KalmanFilterNew(std::int32_t stateSize, std::int32_t measurementSize, FilterType filterType)
    : measurement_size(measurementSize),
      state_size(stateSize),
      filter_type(filterType),
      x(Eigen::VectorXf::Zero(stateSize)),
      P(Eigen::MatrixXf::Identity(stateSize, stateSize)),
      Q(Eigen::MatrixXf::Identity(stateSize, stateSize)),
      F(Eigen::MatrixXf::Identity(stateSize, stateSize)),
      H(Eigen::MatrixXf::Zero(measurementSize, stateSize)),
      R(Eigen::MatrixXf::Identity(measurementSize, measurementSize)),
      identity(Eigen::MatrixXf::Identity(stateSize, stateSize)) {}

namespace {

// The same steps on fixed-size views of the filter's storage for the two shapes the trackers use (box 7/4,
// spatial 6/3): the products then unroll instead of going through the general kernels with heap
// temporaries. Results agree with the general path to single-precision rounding.
template <int N>
void predictFixed(KalmanFilterNew& filter) {
    Eigen::Map<Eigen::Matrix<float, N, 1>> x(filter.x.data());
    Eigen::Map<Eigen::Matrix<float, N, N>> P(filter.P.data());
    const Eigen::Map<const Eigen::Matrix<float, N, N>> F(filter.F.data());
    const Eigen::Map<const Eigen::Matrix<float, N, N>> Q(filter.Q.data());
    const Eigen::Matrix<float, N, 1> predicted = F * x;
    x = predicted;
    const Eigen::Matrix<float, N, N> FP = F * P;
    const Eigen::Matrix<float, N, N> covariance = filter.fading_factor * (FP * F.transpose()) + Q;
    P = covariance;
}

template <int N, int M>
void correctFixed(KalmanFilterNew& filter, const Eigen::VectorXf& measurement) {
    Eigen::Map<Eigen::Matrix<float, N, 1>> x(filter.x.data());
    Eigen::Map<Eigen::Matrix<float, N, N>> P(filter.P.data());
    const Eigen::Map<const Eigen::Matrix<float, M, N>> H(filter.H.data());
    const Eigen::Map<const Eigen::Matrix<float, M, M>> R(filter.R.data());
    const Eigen::Map<const Eigen::Matrix<float, M, 1>> z(measurement.data());
    const Eigen::Matrix<float, M, 1> residual = z - H * x;
    const Eigen::Matrix<float, N, M> PHt = P * H.transpose();
    const Eigen::Matrix<float, M, M> S = H * PHt + R;
    const Eigen::Matrix<float, N, M> K = PHt * S.inverse();
    x += K * residual;
    const Eigen::Matrix<float, N, N> IKH = Eigen::Matrix<float, N, N>::Identity() - K * H;
    const Eigen::Matrix<float, N, N> IKHP = IKH * P;
    const Eigen::Matrix<float, N, N> covariance = IKHP * IKH.transpose() + K * R * K.transpose();
    P = covariance;
}

}  // namespace

void KalmanFilterNew::predict() {
    if(state_size == 7) {
        predictFixed<7>(*this);
    } else if(state_size == 6) {
        predictFixed<6>(*this);
    } else {
        x = F * x;
        P = fading_factor * (F * P * F.transpose()) + Q;
    }
}

void KalmanFilterNew::update(const Eigen::VectorXf& z) {
    if(filter_type == FilterType::Box) appendToHistory(z);
    if(z.size() == 0) {
        if(measured) freeze();
        measured = false;
        return;
    }
    if(!measured) unfreeze();
    measured = true;
    correct(z);
}

void KalmanFilterNew::correct(const Eigen::VectorXf& z) {
    if(state_size == 7 && measurement_size == 4 && z.size() == 4) return correctFixed<7, 4>(*this, z);
    if(state_size == 6 && measurement_size == 3 && z.size() == 3) return correctFixed<6, 3>(*this, z);
    const Eigen::VectorXf residual = z - H * x;
    const Eigen::MatrixXf PHt = P * H.transpose();
    const Eigen::MatrixXf S = H * PHt + R;
    const Eigen::MatrixXf K = PHt * S.inverse();
    x += K * residual;
    const Eigen::MatrixXf IKH = identity - K * H;
    P = IKH * P * IKH.transpose() + K * R * K.transpose();
}

void KalmanFilterNew::appendToHistory(const Eigen::VectorXf& z) {
    measurement_history.push_back(z);
    // Keep the entries from the second-to-last non-empty one on; their positions relative to each other
    // (the gap between the two) are all a re-update reads.
    int found = 0;
    for(auto it = measurement_history.end(); it != measurement_history.begin();) {
        --it;
        if(it->size() != 0 && ++found == 2) {
            measurement_history.erase(measurement_history.begin(), it);
            return;
        }
    }
}

void KalmanFilterNew::freeze() {
    if(filter_type != FilterType::Box) return;
    has_saved = true;
    saved.x = x;
    saved.P = P;
    saved.Q = Q;
    saved.F = F;
    saved.H = H;
    saved.R = R;
    saved.fading_factor = fading_factor;
    saved.measurement_history = measurement_history;
}

void KalmanFilterNew::unfreeze() {
    if(filter_type != FilterType::Box || !has_saved) return;
    const std::vector<Eigen::VectorXf> history = measurement_history;
    x = saved.x;
    P = saved.P;
    Q = saved.Q;
    F = saved.F;
    H = saved.H;
    R = saved.R;
    fading_factor = saved.fading_factor;
    measurement_history = saved.measurement_history;
    // The snapshot ends with the empty entry of the first missed round.
    if(!measurement_history.empty()) measurement_history.pop_back();

    // The two latest observations: box2 the newest, box1 the one before.
    std::ptrdiff_t index2 = -1;
    std::ptrdiff_t index1 = -1;
    for(auto i = static_cast<std::ptrdiff_t>(history.size()) - 1; i >= 0; --i) {
        if(history[static_cast<std::size_t>(i)].size() == 0) continue;
        if(index2 < 0) {
            index2 = i;
        } else {
            index1 = i;
            break;
        }
    }
    if(index1 < 0) return;
    const Eigen::VectorXf& box1 = history[static_cast<std::size_t>(index1)];
    const Eigen::VectorXf& box2 = history[static_cast<std::size_t>(index2)];
    const auto gap = static_cast<double>(index2 - index1);

    const float w1 = std::sqrt(box1(2) * box1(3));
    const float h1 = std::sqrt(box1(2) / box1(3));
    const float w2 = std::sqrt(box2(2) * box2(3));
    const float h2 = std::sqrt(box2(2) / box2(3));
    const double dx = (static_cast<double>(box2(0)) - box1(0)) / gap;
    const double dy = (static_cast<double>(box2(1)) - box1(1)) / gap;
    const double dw = (static_cast<double>(w2) - w1) / gap;
    const double dh = (static_cast<double>(h2) - h1) / gap;

    // Centre and side lengths move linearly (not the area); the last virtual measurement is the current
    // one, which the caller then applies once more for real.
    const auto steps = index2 - index1;
    for(std::ptrdiff_t k = 1; k <= steps; ++k) {
        const double cx = box1(0) + static_cast<double>(k) * dx;
        const double cy = box1(1) + static_cast<double>(k) * dy;
        const double w = w1 + static_cast<double>(k) * dw;
        const double h = h1 + static_cast<double>(k) * dh;
        Eigen::VectorXf virtualMeasurement(4);
        virtualMeasurement << static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(w * h), static_cast<float>(w / h);
        correct(virtualMeasurement);
        if(k < steps) predict();
    }
}

}  // namespace impl
}  // namespace zel
