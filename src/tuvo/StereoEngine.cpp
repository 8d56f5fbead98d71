// Our calibration engine over OpenCV: features, undistortion, coverage grids, confidences and the
// rotation-only refinement of each sensor pair.
#include "tuvo/StereoEngine.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "tuvo/BoardPoses.hpp"
#include "tuvo/StereoGeometry.hpp"

namespace tuvo {

namespace {

// Averages fx and fy so one number can turn pixels into normalised units; fx 600 and fy 610 give
// 605.
double meanFocal(const CameraModelView& camera) {
    return 0.5 * (camera.intrinsics(0, 0) + camera.intrinsics(1, 1));
}

// X_j = R_ij X_i + t_ij from the two base-to-camera poses.
void relativePose(const CameraModelView& from, const CameraModelView& to, cv::Matx33d& rotation, cv::Vec3d& translation) {
    // From X_i = R_i X + t_i follows X = R_i^T (X_i - t_i); putting that into the pose of the
    // other camera gives both lines. The rotation has to be set first because the translation uses
    // it.
    rotation = to.rotation * from.rotation.t();
    translation = to.translation - rotation * from.translation;
}

// Expects an image that passed imageFits, since the Mat header is laid over the raw bytes without
// a size check. The const_cast is there because cv::Mat takes a non-const pointer; the pixels are
// only read.
cv::Mat greyOf(const ImageData& image) {
    const int rows = static_cast<int>(image.height);
    const int cols = static_cast<int>(image.width);
    // The header does not own the bytes, so clone makes a copy that no longer depends on the
    // caller's buffer. In the colour case cvtColor already writes to a matrix of its own.
    if(image.format == 1) return cv::Mat(rows, cols, CV_8UC1, const_cast<std::uint8_t*>(image.data.data())).clone();
    cv::Mat colour(rows, cols, CV_8UC3, const_cast<std::uint8_t*>(image.data.data()));
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// The format value doubles as the number of bytes per pixel, 1 for grey and 3 for BGR. The size
// must match exactly because greyOf assumes rows without padding.
bool imageFits(const ImageData& image, Resolution resolution) {
    if(image.format != 1 && image.format != 3) return false;
    if(image.width != resolution.width || image.height != resolution.height || image.width == 0 || image.height == 0) return false;
    // Widening the first factor makes the whole product 64-bit, so large dimensions do not wrap;
    // 1280 x 720 in format 3 expects 2764800 bytes.
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * image.format;
    return image.data.size() == expected;
}

// Builds a new handle with the given pose and the old lens. The old handle stays as it is, so
// other holders of it see no change.
CalibrationPtr withPose(const CameraCalibrationHandle& old, const cv::Matx33d& rotation, const cv::Vec3d& translation) {
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    return std::make_shared<const CameraCalibrationHandle>(
        std::array<double, 3>{rvec[0], rvec[1], rvec[2]}, std::array<double, 3>{translation[0], translation[1], translation[2]}, old.getIntrinsics(), old.getDistortion());
}

}  // namespace

// Turns the stored rotation vector into a matrix and gathers what the geometry code needs. The
// nine intrinsics are read row by row, so k[0] and k[4] become the focal lengths that meanFocal
// averages.
CameraModelView viewOf(const CameraCalibrationHandle& handle) {
    CameraModelView view;
    double rvec[3];
    double tvec[3];
    handle.getRvec(rvec);
    handle.getTvec(tvec);
    cv::Rodrigues(cv::Vec3d(rvec[0], rvec[1], rvec[2]), view.rotation);
    view.translation = cv::Vec3d(tvec[0], tvec[1], tvec[2]);
    const auto& k = handle.getIntrinsics();
    view.intrinsics = cv::Matx33d(k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8]);
    if(const auto* fisheye = std::get_if<FisheyeDistortion>(&handle.getDistortion())) {
        view.fisheye = true;
        // The true flag copies the coefficients, so the view stays valid after the handle is gone;
        // reshape makes them a single-channel row for OpenCV.
        view.distortion = cv::Mat(fisheye->k, true).reshape(1, 1);
    } else {
        view.distortion = cv::Mat(std::get<PerspectiveDistortion>(handle.getDistortion()).k, true).reshape(1, 1);
    }
    return view;
}

// No new camera matrix is passed to OpenCV, so the output has focal length 1 and its centre at 0.
// Without distortion, pixel x 620 with fx 600 and cx 320 becomes 0.5. Order and count are kept,
// which lets loadImages use one index for pixels and normalised points.
std::vector<cv::Point2d> undistortToNormalised(const std::vector<cv::Point2f>& pixels, const CameraModelView& camera) {
    std::vector<cv::Point2d> out;
    if(pixels.empty()) return out;
    std::vector<cv::Point2f> normalised;
    if(camera.fisheye) {
        cv::fisheye::undistortPoints(pixels, normalised, camera.intrinsics, camera.distortion);
    } else {
        cv::undistortPoints(pixels, normalised, camera.intrinsics, camera.distortion);
    }
    out.reserve(normalised.size());
    for(const auto& p : normalised) out.emplace_back(p.x, p.y);
    return out;
}

// Adding an id again replaces its entry. The sensor must not be null here, unlike in find.
void StereoEngine::addSensor(const SensorPtr& sensor, const CalibrationPtr& calibration, Resolution resolution) {
    sensors_[sensor->id()] = Sensor{calibration, resolution, sensor->device()};
}

// Returns null for a null or unregistered sensor, which the callers turn into their own error
// codes. The pointer leads into the map node, so registering further sensors does not invalidate
// it.
const StereoEngine::Sensor* StereoEngine::find(const SensorPtr& sensor) const {
    if(!sensor) return nullptr;
    const auto it = sensors_.find(sensor->id());
    return it == sensors_.end() ? nullptr : &it->second;
}

ErrorCode StereoEngine::loadImages(const std::vector<std::pair<SensorPtr, ImageData>>& images, std::uint32_t timestamp) {
    if(images.size() < 2) return errors::InvalidMultiImageInput;
    // Every image is checked before anything is stored, so a set with one bad image leaves the
    // engine's data unchanged.
    for(const auto& [sensor, image] : images) {
        const auto* known = find(sensor);
        if(known == nullptr) return errors::SensorNotFound;
        if(!imageFits(image, known->resolution)) return errors::LoadingStereoImageFailed;
    }
    lastTimestamp_ = timestamp;
    std::vector<cv::Mat> greys;
    greys.reserve(images.size());
    for(const auto& entry : images) greys.push_back(greyOf(entry.second));
    // Features are matched between the cameras of one device only; a set that spans several devices
    // is a multi-device sample, whose board corners are kept even when no camera saw the board.
    bool severalDevices = false;
    for(const auto& entry : images) severalDevices = severalDevices || entry.first->device() != images.front().first->device();
    if(severalDevices) {
        BoardSample sample;
        for(std::size_t i = 0; i < images.size(); ++i) {
            // The board is searched with the calibration stored at this moment, and only sensors
            // that saw it get an entry in the sample.
            BoardView view = detectBoard(greys[i], viewOf(*find(images[i].first)->calibration));
            if(!view.ids.empty()) sample[images[i].first->id()] = std::move(view);
        }
        boardSamples_.push_back(std::move(sample));
    }
    // Visits each pair of images once: three images give (0,1), (0,2) and (1,2). A pair that
    // yields too little is skipped and does not make the call fail.
    for(std::size_t i = 0; i < images.size(); ++i) {
        for(std::size_t j = i + 1; j < images.size(); ++j) {
            if(images[i].first->device() != images[j].first->device()) continue;
            const auto matches = geometry::matchFeatures(greys[i], greys[j], scales::FeaturesPerImage);
            const auto camI = viewOf(*find(images[i].first)->calibration);
            const auto camJ = viewOf(*find(images[j].first)->calibration);
            auto normI = undistortToNormalised(matches.first, camI);
            auto normJ = undistortToNormalised(matches.second, camJ);
            // Too few points to both fit an essential matrix and tell wrong matches apart. Both
            // lists have the same length because matchFeatures fills them together.
            if(normI.size() < 8) continue;
            // Wrong matches are removed by a RANSAC fit of the essential matrix in normalised units.
            std::vector<cv::Point2d> ri(normI.begin(), normI.end()), rj(normJ.begin(), normJ.end());
            cv::Mat inliers;
            // The points are in normalised units, so the pixel threshold is divided by the mean
            // focal length of both cameras: 1 pixel at 600 becomes about 0.0017. The floor of 1.0
            // rules out a division by zero.
            const double threshold = scales::InlierPixels / std::max(1.0, 0.5 * (meanFocal(camI) + meanFocal(camJ)));
            // Focal length 1 and centre (0, 0) tell OpenCV that the points are already normalised.
            // Only the inlier mask is used further; the refinement starts from the calibrated
            // pose, not from this matrix.
            const cv::Mat e = cv::findEssentialMat(ri, rj, 1.0, cv::Point2d(0, 0), cv::RANSAC, 0.999, threshold, inliers);
            if(e.empty() || inliers.empty()) continue;
            std::vector<cv::Point2d> keptI, keptJ;
            std::vector<cv::Point2f> pixI, pixJ;
            // The mask has one row per match. Normalised and pixel positions are filtered together
            // so that entry k still means the same match in all four lists.
            for(int k = 0; k < inliers.rows; ++k) {
                if(inliers.at<std::uint8_t>(k) == 0) continue;
                keptI.push_back(normI[static_cast<std::size_t>(k)]);
                keptJ.push_back(normJ[static_cast<std::size_t>(k)]);
                pixI.push_back(matches.first[static_cast<std::size_t>(k)]);
                pixJ.push_back(matches.second[static_cast<std::size_t>(k)]);
            }
            addMatches(images[i].first, images[j].first, keptI, keptJ, pixI, pixJ);
        }
    }
    return errors::NoError;
}

// Appends matches under the key (lower id, higher id), whichever order the caller uses. The four
// lists of a pair grow and shrink together, and index i is one match in each of them.
ErrorCode StereoEngine::addMatches(const SensorPtr& a,
                                   const SensorPtr& b,
                                   const std::vector<cv::Point2d>& normalisedA,
                                   const std::vector<cv::Point2d>& normalisedB,
                                   const std::vector<cv::Point2f>& pixelsA,
                                   const std::vector<cv::Point2f>& pixelsB) {
    if(find(a) == nullptr || find(b) == nullptr) return errors::SensorNotFound;
    const std::size_t n = normalisedA.size();
    // A sensor cannot be paired with itself, and lists of unequal length would break the shared
    // index. This is checked before pairs_ is touched.
    if(a->id() == b->id() || normalisedB.size() != n || pixelsA.size() != n || pixelsB.size() != n) return errors::InvalidMultiImageInput;
    // With a = 7 and b = 3 the key is (3, 7), so the points of b go to the first lists and those
    // of a to the second.
    const bool swapped = a->id() > b->id();
    // The lookup creates the pair when it is new, even if no matches follow; pairsWithData
    // therefore tests for empty lists.
    auto& pair = pairs_[swapped ? PairKey{b->id(), a->id()} : PairKey{a->id(), b->id()}];
    const auto& first = swapped ? normalisedB : normalisedA;
    const auto& second = swapped ? normalisedA : normalisedB;
    pair.first.insert(pair.first.end(), first.begin(), first.end());
    pair.second.insert(pair.second.end(), second.begin(), second.end());
    pair.firstPixels.insert(pair.firstPixels.end(), (swapped ? pixelsB : pixelsA).begin(), (swapped ? pixelsB : pixelsA).end());
    pair.secondPixels.insert(pair.secondPixels.end(), (swapped ? pixelsA : pixelsB).begin(), (swapped ? pixelsA : pixelsB).end());
    if(pair.first.size() > scales::MaxMatchesPerPair) {
        // The oldest matches are at the front. With 19900 stored and 300 added, 200 are dropped
        // from the front of all four lists, which keeps them aligned.
        const auto drop = static_cast<std::ptrdiff_t>(pair.first.size() - scales::MaxMatchesPerPair);
        pair.first.erase(pair.first.begin(), pair.first.begin() + drop);
        pair.second.erase(pair.second.begin(), pair.second.begin() + drop);
        pair.firstPixels.erase(pair.firstPixels.begin(), pair.firstPixels.begin() + drop);
        pair.secondPixels.erase(pair.secondPixels.begin(), pair.secondPixels.begin() + drop);
    }
    return errors::NoError;
}

// Sensors without a calibration or a device are left out of the estimate. It works on the board
// samples gathered by loadImages, not on the feature matches.
std::pair<ErrorCode, MultiDeviceCalibrationResult> StereoEngine::findMultiDeviceCalibration(const MultiDeviceCalibrationRequest& request) const {
    std::map<std::uint64_t, BoardSensor> sensors;
    for(const auto& [id, sensor] : sensors_) {
        if(sensor.calibration && sensor.device) sensors.emplace(id, BoardSensor{viewOf(*sensor.calibration), sensor.device});
    }
    return estimateDevicePoses(request, sensors, boardSamples_);
}

// Orders the ids as addMatches does, so the arguments may come in either order. A null sensor or a
// pair without data changes nothing.
void StereoEngine::removeAllData(const SensorPtr& a, const SensorPtr& b) {
    if(!a || !b) return;
    pairs_.erase(a->id() < b->id() ? PairKey{a->id(), b->id()} : PairKey{b->id(), a->id()});
}

// Null arguments and unknown sensors are ignored. Stored matches keep the normalised positions of
// the lens they were loaded with; calibrations from findNewCalibration change only the pose, so
// the matches still fit them.
void StereoEngine::setCalibration(const SensorPtr& sensor, const CalibrationPtr& calibration) {
    if(!sensor || !calibration) return;
    const auto it = sensors_.find(sensor->id());
    if(it != sensors_.end()) it->second.calibration = calibration;
}

// A pair counts only when both of its sensors are in the list. Null entries are skipped and
// duplicates fall together in the set; the keys come out in the ascending order of the map.
std::vector<StereoEngine::PairKey> StereoEngine::pairsWithData(const std::vector<SensorPtr>& sensors) const {
    std::set<std::uint64_t> ids;
    for(const auto& s : sensors) {
        if(s) ids.insert(s->id());
    }
    std::vector<PairKey> keys;
    for(const auto& [key, data] : pairs_) {
        if(!data.first.empty() && ids.count(key.first) != 0 && ids.count(key.second) != 0) keys.push_back(key);
    }
    return keys;
}

// Counts the sensor's matched pixels per cell over its pairs with the listed sensors. The sensor
// must be registered, as at() throws otherwise; the public methods check this with find first.
Grid StereoEngine::grid(std::uint64_t sensor, const std::vector<SensorPtr>& among) const {
    const auto& known = sensors_.at(sensor);
    Grid cells(scales::GridRows, std::vector<float>(scales::GridColumns, 0.0f));
    std::vector<std::vector<int>> counts(scales::GridRows, std::vector<int>(scales::GridColumns, 0));
    // An image of 1280 x 720 has cells of 160 x 120 pixels, so the point (500, 130) falls in
    // column 3, row 1.
    const double cellWidth = static_cast<double>(known.resolution.width) / scales::GridColumns;
    const double cellHeight = static_cast<double>(known.resolution.height) / scales::GridRows;
    auto count = [&](const std::vector<cv::Point2f>& points) {
        for(const auto& p : points) {
            // The negated comparison also rejects NaN, which must not reach the conversion to an
            // index.
            if(!(p.x >= 0.0f) || !(p.y >= 0.0f)) continue;
            // Limiting before the cast keeps points on or beyond the right edge in the last
            // column: x = 1280 gives 8, which becomes 7. Rows work the same way.
            const auto col = static_cast<std::size_t>(std::min<double>(scales::GridColumns - 1, p.x / cellWidth));
            const auto row = static_cast<std::size_t>(std::min<double>(scales::GridRows - 1, p.y / cellHeight));
            ++counts[row][col];
        }
    };
    for(const auto& key : pairsWithData(among)) {
        const auto& data = pairs_.at(key);
        // The sensor's pixels are in the first lists when it has the lower id of the pair,
        // otherwise in the second.
        if(key.first == sensor) count(data.firstPixels);
        if(key.second == sensor) count(data.secondPixels);
    }
    for(std::size_t r = 0; r < cells.size(); ++r) {
        // Four matches fill a cell and more add nothing, so a dense cluster cannot make up for
        // empty cells; three matches give 0.75.
        for(std::size_t c = 0; c < cells[r].size(); ++c) cells[r][c] = static_cast<float>(std::min(1.0, counts[r][c] / scales::PointsPerCell));
    }
    return cells;
}

// Averages all 48 cells to a value from 0 to 1. Half the cells full and the rest empty gives 0.5.
double StereoEngine::meanFill(std::uint64_t sensor, const std::vector<SensorPtr>& among) const {
    const auto cells = grid(sensor, among);
    double sum = 0.0;
    for(const auto& row : cells) {
        for(float v : row) sum += v;
    }
    return sum / (scales::GridRows * scales::GridColumns);
}

CoverageResult StereoEngine::computeCoverage(const std::vector<SensorPtr>& sensors, PerformanceMode) {
    CoverageResult result;
    for(const auto& s : sensors) {
        if(find(s) == nullptr) return CoverageResult{errors::SensorNotFound, {}, {}};
    }
    double fillSum = 0.0;
    // Starts at the highest possible fill so that the first sensor replaces it; an empty list
    // starts at 0 and so reports no coverage.
    double minFill = sensors.empty() ? 0.0 : 1.0;
    for(const auto& s : sensors) {
        result.coveragePerSensor.push_back(grid(s->id(), sensors));
        const double fill = meanFill(s->id(), sensors);
        fillSum += fill;
        minFill = std::min(minFill, fill);
    }
    std::size_t matches = 0;
    for(const auto& key : pairsWithData(sensors)) matches += pairs_.at(key).first.size();
    // The first value is a mean fill from 0 to 1, the other two are percentages. Fills of 0.4 and
    // 0.2 with 150 matches give 0.3, then 40 from the weaker sensor against 0.5, then 50.
    result.values[0] = sensors.empty() ? 0.0 : fillSum / static_cast<double>(sensors.size());
    result.values[1] = 100.0 * std::min(1.0, minFill / scales::FullCoverage);
    result.values[2] = 100.0 * std::min(1.0, static_cast<double>(matches) / scales::FullDataMatches);
    return result;
}

// Multiplies a match share and a coverage share, each capped at 1, so a surplus of one does not
// offset a lack of the other. 150 matches with a weaker fill of 0.4 give 0.5 x 0.8 = 0.4.
double StereoEngine::pairConfidence(const PairKey& key, const std::vector<SensorPtr>& among) const {
    const double matches = static_cast<double>(pairs_.at(key).first.size());
    const double fill = std::min(meanFill(key.first, among), meanFill(key.second, among));
    return std::min(1.0, matches / scales::FullDataMatches) * std::min(1.0, fill / scales::FullCoverage);
}

ConfidenceResult StereoEngine::computeDataConfidence(const std::vector<SensorPtr>& sensors) {
    for(const auto& s : sensors) {
        if(find(s) == nullptr) return {errors::SensorNotFound, 0.0};
    }
    const auto keys = pairsWithData(sensors);
    if(keys.empty()) return {errors::NoData, 0.0};
    double confidence = 1.0;
    // The weakest pair decides, so one poor pair is not hidden by good ones.
    for(const auto& key : keys) confidence = std::min(confidence, pairConfidence(key, sensors));
    return {errors::NoError, confidence};
}

// Rates the calibrations passed in, matched to the sensors by index, rather than the stored ones.
// For each pair it refines the rotation from the given one and measures how far the data pulls it
// away; the worst pair sets the result.
ConfidenceResult StereoEngine::computeCalibrationConfidence(const std::vector<CalibrationPtr>& calibrations, const std::vector<SensorPtr>& sensors) {
    if(calibrations.size() != sensors.size()) return {errors::InvalidConfidenceCalibrationInput, 0.0};
    std::map<std::uint64_t, CameraModelView> views;
    for(std::size_t i = 0; i < sensors.size(); ++i) {
        if(find(sensors[i]) == nullptr) return {errors::InvalidConfidenceSensorInput, 0.0};
        if(!calibrations[i]) return {errors::InvalidConfidenceCalibrationInput, 0.0};
        views[sensors[i]->id()] = viewOf(*calibrations[i]);
    }
    const auto keys = pairsWithData(sensors);
    if(keys.empty()) return {errors::NoData, 0.0};
    double confidence = 1.0;
    for(const auto& key : keys) {
        const auto& data = pairs_.at(key);
        const auto& from = views.at(key.first);
        const auto& to = views.at(key.second);
        cv::Matx33d rotation;
        cv::Vec3d translation;
        relativePose(from, to, rotation, translation);
        // Without a translation the essential matrix is zero and every residual vanishes, so the
        // matches say nothing about the rotation.
        if(cv::norm(translation) <= 0.0) return {errors::ZeroTranslation, 0.0};
        const double huber = scales::HuberPixels / (0.5 * (meanFocal(from) + meanFocal(to)));
        const auto fit = geometry::refineRotation(data.first, data.second, rotation, translation, huber);
        const double offset = geometry::angleBetweenDegrees(fit.rotation, rotation) / scales::RotationScaleDeg;
        // No offset gives 1; 0.1 degrees gives exp(-0.25), about 0.78, and 0.2 degrees about 0.37.
        confidence = std::min(confidence, std::exp(-offset * offset));
    }
    return {errors::NoError, confidence};
}

// Checks the data, then walks outward from the first sensor and chains refined relative rotations
// into new poses. The results are returned only; the stored calibrations change when
// setCalibration is called.
CalibrationResult StereoEngine::findNewCalibration(const std::vector<SensorPtr>& sensors,
                                                   PerformanceMode mode,
                                                   bool,
                                                   const std::vector<EdgeBaseline>& edgeBaselines,
                                                   bool) {
    CalibrationResult result;
    if(sensors.size() < 2) return CalibrationResult{errors::InvalidSensorInput, {}, 0, 0, 0, {}};
    for(const auto& s : sensors) {
        if(find(s) == nullptr) return CalibrationResult{errors::SensorNotFound, {}, 0, 0, 0, {}};
    }
    for(const auto& edge : edgeBaselines) {
        // Edges refer to sensors by index in the list. The negated comparison also rejects a NaN
        // baseline.
        if(edge.first >= sensors.size() || edge.second >= sensors.size() || !(edge.baseline > 0.0)) return CalibrationResult{0xE5006, {}, 0, 0, 0, {}};
    }
    const auto keys = pairsWithData(sensors);
    if(keys.empty()) return CalibrationResult{errors::NoData, {}, 0, 0, 0, {}};

    // Checks of the data set, relaxed or skipped by the mode.
    for(const auto& key : keys) {
        const double matches = static_cast<double>(pairs_.at(key).first.size());
        // This mode still asks for 12 matches per pair but skips the coverage test; the other
        // modes need 120 matches and a minimum fill.
        if(mode == PerformanceMode::SKIP_CHECKS) {
            if(matches < scales::SkipChecksMinMatches) return CalibrationResult{errors::TooFewMatchedPoints, {}, 0, 0, 0, {}};
            continue;
        }
        if(matches < scales::MinMatches) return CalibrationResult{errors::NotEnoughData, {}, 0, 0, 0, {}};
        const double minCoverage = mode == PerformanceMode::RELAXED_COVERAGE ? scales::RelaxedMinCoverage : scales::MinCoverage;
        // The weaker of the two sensors decides. Its fill includes matches with all listed
        // sensors, not just those of this pair.
        if(std::min(meanFill(key.first, sensors), meanFill(key.second, sensors)) < minCoverage) return CalibrationResult{errors::NotEnoughCoverage, {}, 0, 0, 0, {}};
    }

    std::map<std::uint64_t, CameraModelView> current;
    std::map<std::uint64_t, SensorPtr> byId;
    for(const auto& s : sensors) {
        current[s->id()] = viewOf(*find(s)->calibration);
        byId[s->id()] = s;
    }
    // The first sensor keeps its pose; the others are reached pair by pair from it.
    std::map<std::uint64_t, std::pair<cv::Matx33d, cv::Vec3d>> fresh;
    fresh[sensors.front()->id()] = {current.at(sensors.front()->id()).rotation, current.at(sensors.front()->id()).translation};
    std::deque<std::uint64_t> frontier{sensors.front()->id()};
    double sumCurrent = 0.0, sumNew = 0.0;
    std::size_t residualCount = 0;
    double largestChange = 0.0;
    // Breadth-first walk over the pairs, so each sensor is reached through as few pairs as
    // possible.
    while(!frontier.empty()) {
        const auto from = frontier.front();
        frontier.pop_front();
        for(const auto& key : keys) {
            if(key.first != from && key.second != from) continue;
            const auto to = key.first == from ? key.second : key.first;
            // A sensor gets its pose once. In a triangle starting at sensor 1, pairs (1,2) and
            // (1,3) set the poses, while (2,3) adds neither a pose nor a residual.
            if(fresh.count(to) != 0) continue;
            const auto& data = pairs_.at(key);
            const auto& lower = current.at(key.first);
            const auto& higher = current.at(key.second);
            cv::Matx33d rotation;
            cv::Vec3d translation;
            // Always computed from the lower to the higher id, whatever the direction of the walk,
            // because data.first holds the points of the lower one.
            relativePose(lower, higher, rotation, translation);
            if(cv::norm(translation) <= 0.0) return CalibrationResult{errors::ZeroTranslation, {}, 0, 0, 0, {}};
            const double focal = 0.5 * (meanFocal(lower) + meanFocal(higher));
            const auto fit = geometry::refineRotation(data.first, data.second, rotation, translation, scales::HuberPixels / focal);
            if(!fit.converged) return CalibrationResult{errors::RecalibrationDidNotConverge, {}, 0, 0, 0, {}};
            const double n = static_cast<double>(data.first.size());
            const double before = geometry::rmsSampson(rotation, translation, data.first, data.second);
            const double after = geometry::rmsSampson(fit.rotation, translation, data.first, data.second);
            // Squaring the rms and multiplying by the count restores the sum of squares, so pairs
            // of different size can be pooled at the end.
            sumCurrent += before * before * n;
            sumNew += after * after * n;
            residualCount += data.first.size();
            // New pose of `to` from the new pose of `from` and the refined relative pose.
            const auto& fromPose = fresh.at(from);
            if(key.first == from) {
                fresh[to] = {fit.rotation * fromPose.first, fit.rotation * fromPose.second + translation};
            } else {
                const cv::Matx33d inverse = fit.rotation.t();
                // Walking from the higher to the lower id needs the inverse: X_to = R^T (X_from -
                // t), applied to the new pose of `from`.
                fresh[to] = {inverse * fromPose.first, inverse * (fromPose.second - translation)};
            }
            cv::Vec3d change;
            // The rotation that leads from the current relative rotation to the refined one, as an
            // axis times an angle; its length is the size of the change.
            cv::Rodrigues(fit.rotation * rotation.t(), change);
            largestChange = std::max(largestChange, cv::norm(change) * 180.0 / CV_PI);
            result.rotationDifferences[{byId.at(key.first), byId.at(key.second)}] = {
                static_cast<float>(change[0] * 180.0 / CV_PI), static_cast<float>(change[1] * 180.0 / CV_PI), static_cast<float>(change[2] * 180.0 / CV_PI)};
            frontier.push_back(to);
        }
    }
    // A sensor that no chain of pairs links to the first one has no new pose, so the whole result
    // is refused instead of returned in part.
    if(fresh.size() != sensors.size()) return CalibrationResult{errors::NotConnectedByPairs, {}, 0, 0, 0, {}};

    for(const auto& s : sensors) {
        const auto& pose = fresh.at(s->id());
        result.calibrations.push_back(withPose(*find(s)->calibration, pose.first, pose.second));
    }
    double quality = 1.0;
    // Uses every pair with data, also those the walk did not need.
    for(const auto& key : keys) quality = std::min(quality, pairConfidence(key, sensors));
    result.dataQuality = quality;
    // Both errors are in normalised units. 100 matches at 0.001 and 300 at 0.002 pool to about
    // 0.0018, not to the plain mean 0.0015.
    result.sampsonErrorCurrent = residualCount == 0 ? 0.0 : std::sqrt(sumCurrent / static_cast<double>(residualCount));
    result.sampsonErrorNew = residualCount == 0 ? 0.0 : std::sqrt(sumNew / static_cast<double>(residualCount));
    // Compares the largest change of a single pair, and the new calibrations are filled in with
    // either code.
    result.code = largestChange < scales::SignificantChangeDeg ? errors::NoSignificantImpact : errors::NoError;
    return result;
}

}  // namespace tuvo
