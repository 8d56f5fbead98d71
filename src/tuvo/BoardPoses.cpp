// Board detection with OpenCV's aruco module (ChArUco), board poses with cv::solvePnP, device-to-device
// starts averaged over samples (chordal mean of the rotations, mean of the translations), and one
// joint Levenberg-Marquardt adjustment of all devices, boards, stereo-pair rotations and known distances.
#include "tuvo/BoardPoses.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>

#include "tuvo/CalibrationBoard.hpp"

namespace tuvo {

namespace {

// A rigid transform p' = R p + t.
struct Rigid {
    cv::Matx33d rotation = cv::Matx33d::eye();
    cv::Vec3d translation{0, 0, 0};

    Rigid operator*(const Rigid& other) const {
        return {rotation * other.rotation, rotation * other.translation + translation};
    }
    cv::Vec3d operator*(const cv::Vec3d& point) const {
        return rotation * point + translation;
    }
    Rigid inverse() const {
        const cv::Matx33d rt = rotation.t();
        return {rt, -(rt * translation)};
    }
};

const cv::Ptr<cv::aruco::CharucoBoard>& charucoBoard() {
    static const cv::Ptr<cv::aruco::CharucoBoard> instance = cv::aruco::CharucoBoard::create(
        board::SquaresX, board::SquaresY, board::SquareLength, board::MarkerLength, cv::aruco::getPredefinedDictionary(board::Dictionary));
    return instance;
}

// Pixels to normalised image coordinates, iterated to convergence: the default five or ten
// iterations leave errors of a tenth of a pixel near the corners of a strongly distorted lens,
// which the pose of a far board turns into millimetres.
std::vector<cv::Point2d> preciseNormalised(const std::vector<cv::Point2f>& pixels, const CameraModelView& camera) {
    std::vector<cv::Point2d> out;
    if(pixels.empty()) return out;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12);
    std::vector<cv::Point2d> in(pixels.begin(), pixels.end());
    if(camera.fisheye) {
        cv::fisheye::undistortPoints(in, out, camera.intrinsics, camera.distortion, cv::noArray(), cv::noArray(), criteria);
    } else {
        cv::undistortPoints(in, out, camera.intrinsics, camera.distortion, cv::noArray(), cv::noArray(), criteria);
    }
    return out;
}

double meanFocal(const CameraModelView& camera) {
    return 0.5 * (camera.intrinsics(0, 0) + camera.intrinsics(1, 1));
}

// One solved board view of a sample: the corners in board and normalised image coordinates, the
// camera's pose from its device's origin camera, and the board's pose in that origin camera.
struct SolvedView {
    std::uint64_t sensor = 0;
    std::uint64_t device = 0;
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> normalised;
    Rigid originToCamera;
    double focal = 1.0;
    Rigid boardToOrigin;
};
using SolvedSample = std::vector<SolvedView>;

// The board's pose in the camera (board to camera) from one view; false when it cannot be solved.
bool solveView(const BoardView& view, const CameraModelView& camera, Rigid& boardToCamera, std::vector<cv::Point3d>& object, std::vector<cv::Point2d>& normalisedOut) {
    const auto& board = charucoBoard();
    object.clear();
    for(const int id : view.ids) {
        if(id < 0 || static_cast<std::size_t>(id) >= board->chessboardCorners.size()) return false;
        const auto& p = board->chessboardCorners[static_cast<std::size_t>(id)];
        object.emplace_back(p.x, p.y, p.z);
    }
    const std::vector<cv::Point2d> normalised = preciseNormalised(view.corners, camera);
    if(normalised.size() != object.size() || object.size() < static_cast<std::size_t>(board::MinCorners)) return false;
    cv::Vec3d rvec, tvec;
    const cv::Matx33d identity = cv::Matx33d::eye();
    if(!cv::solvePnP(object, normalised, identity, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE)) return false;
    cv::solvePnPRefineLM(object, normalised, identity, cv::noArray(), rvec, tvec);
    if(!(tvec[2] > 0.0)) return false;
    cv::Rodrigues(rvec, boardToCamera.rotation);
    boardToCamera.translation = tvec;
    normalisedOut = normalised;
    return true;
}

Rigid rigidOf(const double* p) {
    Rigid r;
    cv::Rodrigues(cv::Vec3d(p[0], p[1], p[2]), r.rotation);
    r.translation = cv::Vec3d(p[3], p[4], p[5]);
    return r;
}

void putRigid(const Rigid& r, double* p) {
    cv::Vec3d v;
    cv::Rodrigues(r.rotation, v);
    for(int i = 0; i < 3; ++i) {
        p[i] = v[i];
        p[3 + i] = r.translation[i];
    }
}

// Pixel-equivalent weight of one metre of known-distance error: a millimetre weighs as much as a
// thousand pixels, so the adjustment honours a measured distance to a few micrometres while the
// board still decides every other direction.
constexpr double DistanceWeight = 1e6;

// A known distance between two cameras of placed devices: each camera's centre in its device's
// origin frame and the distance in metres.
struct DistanceTerm {
    std::uint64_t deviceA = 0, deviceB = 0;
    cv::Vec3d centreA, centreB;
    double distance = 0.0;
};

// The joint adjustment of every placed device's pose, every used sample's board pose and, for each
// stereo pair, a rotation of its second camera about its own centre: Levenberg-Marquardt over the
// corners' reprojection errors in all views at once and the known distances. Parameters of a
// fixed device (the reference, a group's anchor) are not in the vector.
class JointAdjustment {
   public:
    JointAdjustment(std::vector<SolvedSample> samples,
                    const std::map<std::uint64_t, Rigid>& starts,
                    const std::set<std::uint64_t>& fixed,
                    const std::set<std::uint64_t>& pairedSensors,
                    std::vector<DistanceTerm> distances)
        : samples_(std::move(samples)), distances_(std::move(distances)), fixedPoses_(starts) {
        int next = 0;
        for(const auto& [id, pose] : starts) {
            if(fixed.count(id) != 0) continue;
            deviceOffset_[id] = next;
            next += 6;
        }
        for(std::size_t s = 0; s < samples_.size(); ++s) {
            boardOffset_.push_back(next);
            next += 6;
        }
        for(const auto id : pairedSensors) {
            pairOffset_[id] = next;
            next += 3;
        }
        x_.assign(static_cast<std::size_t>(next), 0.0);
        for(const auto& [id, offset] : deviceOffset_) putRigid(starts.at(id), x_.data() + offset);
        for(std::size_t s = 0; s < samples_.size(); ++s) {
            const SolvedView& first = samples_[s].front();
            putRigid(starts.at(first.device).inverse() * first.boardToOrigin, x_.data() + boardOffset_[s]);
        }
        for(const auto& sample : samples_) {
            std::size_t rows = 0;
            for(const auto& v : sample) rows += 2 * v.object.size();
            sampleRows_.push_back(rows);
            boardRows_ += rows;
        }
        for(std::size_t s = 0; s < samples_.size(); ++s) sampleParams_.push_back(paramsOf(s));
    }

    /// The squared residuals at the start.
    double startCost() const {
        return totalCost(x_);
    }

    /// Runs the adjustment; returns the root mean square corner error in pixels at the end.
    double solve() {
        double cost = totalCost(x_);
        const int n = static_cast<int>(x_.size());
        double lambda = 1e-3;
        // Nothing to adjust when the board placed no device beside the reference.
        for(int iteration = 0; iteration < 50 && n > 0; ++iteration) {
            cv::Mat normal = cv::Mat::zeros(n, n, CV_64F);
            cv::Mat gradient = cv::Mat::zeros(n, 1, CV_64F);
            accumulateNormalEquations(normal, gradient);
            bool improved = false;
            bool converged = false;
            for(int attempt = 0; attempt < 10 && !improved; ++attempt) {
                cv::Mat damped = normal.clone();
                for(int j = 0; j < n; ++j) damped.at<double>(j, j) += lambda * normal.at<double>(j, j) + 1e-12;
                cv::Mat delta;
                if(!cv::solve(damped, -gradient, delta, cv::DECOMP_CHOLESKY)) {
                    lambda *= 10.0;
                    continue;
                }
                auto trial = x_;
                for(int j = 0; j < n; ++j) trial[static_cast<std::size_t>(j)] += delta.at<double>(j);
                const double trialCost = totalCost(trial);
                if(std::isfinite(trialCost) && trialCost < cost) {
                    converged = cost - trialCost < 1e-12 * std::max(1.0, cost);
                    x_ = std::move(trial);
                    cost = trialCost;
                    lambda = std::max(lambda / 10.0, 1e-9);
                    improved = true;
                } else {
                    lambda *= 10.0;
                }
            }
            if(!improved || converged) break;
        }
        double boardCost = 0.0;
        std::vector<double> r;
        for(std::size_t s = 0; s < samples_.size(); ++s) {
            r.resize(sampleRows_[s]);
            sampleResiduals(s, x_, r.data());
            for(const double v : r) boardCost += v * v;
        }
        return boardRows_ == 0 ? 0.0 : std::sqrt(boardCost / (0.5 * static_cast<double>(boardRows_)));
    }

    /// The device's pose (reference origin camera into its own) after the adjustment.
    Rigid pose(std::uint64_t device) const {
        return devicePose(device, x_);
    }

   private:
    Rigid devicePose(std::uint64_t device, const std::vector<double>& x) const {
        const auto free = deviceOffset_.find(device);
        return free == deviceOffset_.end() ? fixedPoses_.at(device) : rigidOf(x.data() + free->second);
    }

    Rigid correction(std::uint64_t sensor, const std::vector<double>& x) const {
        const auto paired = pairOffset_.find(sensor);
        if(paired == pairOffset_.end()) return Rigid{};
        Rigid r;
        const double* p = x.data() + paired->second;
        cv::Rodrigues(cv::Vec3d(p[0], p[1], p[2]), r.rotation);
        return r;
    }

    // The parameter indices the residuals of sample s depend on.
    std::vector<int> paramsOf(std::size_t s) const {
        std::set<int> out;
        for(const auto& v : samples_[s]) {
            if(const auto d = deviceOffset_.find(v.device); d != deviceOffset_.end()) {
                for(int k = 0; k < 6; ++k) out.insert(d->second + k);
            }
            if(const auto p = pairOffset_.find(v.sensor); p != pairOffset_.end()) {
                for(int k = 0; k < 3; ++k) out.insert(p->second + k);
            }
        }
        for(int k = 0; k < 6; ++k) out.insert(boardOffset_[s] + k);
        return {out.begin(), out.end()};
    }

    void sampleResiduals(std::size_t s, const std::vector<double>& x, double* out) const {
        const Rigid board = rigidOf(x.data() + boardOffset_[s]);
        for(const auto& v : samples_[s]) {
            const Rigid toCamera = correction(v.sensor, x) * v.originToCamera * devicePose(v.device, x) * board;
            for(std::size_t i = 0; i < v.object.size(); ++i) {
                const cv::Vec3d p = toCamera.rotation * cv::Vec3d(v.object[i].x, v.object[i].y, v.object[i].z) + toCamera.translation;
                *out++ = (p[0] / p[2] - v.normalised[i].x) * v.focal;
                *out++ = (p[1] / p[2] - v.normalised[i].y) * v.focal;
            }
        }
    }

    double distanceResidual(const DistanceTerm& d, const std::vector<double>& x) const {
        const cv::Vec3d a = devicePose(d.deviceA, x).inverse() * d.centreA;
        const cv::Vec3d b = devicePose(d.deviceB, x).inverse() * d.centreB;
        return DistanceWeight * (cv::norm(a - b) - d.distance);
    }

    double totalCost(const std::vector<double>& x) const {
        double cost = 0.0;
        std::vector<double> r;
        for(std::size_t s = 0; s < samples_.size(); ++s) {
            r.resize(sampleRows_[s]);
            sampleResiduals(s, x, r.data());
            for(const double v : r) cost += v * v;
        }
        for(const auto& d : distances_) {
            const double v = distanceResidual(d, x);
            cost += v * v;
        }
        return cost;
    }

    static double stepOf(double value) {
        return 1e-7 * std::max(1.0, std::abs(value));
    }

    // JᵀJ and Jᵀr by blocks: each sample's forward differences touch only its own parameters.
    void accumulateNormalEquations(cv::Mat& normal, cv::Mat& gradient) const {
        std::vector<double> r, shiftedResiduals;
        for(std::size_t s = 0; s < samples_.size(); ++s) {
            const auto& params = sampleParams_[s];
            const std::size_t rows = sampleRows_[s];
            r.resize(rows);
            sampleResiduals(s, x_, r.data());
            cv::Mat jacobian(static_cast<int>(rows), static_cast<int>(params.size()), CV_64F);
            shiftedResiduals.resize(rows);
            for(std::size_t k = 0; k < params.size(); ++k) {
                auto shifted = x_;
                const double step = stepOf(x_[static_cast<std::size_t>(params[k])]);
                shifted[static_cast<std::size_t>(params[k])] += step;
                sampleResiduals(s, shifted, shiftedResiduals.data());
                for(std::size_t row = 0; row < rows; ++row) jacobian.at<double>(static_cast<int>(row), static_cast<int>(k)) = (shiftedResiduals[row] - r[row]) / step;
            }
            const cv::Mat localNormal = jacobian.t() * jacobian;
            const cv::Mat localGradient = jacobian.t() * cv::Mat(r);
            scatter(params, localNormal, localGradient, normal, gradient);
        }
        for(const auto& d : distances_) {
            std::vector<int> params;
            for(const auto device : {d.deviceA, d.deviceB}) {
                if(const auto o = deviceOffset_.find(device); o != deviceOffset_.end()) {
                    for(int k = 0; k < 6; ++k) params.push_back(o->second + k);
                }
            }
            if(params.empty()) continue;
            const double value = distanceResidual(d, x_);
            cv::Mat jacobian(1, static_cast<int>(params.size()), CV_64F);
            for(std::size_t k = 0; k < params.size(); ++k) {
                auto shifted = x_;
                const double step = stepOf(x_[static_cast<std::size_t>(params[k])]);
                shifted[static_cast<std::size_t>(params[k])] += step;
                jacobian.at<double>(0, static_cast<int>(k)) = (distanceResidual(d, shifted) - value) / step;
            }
            scatter(params, jacobian.t() * jacobian, jacobian.t() * value, normal, gradient);
        }
    }

    static void scatter(const std::vector<int>& params, const cv::Mat& localNormal, const cv::Mat& localGradient, cv::Mat& normal, cv::Mat& gradient) {
        for(std::size_t a = 0; a < params.size(); ++a) {
            gradient.at<double>(params[a]) += localGradient.at<double>(static_cast<int>(a));
            for(std::size_t b = 0; b < params.size(); ++b) normal.at<double>(params[a], params[b]) += localNormal.at<double>(static_cast<int>(a), static_cast<int>(b));
        }
    }

    std::vector<SolvedSample> samples_;
    std::vector<DistanceTerm> distances_;
    std::map<std::uint64_t, Rigid> fixedPoses_;
    std::map<std::uint64_t, int> deviceOffset_;
    std::vector<int> boardOffset_;
    std::map<std::uint64_t, int> pairOffset_;
    std::vector<double> x_;
    std::vector<std::size_t> sampleRows_;
    std::size_t boardRows_ = 0;
    std::vector<std::vector<int>> sampleParams_;
};

bool finite3(const std::array<double, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

DevicePose poseOf(const std::shared_ptr<Device>& device, const Rigid& transform) {
    cv::Vec3d rvec;
    cv::Rodrigues(transform.rotation, rvec);
    return {device, {rvec[0], rvec[1], rvec[2]}, {transform.translation[0], transform.translation[1], transform.translation[2]}};
}

ErrorCode checkRequest(const MultiDeviceCalibrationRequest& request, const std::map<std::uint64_t, BoardSensor>& sensors) {
    if(request.sensors.empty()) return errors::InvalidMultiDeviceRequest;
    bool referenceHasSensor = false;
    for(const auto& sensor : request.sensors) {
        if(!sensor || sensors.count(sensor->id()) == 0) return errors::InvalidMultiDeviceSensor;
        if(request.referenceDevice && sensor->device() == request.referenceDevice) referenceHasSensor = true;
    }
    if(!referenceHasSensor) return errors::InvalidMultiDeviceDevice;
    for(const auto& constraint : request.distanceConstraints) {
        if(!constraint.first || !constraint.second || sensors.count(constraint.first->id()) == 0 || sensors.count(constraint.second->id()) == 0 ||
           !std::isfinite(constraint.distance) || !(constraint.distance > 0.0)) {
            return errors::InvalidMultiDeviceConstraint;
        }
    }
    for(const auto& pose : request.initialPoses) {
        if(!pose.device || !finite3(pose.rvec) || !finite3(pose.tvec)) return errors::InvalidMultiDeviceTransform;
    }
    for(const auto& [a, b] : request.sensorPairs) {
        if(!a || !b || sensors.count(a->id()) == 0 || sensors.count(b->id()) == 0) return errors::InvalidMultiDeviceSensor;
    }
    return errors::NoError;
}

// A camera's centre in its device's origin-camera frame.
cv::Vec3d centreInOrigin(const CameraModelView& camera) {
    return -(camera.rotation.t() * camera.translation);
}

// The samples in which the board was solved in the views of at least two devices.
std::vector<SolvedSample> solveSharedSamples(const std::vector<BoardSample>& samples,
                                             const std::map<std::uint64_t, BoardSensor>& sensors,
                                             const std::set<std::uint64_t>& requested) {
    std::vector<SolvedSample> out;
    for(const auto& sample : samples) {
        SolvedSample solved;
        std::set<std::uint64_t> seenBy;
        for(const auto& [sensorId, view] : sample) {
            if(requested.count(sensorId) == 0) continue;
            const auto& sensor = sensors.at(sensorId);
            Rigid boardToCamera;
            SolvedView kept;
            if(!solveView(view, sensor.camera, boardToCamera, kept.object, kept.normalised)) continue;
            kept.sensor = sensorId;
            kept.device = sensor.device->id();
            // The sensor's calibration is its pose from the device's origin camera.
            kept.originToCamera = Rigid{sensor.camera.rotation, sensor.camera.translation};
            kept.focal = meanFocal(sensor.camera);
            kept.boardToOrigin = kept.originToCamera.inverse() * boardToCamera;
            seenBy.insert(kept.device);
            solved.push_back(std::move(kept));
        }
        if(seenBy.size() >= 2) out.push_back(std::move(solved));
    }
    return out;
}

// Per device pair (from, to): one transform from `from`'s origin camera into `to`'s for every two
// views of one sample.
std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Rigid>> pairTransforms(const std::vector<SolvedSample>& samples) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Rigid>> out;
    for(const auto& sample : samples) {
        for(const auto& a : sample) {
            for(const auto& b : sample) {
                if(a.device != b.device) out[{a.device, b.device}].push_back(b.boardToOrigin * a.boardToOrigin.inverse());
            }
        }
    }
    return out;
}

// The initial poses by device, the reference's left out.
std::map<std::uint64_t, Rigid> initialGuesses(std::uint64_t reference,
                                              const std::map<std::uint64_t, std::shared_ptr<Device>>& devices,
                                              const std::vector<DevicePose>& initialPoses) {
    std::map<std::uint64_t, Rigid> guesses;
    for(const auto& p : initialPoses) {
        const std::uint64_t id = p.device->id();
        if(id == reference || devices.count(id) == 0) continue;
        Rigid r;
        cv::Rodrigues(cv::Vec3d(p.rvec[0], p.rvec[1], p.rvec[2]), r.rotation);
        r.translation = cv::Vec3d(p.tvec[0], p.tvec[1], p.tvec[2]);
        guesses.emplace(id, r);
    }
    return guesses;
}

// Whether the initial poses may hold devices. A caller that chains pairwise guesses expresses a
// group no guess joins to the reference relative to its own first device, which then carries the
// exact identity; such poses say nothing of where the group lies from the reference. (A real
// device never sits exactly at the reference's origin camera.)
bool guessesRelativeToReference(const std::vector<DevicePose>& initialPoses) {
    return std::none_of(initialPoses.begin(), initialPoses.end(), [](const DevicePose& p) {
        return p.rvec == std::array<double, 3>{0.0, 0.0, 0.0} && p.tvec == std::array<double, 3>{0.0, 0.0, 0.0};
    });
}

// Where the adjustment starts and which poses it holds: the reference at the identity; devices
// the board joins to it from the chained sample means, or from their initial pose when
// `guessesAsStarts`. When `mayHold`, a group the board never joins to the reference is held at
// the initial pose of its first device that has one (its other devices solved relative to it),
// and a device with an initial pose but no shared view of the board is held at that pose. Any
// other group stays unplaced.
struct Placement {
    std::map<std::uint64_t, Rigid> starts;
    std::set<std::uint64_t> fixed;
    double spread = 0.0;
};

Placement placeDevices(std::uint64_t reference,
                       const std::map<std::uint64_t, std::shared_ptr<Device>>& devices,
                       const std::map<std::uint64_t, Rigid>& guesses,
                       bool guessesAsStarts,
                       bool mayHold,
                       const std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Rigid>>& pairSamples) {
    Placement placement;
    std::deque<std::uint64_t> pending;
    auto anchor = [&](std::uint64_t id, const Rigid& pose) {
        placement.starts[id] = pose;
        placement.fixed.insert(id);
        pending.push_back(id);
    };
    // Breadth first from the anchors placed so far.
    auto spreadFromAnchors = [&] {
        while(!pending.empty()) {
            const std::uint64_t from = pending.front();
            pending.pop_front();
            for(const auto& [key, transforms] : pairSamples) {
                if(key.first != from || placement.starts.count(key.second) != 0 || devices.count(key.second) == 0) continue;
                std::vector<cv::Matx33d> rotations;
                cv::Vec3d meanTranslation{0, 0, 0};
                for(const auto& t : transforms) {
                    rotations.push_back(t.rotation);
                    meanTranslation += t.translation;
                }
                meanTranslation *= 1.0 / static_cast<double>(transforms.size());
                double squaredSpread = 0.0;
                for(const auto& t : transforms) squaredSpread += cv::norm(t.translation - meanTranslation, cv::NORM_L2SQR);
                placement.spread = std::max(placement.spread, std::sqrt(squaredSpread / static_cast<double>(transforms.size())));
                const auto guess = guesses.find(key.second);
                placement.starts[key.second] = guessesAsStarts && guess != guesses.end() ? guess->second : Rigid{chordalMean(rotations), meanTranslation} * placement.starts.at(from);
                pending.push_back(key.second);
            }
        }
    };
    anchor(reference, Rigid{});
    spreadFromAnchors();
    if(!mayHold) return placement;
    for(const auto& [id, guess] : guesses) {
        if(placement.starts.count(id) != 0) continue;
        anchor(id, guess);
        spreadFromAnchors();
    }
    return placement;
}

// The shared samples restricted to the views of placed devices, kept while two placed devices remain.
std::vector<SolvedSample> samplesOfPlaced(const std::vector<SolvedSample>& shared, const std::map<std::uint64_t, Rigid>& placed) {
    std::vector<SolvedSample> out;
    for(const auto& sample : shared) {
        SolvedSample kept;
        std::set<std::uint64_t> devices;
        for(const auto& v : sample) {
            if(placed.count(v.device) == 0) continue;
            devices.insert(v.device);
            kept.push_back(v);
        }
        if(devices.size() >= 2) out.push_back(std::move(kept));
    }
    return out;
}

// The second cameras of the stereo pairs whose rotation the adjustment may re-estimate: both
// cameras on one device and both seen in the used samples (otherwise nothing pins the rotation).
std::set<std::uint64_t> pairedSensors(const std::vector<std::pair<SensorPtr, SensorPtr>>& pairs, const std::vector<SolvedSample>& used) {
    std::map<std::uint64_t, std::uint64_t> deviceOf;
    for(const auto& sample : used) {
        for(const auto& v : sample) deviceOf.emplace(v.sensor, v.device);
    }
    std::set<std::uint64_t> out;
    for(const auto& [a, b] : pairs) {
        const auto first = deviceOf.find(a->id());
        const auto second = deviceOf.find(b->id());
        if(a->id() == b->id() || first == deviceOf.end() || second == deviceOf.end() || first->second != second->second) continue;
        out.insert(b->id());
    }
    return out;
}

}  // namespace

BoardView detectBoard(const cv::Mat& grey, const CameraModelView& camera) {
    BoardView view;
    if(grey.empty()) return view;
    const auto& board = charucoBoard();
    std::vector<std::vector<cv::Point2f>> markerCorners;
    std::vector<int> markerIds;
    cv::aruco::detectMarkers(grey, board->dictionary, markerCorners, markerIds);
    if(markerIds.size() < 2) return view;
    std::vector<cv::Point2f> corners;
    std::vector<int> ids;
    if(camera.fisheye) {
        cv::aruco::interpolateCornersCharuco(markerCorners, markerIds, grey, board, corners, ids);
    } else {
        cv::aruco::interpolateCornersCharuco(markerCorners, markerIds, grey, board, corners, ids, cv::Mat(camera.intrinsics), camera.distortion);
    }
    if(ids.size() < static_cast<std::size_t>(board::MinCorners)) return view;
    view.ids = std::move(ids);
    view.corners = std::move(corners);
    return view;
}

cv::Matx33d chordalMean(const std::vector<cv::Matx33d>& rotations) {
    cv::Matx33d sum = cv::Matx33d::zeros();
    for(const auto& r : rotations) sum += r;
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(sum), w, u, vt);
    cv::Matx33d mean = cv::Matx33d(cv::Mat(u * vt));
    if(cv::determinant(mean) < 0.0) {
        // The nearest proper rotation flips the axis of the smallest singular value.
        cv::Mat flip = cv::Mat::eye(3, 3, CV_64F);
        flip.at<double>(2, 2) = -1.0;
        mean = cv::Matx33d(cv::Mat(u * flip * vt));
    }
    return mean;
}

std::pair<ErrorCode, MultiDeviceCalibrationResult> estimateDevicePoses(const MultiDeviceCalibrationRequest& request,
                                                                       const std::map<std::uint64_t, BoardSensor>& sensors,
                                                                       const std::vector<BoardSample>& samples) {
    MultiDeviceCalibrationResult result;
    result.referenceDevice = request.referenceDevice;
    if(const ErrorCode code = checkRequest(request, sensors); code != errors::NoError) return {code, result};
    const std::uint64_t reference = request.referenceDevice->id();

    // The devices of the request, by id, and the requested sensors.
    std::map<std::uint64_t, std::shared_ptr<Device>> devices;
    std::set<std::uint64_t> requested;
    for(const auto& sensor : request.sensors) {
        devices.emplace(sensor->device()->id(), sensor->device());
        requested.insert(sensor->id());
    }

    const std::vector<SolvedSample> shared = solveSharedSamples(samples, sensors, requested);
    const auto pairSamples = pairTransforms(shared);
    if(pairSamples.empty()) return {errors::BoardNotFound, result};

    // Two starts for the same placement: the board's chained means, and the initial poses where
    // given; the adjustment runs from the one whose views fit better (a guess seeds the solve
    // only when it is the better start, so a poor or differently framed guess cannot mislead it).
    const auto guesses = initialGuesses(reference, devices, request.initialPoses);
    const bool mayHold = guessesRelativeToReference(request.initialPoses);
    const Placement placement = placeDevices(reference, devices, guesses, false, mayHold, pairSamples);
    const Placement seeded = placeDevices(reference, devices, guesses, true, mayHold, pairSamples);
    std::vector<SolvedSample> used = samplesOfPlaced(shared, placement.starts);
    const std::set<std::uint64_t> paired = pairedSensors(request.sensorPairs, used);
    std::vector<DistanceTerm> distances;
    for(const auto& constraint : request.distanceConstraints) {
        const auto& a = sensors.at(constraint.first->id());
        const auto& b = sensors.at(constraint.second->id());
        const std::uint64_t deviceA = a.device->id(), deviceB = b.device->id();
        // Two cameras of one device keep their calibrated distance whatever the poses are.
        if(deviceA == deviceB || placement.starts.count(deviceA) == 0 || placement.starts.count(deviceB) == 0) continue;
        distances.push_back({deviceA, deviceB, centreInOrigin(a.camera), centreInOrigin(b.camera), constraint.distance});
    }

    JointAdjustment adjustment(used, placement.starts, placement.fixed, paired, distances);
    if(!guesses.empty()) {
        JointAdjustment fromGuesses(std::move(used), seeded.starts, seeded.fixed, paired, std::move(distances));
        if(fromGuesses.startCost() < adjustment.startCost()) adjustment = std::move(fromGuesses);
    }
    result.metric1 = adjustment.solve();
    result.metric2 = placement.spread;
    for(const auto& [id, start] : placement.starts) {
        if(id == reference) continue;
        result.devicePoses.push_back(poseOf(devices.at(id), adjustment.pose(id)));
    }
    return {errors::NoError, result};
}

}  // namespace tuvo
