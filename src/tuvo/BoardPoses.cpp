// Board detection with OpenCV's aruco module (ChArUco), board poses with cv::solvePnP, and the
// device-to-device poses averaged over samples: chordal mean of the rotations, mean of the translations.
#include "tuvo/BoardPoses.hpp"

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

// The board's pose in the camera (board to camera) from one view, and the view's squared pixel
// residuals added to `squaredError` (with their count in `residuals`); false when it cannot be solved.
// One solved view, kept for the joint refinement of its device pair.
struct SolvedView {
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> normalised;
    Rigid originToCamera;
    double focal = 1.0;
    Rigid boardToOrigin;
};

bool solveView(const BoardView& view,
               const CameraModelView& camera,
               Rigid& boardToCamera,
               double& squaredError,
               std::size_t& residuals,
               std::vector<cv::Point3d>& object,
               std::vector<cv::Point2d>& normalisedOut) {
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
    const double focal = meanFocal(camera);
    for(std::size_t i = 0; i < object.size(); ++i) {
        const cv::Vec3d p = boardToCamera.rotation * cv::Vec3d(object[i].x, object[i].y, object[i].z) + tvec;
        const double du = (p[0] / p[2] - normalised[i].x) * focal;
        const double dv = (p[1] / p[2] - normalised[i].y) * focal;
        squaredError += du * du + dv * dv;
        ++residuals;
    }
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

// Pixel residuals of every view of the pair's samples: parameters are the pair's transform (from's
// origin camera into to's) and, per sample, the board's pose in from's origin camera.
using PairSample = std::pair<std::vector<SolvedView>, std::vector<SolvedView>>;

int sampleRows(const PairSample& sample) {
    std::size_t count = 0;
    for(const auto& v : sample.first) count += 2 * v.object.size();
    for(const auto& v : sample.second) count += 2 * v.object.size();
    return static_cast<int>(count);
}

// One sample's residuals into `out` (sampleRows values).
void sampleResiduals(const PairSample& sample, const Rigid& transform, const Rigid& board, double* out) {
    auto add = [&](const SolvedView& v, const Rigid& boardToOrigin) {
        const Rigid toCamera = v.originToCamera * boardToOrigin;
        for(std::size_t i = 0; i < v.object.size(); ++i) {
            const cv::Vec3d p = toCamera.rotation * cv::Vec3d(v.object[i].x, v.object[i].y, v.object[i].z) + toCamera.translation;
            *out++ = (p[0] / p[2] - v.normalised[i].x) * v.focal;
            *out++ = (p[1] / p[2] - v.normalised[i].y) * v.focal;
        }
    };
    for(const auto& v : sample.first) add(v, board);
    const Rigid moved = transform * board;
    for(const auto& v : sample.second) add(v, moved);
}

cv::Mat pairResiduals(const std::vector<PairSample>& samples, const std::vector<int>& offsets, int rows, const std::vector<double>& x) {
    cv::Mat r(rows, 1, CV_64F);
    const Rigid transform = rigidOf(x.data());
    for(std::size_t s = 0; s < samples.size(); ++s) sampleResiduals(samples[s], transform, rigidOf(x.data() + 6 + 6 * s), r.ptr<double>(offsets[s]));
    return r;
}

// Forward differences; a board's parameters reach only the rows of its own sample.
cv::Mat pairJacobian(const std::vector<PairSample>& samples, const std::vector<int>& offsets, const std::vector<double>& x, const cv::Mat& r) {
    const int n = static_cast<int>(x.size());
    cv::Mat jacobian = cv::Mat::zeros(r.rows, n, CV_64F);
    auto stepOf = [&](int j) { return 1e-7 * std::max(1.0, std::abs(x[static_cast<std::size_t>(j)])); };
    for(int j = 0; j < 6; ++j) {
        auto shifted = x;
        const double step = stepOf(j);
        shifted[static_cast<std::size_t>(j)] += step;
        cv::Mat column = (pairResiduals(samples, offsets, r.rows, shifted) - r) / step;
        column.copyTo(jacobian.col(j));
    }
    const Rigid transform = rigidOf(x.data());
    std::vector<double> values;
    for(std::size_t s = 0; s < samples.size(); ++s) {
        const int rows = sampleRows(samples[s]);
        values.resize(static_cast<std::size_t>(rows));
        for(int k = 0; k < 6; ++k) {
            const int j = 6 + 6 * static_cast<int>(s) + k;
            auto shifted = x;
            const double step = stepOf(j);
            shifted[static_cast<std::size_t>(j)] += step;
            sampleResiduals(samples[s], transform, rigidOf(shifted.data() + 6 + 6 * s), values.data());
            for(int row = 0; row < rows; ++row) jacobian.at<double>(offsets[s] + row, j) = (values[static_cast<std::size_t>(row)] - r.at<double>(offsets[s] + row)) / step;
        }
    }
    return jacobian;
}

// Levenberg-Marquardt over the pair's transform and the boards' poses, minimising the corners'
// reprojection errors in every view at once (what a stereo calibration with fixed intrinsics
// minimises); the averaged start is kept when the refinement does not lower the error.
Rigid refinePair(const Rigid& start, const std::vector<PairSample>& samples) {
    if(samples.empty()) return start;
    std::vector<double> x(6 + 6 * samples.size());
    putRigid(start, x.data());
    for(std::size_t s = 0; s < samples.size(); ++s) putRigid(samples[s].first.front().boardToOrigin, x.data() + 6 + 6 * s);
    std::vector<int> offsets;
    int rows = 0;
    for(const auto& sample : samples) {
        offsets.push_back(rows);
        rows += sampleRows(sample);
    }
    cv::Mat r = pairResiduals(samples, offsets, rows, x);
    double cost = r.dot(r);
    const double startCost = cost;
    double lambda = 1e-3;
    const int n = static_cast<int>(x.size());
    bool converged = false;
    for(int iteration = 0; iteration < 20 && !converged; ++iteration) {
        const cv::Mat jacobian = pairJacobian(samples, offsets, x, r);
        const cv::Mat normal = jacobian.t() * jacobian;
        const cv::Mat gradient = jacobian.t() * r;
        bool improved = false;
        for(int attempt = 0; attempt < 8 && !improved; ++attempt) {
            cv::Mat damped = normal.clone();
            for(int j = 0; j < n; ++j) damped.at<double>(j, j) *= 1.0 + lambda;
            cv::Mat delta;
            if(!cv::solve(damped, -gradient, delta, cv::DECOMP_CHOLESKY)) {
                lambda *= 10.0;
                continue;
            }
            auto trial = x;
            for(int j = 0; j < n; ++j) trial[static_cast<std::size_t>(j)] += delta.at<double>(j);
            const cv::Mat trialResiduals = pairResiduals(samples, offsets, rows, trial);
            const double trialCost = trialResiduals.dot(trialResiduals);
            if(std::isfinite(trialCost) && trialCost < cost) {
                const double gain = cost - trialCost;
                x = trial;
                r = trialResiduals;
                cost = trialCost;
                lambda = std::max(lambda / 10.0, 1e-9);
                improved = true;
                converged = gain < 1e-12 * std::max(1.0, cost);
            } else {
                lambda *= 10.0;
            }
        }
        if(!improved) break;
    }
    return cost < startCost ? rigidOf(x.data()) : start;
}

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

    // The devices of the request, by id, and the requested sensors.
    std::map<std::uint64_t, std::shared_ptr<Device>> devices;
    std::set<std::uint64_t> requested;
    for(const auto& sensor : request.sensors) {
        devices.emplace(sensor->device()->id(), sensor->device());
        requested.insert(sensor->id());
    }

    // Per device pair (from, to): one transform from `from`'s origin camera into `to`'s for every
    // two views of one sample.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Rigid>> pairSamples;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<PairSample>> pairViews;
    double squaredError = 0.0;
    std::size_t residuals = 0;
    for(const auto& sample : samples) {
        std::map<std::uint64_t, std::vector<SolvedView>> solved;
        for(const auto& [sensorId, view] : sample) {
            if(requested.count(sensorId) == 0) continue;
            const auto& sensor = sensors.at(sensorId);
            Rigid boardToCamera;
            SolvedView kept;
            if(!solveView(view, sensor.camera, boardToCamera, squaredError, residuals, kept.object, kept.normalised)) continue;
            // The sensor's calibration is its pose from the device's origin camera.
            kept.originToCamera = Rigid{sensor.camera.rotation, sensor.camera.translation};
            kept.focal = meanFocal(sensor.camera);
            kept.boardToOrigin = kept.originToCamera.inverse() * boardToCamera;
            solved[sensor.device->id()].push_back(std::move(kept));
        }
        for(const auto& [from, fromViews] : solved) {
            for(const auto& [to, toViews] : solved) {
                if(from == to) continue;
                for(const auto& a : fromViews) {
                    for(const auto& b : toViews) pairSamples[{from, to}].push_back(b.boardToOrigin * a.boardToOrigin.inverse());
                }
                pairViews[{from, to}].emplace_back(fromViews, toViews);
            }
        }
    }
    if(pairSamples.empty()) return {errors::BoardNotFound, result};

    // Breadth first from the reference: each device reached through the mean of its pair's samples.
    std::map<std::uint64_t, Rigid> fromReference{{request.referenceDevice->id(), Rigid{}}};
    std::deque<std::uint64_t> pending{request.referenceDevice->id()};
    double spread = 0.0;
    while(!pending.empty()) {
        const std::uint64_t from = pending.front();
        pending.pop_front();
        for(const auto& [key, transforms] : pairSamples) {
            if(key.first != from || fromReference.count(key.second) != 0 || devices.count(key.second) == 0) continue;
            std::vector<cv::Matx33d> rotations;
            cv::Vec3d meanTranslation{0, 0, 0};
            for(const auto& t : transforms) {
                rotations.push_back(t.rotation);
                meanTranslation += t.translation;
            }
            meanTranslation *= 1.0 / static_cast<double>(transforms.size());
            double squaredSpread = 0.0;
            for(const auto& t : transforms) squaredSpread += cv::norm(t.translation - meanTranslation, cv::NORM_L2SQR);
            spread = std::max(spread, std::sqrt(squaredSpread / static_cast<double>(transforms.size())));
            const Rigid mean{chordalMean(rotations), meanTranslation};
            fromReference[key.second] = refinePair(mean, pairViews.at(key)) * fromReference.at(from);
            pending.push_back(key.second);
        }
    }
    for(const auto& [id, transform] : fromReference) {
        if(id == request.referenceDevice->id()) continue;
        result.devicePoses.push_back(poseOf(devices.at(id), transform));
    }
    result.metric1 = residuals == 0 ? 0.0 : std::sqrt(squaredError / static_cast<double>(residuals));
    result.metric2 = spread;
    return {errors::NoError, result};
}

}  // namespace tuvo
