// Conversions between the library's calibration types and the calibration engine's, and the
// assembly of a new device calibration from found poses.
#include "pipeline/node/host/dyncalib/TuvoUtils.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace node {

namespace {

constexpr std::size_t PerspectiveCoefficients = 14;
constexpr std::size_t FisheyeCoefficients = 4;
// Metres to the record's centimetres.
constexpr float CentimetresPerMetre = 100.0f;
// On QEL4 devices a pair's second camera anchors when it sits this much closer to CAM_A.
constexpr float CloserFactor = 0.8f;

// Missing coefficients become zero and surplus ones are dropped: with N = 4, two values are
// followed by two zeros, and a fifth value is ignored.
template <std::size_t N>
std::array<double, N> paddedCoefficients(const std::vector<float>& coefficients) {
    std::array<double, N> out{};
    const std::size_t n = std::min(N, coefficients.size());
    for(std::size_t i = 0; i < n; ++i) out[i] = coefficients[i];
    return out;
}

Transform4x4 identity4x4() {
    return {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
}

std::array<std::array<float, 4>, 4> toArray4x4(const Transform4x4& m) {
    std::array<std::array<float, 4>, 4> out{};
    for(std::size_t r = 0; r < 4; ++r) {
        // The checked access throws on a matrix with too few rows or columns instead of reading
        // past its end.
        for(std::size_t c = 0; c < 4; ++c) out[r][c] = m.at(r).at(c);
    }
    return out;
}

// The right-hand transform is applied first: multiply(anchor to camera, base to anchor) gives base
// to camera.
Transform4x4 multiply(const Transform4x4& a, const Transform4x4& b) {
    return matrix::toVecMatrix4x4(matrix::matMul(toArray4x4(a), toArray4x4(b)));
}

float lengthOf(const std::vector<float>& v) {
    float sum = 0.0f;
    for(float x : v) sum += x * x;
    return std::sqrt(sum);
}

}  // namespace

namespace TuvoUtils {

tuvo::PerformanceMode zelPerformanceModeToTuvoPerformanceMode(const DynamicCalibrationControl::PerformanceMode& mode) {
    // The unsigned cast turns negative values into very large ones (-1 becomes 4294967295), so the
    // single comparison below rejects both ends.
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(mode));
    if(value > 5u) throw std::invalid_argument("Unknown PerformanceMode");
    // Modes are carried over by number, so both enums must keep the same numbering for 0 to 5.
    return static_cast<tuvo::PerformanceMode>(value);
}

// Packs one camera's lens and pose for the engine: the rotation matrix becomes a rotation vector,
// and floats widen to doubles. The translation passes through in the caller's unit.
std::shared_ptr<const tuvo::CameraCalibrationHandle> createTuvoCalibration(const std::array<std::array<float, 3>, 3>& intrinsics,
                                                                           const std::vector<float>& distortion,
                                                                           const std::vector<std::vector<float>>& rotation,
                                                                           const std::vector<float>& translation,
                                                                           CameraModel model) {
    std::array<double, 9> k{};
    for(std::size_t r = 0; r < 3; ++r) {
        // Stored row by row: row 1, column 2 lands in k[5].
        for(std::size_t c = 0; c < 3; ++c) k[r * 3 + c] = intrinsics[r][c];
    }
    const auto rvecFloat = matrix::rotationMatrixToVector(rotation);
    // Checked before the fixed indices below read three values from each vector.
    if(rvecFloat.size() != 3 || translation.size() != 3) throw std::invalid_argument("Expected a 3x3 rotation and a translation of 3 values");
    const std::array<double, 3> rvec{rvecFloat[0], rvecFloat[1], rvecFloat[2]};
    const std::array<double, 3> tvec{translation[0], translation[1], translation[2]};
    tuvo::Distortion lens;
    if(model == CameraModel::PERSPECTIVE) {
        lens = tuvo::PerspectiveDistortion{paddedCoefficients<PerspectiveCoefficients>(distortion)};
    } else if(model == CameraModel::FISHEYE) {
        lens = tuvo::FisheyeDistortion{paddedCoefficients<FisheyeCoefficients>(distortion)};
    } else {
        // Other camera models are refused rather than passed on with coefficients that would be
        // read under the wrong formula.
        throw std::runtime_error("Unsupported distortion model");
    }
    return std::make_shared<const tuvo::CameraCalibrationHandle>(rvec, tvec, k, lens);
}

// Copies the pixels into a buffer of its own without row padding, so the result doesn't depend on
// the lifetime of the cv::Mat.
tuvo::ImageData cvMatToImageData(const cv::Mat& image) {
    if(image.empty()) throw std::runtime_error("cv::Mat is empty");
    // The low 12 bits hold the depth and channel count, the value that the CV_8UC1 and CV_8UC3
    // constants describe.
    const int type = image.flags & 0xFFF;
    std::uint32_t format = 0;
    if(type == CV_8UC1) {
        format = 1;
    } else if(type == CV_8UC3) {
        format = 3;
    } else {
        throw std::runtime_error("Unsupported cv::Mat type: " + std::to_string(type));
    }
    tuvo::ImageData out;
    out.width = static_cast<std::uint32_t>(image.cols);
    out.height = static_cast<std::uint32_t>(image.rows);
    out.format = format;
    // A row of 640 CV_8UC3 pixels takes 1920 bytes, whatever the distance between rows in the
    // source.
    const std::size_t rowBytes = static_cast<std::size_t>(image.cols) * image.elemSize();
    const std::size_t total = rowBytes * static_cast<std::size_t>(image.rows);
    if(image.isContinuous()) {
        out.data.assign(image.data, image.data + total);
    } else {
        out.data.resize(total);
        // A view into a larger image: its rows are apart by the step, not by the row size.
        for(int r = 0; r < image.rows; ++r) std::memcpy(out.data.data() + rowBytes * static_cast<std::size_t>(r), image.ptr(r), rowBytes);
    }
    return out;
}

// Reverses the pose packing of createTuvoCalibration. The handle is dereferenced unchecked, so it
// must not be null, and the doubles are narrowed to float.
Transform4x4 calibrationHandleToTransform(const std::shared_ptr<const tuvo::CameraCalibrationHandle>& handle) {
    double rvec[3];
    double tvec[3];
    handle->getRvec(rvec);
    handle->getTvec(tvec);
    const auto rotation = matrix::rvecToRotationMatrix(rvec);
    const Point3f translation(static_cast<float>(tvec[0]), static_cast<float>(tvec[1]), static_cast<float>(tvec[2]));
    return matrix::toVecMatrix4x4(matrix::createTransformationMatrix(rotation, translation));
}

void setHousingToZel(CalibrationHandler& calibration, const Transform4x4& transform) {
    // The transform's translation has to be in metres, as the unit passed here says.
    calibration.setHousingToHousingOriginExtrinsics(matrix::extractRotationMatrix(transform), matrix::extractTranslationVector(transform), LengthUnit::METER);
}

// Each camera names the next one in toCameraSocket, and AUTO ends the chain. The head is the
// camera no other names: for A to B, B to C and C to AUTO, the targets are {B, C} and the result
// is A, B, C.
std::vector<CameraBoardSocket> buildSocketConnection(const EepromData& record) {
    std::set<CameraBoardSocket> targets;
    for(const auto& [socket, info] : record.cameraData) {
        if(info.extrinsics.toCameraSocket != CameraBoardSocket::AUTO) targets.insert(info.extrinsics.toCameraSocket);
    }
    std::vector<CameraBoardSocket> heads;
    for(const auto& [socket, info] : record.cameraData) {
        if(targets.count(socket) == 0) heads.push_back(socket);
    }
    // An empty record or a closed ring has no head, and two separate chains have two; all of these
    // are refused.
    if(heads.size() != 1) throw std::runtime_error("Calibration must contain a single socketConnection head.");
    std::vector<CameraBoardSocket> chain;
    for(auto current = heads.front(); current != CameraBoardSocket::AUTO;) {
        // A ring can also hang behind a valid head, as in A to B to C to B. Without this test the
        // walk would never end.
        if(std::find(chain.begin(), chain.end(), current) != chain.end()) throw std::runtime_error("Cyclic socketConnection detected in calibration.");
        const auto it = record.cameraData.find(current);
        if(it == record.cameraData.end()) throw std::runtime_error("socketConnection references a socket missing from calibration.");
        chain.push_back(current);
        current = it->second.extrinsics.toCameraSocket;
    }
    // A lone chain next to a separate ring still has one head, so only the count shows the cameras
    // that the walk never reached.
    if(chain.size() != record.cameraData.size()) throw std::runtime_error("Calibration socketConnection does not cover all calibrated sockets.");
    return chain;
}

// Returns base to camera with the translation in metres, for either kind of base.
Transform4x4 computeBaseToSocketTransform(const CalibrationHandler& calibration, const BaseCoordinateSystem& base, CameraBoardSocket socket) {
    if(std::holds_alternative<HousingCoordinateSystem>(base)) {
        auto cameraToHousing = calibration.getHousingCalibration(socket, HousingCoordinateSystem::AUTO, false, LengthUnit::METER);
        // The lookup yields camera to housing, the opposite direction, so it is inverted before
        // use.
        matrix::invertSe3Matrix4x4InPlace(cameraToHousing);
        return cameraToHousing;
    }
    const auto baseCamera = std::get<CameraBoardSocket>(base);
    // The base camera is its own origin, so no extrinsics lookup is needed.
    if(baseCamera == socket) return identity4x4();
    return calibration.getCameraExtrinsics(baseCamera, socket, false, LengthUnit::METER);
}

// The pose comes from the calibration, but intrinsics, distortion and model are the caller's, so
// they must belong to the same socket.
std::shared_ptr<const tuvo::CameraCalibrationHandle> convertZelCalibrationToTuvo(const CalibrationHandler& calibration,
                                                                                 BaseCoordinateSystem base,
                                                                                 CameraBoardSocket socket,
                                                                                 const std::vector<std::vector<float>>& intrinsics,
                                                                                 const std::vector<float>& distortion,
                                                                                 CameraModel model) {
    const auto transform = computeBaseToSocketTransform(calibration, base, socket);
    return createTuvoCalibration(
        matrix::vectorMatrixToMatrix3x3(intrinsics), distortion, matrix::extractRotationMatrix(transform), matrix::extractTranslationVector(transform), model);
}

}  // namespace TuvoUtils

// The length follows the lens held by the variant: one built by createTuvoCalibration yields 14
// values for perspective and 4 for fisheye, padding zeros included.
std::vector<float> distortionToVector(const tuvo::Distortion& distortion) {
    std::vector<float> out;
    std::visit(
        [&](const auto& lens) {
            for(double k : lens.k) out.push_back(static_cast<float>(k));
        },
        distortion);
    return out;
}

namespace detail {

namespace {

// The camera whose pose anchors the cameras the engine did not see; none when no pair's candidate
// has a pose.
std::optional<CameraBoardSocket> chooseAnchor(const CalibrationHandler& current, const CameraPoses& poses, const std::vector<StereoPair>& pairs, Platform platform) {
    // The first pair whose candidate has a pose wins. If the candidate has none, the search goes
    // on to the next pair without trying this pair's other camera.
    for(const auto& pair : pairs) {
        auto candidate = pair.left;
        if(platform == Platform::QEL4) {
            try {
                const float d1 = lengthOf(current.getCameraTranslationVector(pair.left, CameraBoardSocket::CAM_A, false, LengthUnit::CENTIMETER)) / 100.0f;
                const float d2 = lengthOf(current.getCameraTranslationVector(pair.right, CameraBoardSocket::CAM_A, false, LengthUnit::CENTIMETER)) / 100.0f;
                // With d1 = 0.10 m the limit is 0.08 m: a right camera at 0.075 m is chosen, one
                // at 0.085 m is not.
                if(d2 < CloserFactor * d1) candidate = pair.right;
            } catch(const std::exception&) {
                // When a distance can't be read from the calibration, the left camera stays the
                // candidate, as on other platforms.
                candidate = pair.left;
            }
        }
        if(poses.count(candidate) != 0) return candidate;
    }
    return std::nullopt;
}

// Completes the poses so that every camera of the chain has one. Observed poses are kept
// unchanged; the others are placed relative to the anchor.
CameraPoses anchorUnobserved(const CalibrationHandler& current,
                             const CalibrationHandler& reference,
                             const std::vector<CameraBoardSocket>& chain,
                             const CameraPoses& poses,
                             const std::vector<StereoPair>& pairs,
                             Platform platform) {
    CameraPoses anchored = poses;
    const auto anchor = chooseAnchor(current, poses, pairs, platform);
    for(const auto socket : chain) {
        if(anchored.count(socket) != 0) continue;
        // The stereo pair and anchor are demanded only once a camera without a pose turns up, so a
        // fully observed chain needs neither.
        if(pairs.empty()) throw std::invalid_argument("DynamicCalibration requires a stereo pair to anchor unobserved cameras to factory extrinsics.");
        if(!anchor) {
            throw std::invalid_argument(
                "DynamicCalibration requires a stereo pair whose default depth reference camera is a calibration input to anchor unobserved cameras to factory "
                "extrinsics.");
        }
        // The anchor was chosen with the current calibration, but the offset to the unseen camera
        // comes from the reference one.
        const auto anchorToCamera = reference.getCameraExtrinsics(*anchor, socket, false, LengthUnit::METER);
        anchored[socket] = multiply(anchorToCamera, poses.at(*anchor));
    }
    return anchored;
}

}  // namespace

// Turns poses, which all map the base to a camera, into the links between neighbours that the
// calibration stores. It starts from a copy of `current`, so whatever isn't updated here carries
// over.
CalibrationHandler assembleDynamicCalibration(const CalibrationHandler& current,
                                              const CalibrationHandler& reference,
                                              const std::vector<CameraBoardSocket>& socketConnection,
                                              const CameraPoses& poses,
                                              bool baseIsHousing,
                                              const std::vector<StereoPair>& stereoPairs,
                                              Platform platform) {
    if(poses.empty()) throw std::invalid_argument("DynamicCalibration has no calibrated camera poses.");
    const auto anchored = anchorUnobserved(current, reference, socketConnection, poses, stereoPairs, platform);
    CalibrationHandler result = current;
    // Starts at 1 because each step joins a socket to the one before it. Both lookups succeed,
    // since anchorUnobserved has filled the whole chain.
    for(std::size_t i = 1; i < socketConnection.size(); ++i) {
        const auto a = socketConnection[i - 1];
        const auto b = socketConnection[i];
        // Inverted on a copy, because the same pose is needed again elsewhere, such as for the
        // housing.
        auto aInverse = anchored.at(a);
        matrix::invertSe3Matrix4x4InPlace(aInverse);
        // Goes from a back to the base and on to b. With no rotation, base to a of 0.02 m and base
        // to b of -0.05 m in x give a to b of -0.07 m, written as -7 cm.
        const auto aToB = multiply(anchored.at(b), aInverse);
        auto translation = matrix::extractTranslationVector(aToB);
        for(auto& v : translation) v *= CentimetresPerMetre;
        result.updateCameraExtrinsics(a, b, matrix::extractRotationMatrix(aToB), translation);
    }
    if(baseIsHousing) {
        // Taken after the loop, so the record already contains the new camera links.
        auto record = result.getEepromData();
        // With the housing as base, this camera's pose is itself the housing to camera transform.
        // A socket without a pose makes at() throw.
        const auto& pose = anchored.at(current.getEepromData().housingExtrinsics.toCameraSocket);
        record.housingExtrinsics.rotationMatrix = matrix::extractRotationMatrix(pose);
        const auto t = matrix::extractTranslationVector(pose);
        record.housingExtrinsics.translation = Point3f(t[0] * CentimetresPerMetre, t[1] * CentimetresPerMetre, t[2] * CentimetresPerMetre);
        // `record` is a separate copy, so the housing change reaches the result only by building a
        // new handler from it.
        result = CalibrationHandler(record);
    }
    return result;
}

}  // namespace detail

}  // namespace node
}  // namespace zel
