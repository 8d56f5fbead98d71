// Calibration handler: the extrinsic graph between camera sockets, stereo rectification, the IMU
// link and the housing transforms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "calibration/CalibrationDetail.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/calibration/HousingCoordinates.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {

namespace {

using calibration::Matrix;

// Treats the camera entries as a graph in which each one stores a single link to another socket,
// and AUTO marks the end of a chain, the origin. The pose between two cameras comes from walking
// both to their origin, inverting one side and multiplying. The IMU and the housing each hang on
// one camera and reuse these walks. Matrices act on column vectors, so the rightmost factor
// applies first. Combined transforms are built in centimetres and scaled to the requested unit as
// the last step. Setters check their arguments before they change the record.
constexpr const char* kNoSourceCamera = "There is no Camera data available corresponding to the requested source cameraId";
constexpr const char* kNoDestinationCamera = "There is no Camera data available corresponding to the requested destination cameraId";
constexpr const char* kCyclicChain = "Cyclic extrinsics detected in device calibration data.";

// Exact comparison; three zeros are read as a design translation that was never filled in.
bool isZero(const Point3f& p) {
    return p.x == 0.0f && p.y == 0.0f && p.z == 0.0f;
}

// The fourth column without its bottom 1; the matrix needs at least three rows of four values.
std::vector<float> translationColumn(const Matrix& m) {
    return {m[0][3], m[1][3], m[2][3]};
}

// Reads three values from each translation unchecked, so callers run checkLinkArguments first. The
// numbers are stored as given and labelled centimetres, without conversion.
Extrinsics newLink(const Matrix& rotation, const std::vector<float>& translation, const std::vector<float>& specTranslation, CameraBoardSocket to) {
    Extrinsics link;
    link.rotationMatrix = rotation;
    link.translation = Point3f(translation[0], translation[1], translation[2]);
    link.specTranslation = Point3f(specTranslation[0], specTranslation[1], specTranslation[2]);
    link.toCameraSocket = to;
    link.toDeviceId.clear();
    link.lengthUnit = LengthUnit::CENTIMETER;
    return link;
}

// An empty product name, an unknown product and a missing point all give nullopt, so callers can
// fall back instead of failing.
std::optional<std::array<float, 3>> findHousingCoordinate(const std::string& productName, HousingCoordinateSystem system) {
    if(productName.empty()) return std::nullopt;
    const auto& table = getHousingCoordinates();
    const auto product = table.find(productName);
    if(product == table.end()) return std::nullopt;
    const auto point = product->second.find(system);
    if(point == product->second.end()) return std::nullopt;
    return point->second;
}

}  // namespace

// --- Chains -------------------------------------------------------------------------------------

Matrix CalibrationHandler::getExtrinsicsToOrigin(CameraBoardSocket socket, bool useSpecTranslation, CameraBoardSocket& originSocket) const {
    // The walk comes first and only finds the origin; the matrices are multiplied afterwards, once
    // the chain is known to end.
    const auto& cameras = eepromData_.cameraData;
    if(cameras.count(socket) == 0) {
        logger::error("Camera ID {} does not exist in the calibration data.", static_cast<std::int32_t>(socket));
        throw std::runtime_error("Camera ID does not exist in the calibration data.");
    }
    // Starts with the socket itself, so a camera linked to itself counts as a cycle.
    std::vector<CameraBoardSocket> visited{socket};
    auto current = socket;
    while(true) {
        const auto it = cameras.find(current);
        // A link may name a socket without an entry while a graph is being built; following it
        // here is an error.
        if(it == cameras.end()) {
            logger::error("Invalid camera link detected at camera ID {}.", static_cast<std::int32_t>(current));
            throw std::runtime_error("Invalid camera link detected.");
        }
        const auto next = it->second.extrinsics.toCameraSocket;
        // Ends the otherwise endless loop: with CAM_B linked to CAM_A and CAM_A back to CAM_B, the
        // second step meets CAM_B again and throws.
        if(std::find(visited.begin(), visited.end(), next) != visited.end()) throw std::runtime_error(kCyclicChain);
        if(next == CameraBoardSocket::AUTO) break;
        visited.push_back(next);
        current = next;
    }
    // Written only after a complete walk, so the caller's variable is unchanged when an error is
    // thrown above.
    originSocket = current;
    // An origin has no link to multiply. computeExtrinsicMatrix would follow its AUTO link and
    // throw, so the identity is returned here.
    if(current == socket) return calibration::identity4x4();
    return computeExtrinsicMatrix(socket, current, useSpecTranslation, 0);
}

// Follows links forward from source until one points at destination, then multiplies on the way
// back. It does not search against the link direction; getCameraExtrinsics covers that by
// inverting one side.
Matrix CalibrationHandler::computeExtrinsicMatrix(CameraBoardSocket source,
                                                  CameraBoardSocket destination,
                                                  bool useSpecTranslation,
                                                  std::size_t depth) const {
    // Also the stop for a chain that ends before it meets destination, because the recursion then
    // passes AUTO as the source.
    if(source == CameraBoardSocket::AUTO || destination == CameraBoardSocket::AUTO) throw std::runtime_error("Invalid cameraId input..");
    if(!hasCameraCalibration(source)) throw std::runtime_error(kNoSourceCamera);
    if(!hasCameraCalibration(destination)) throw std::runtime_error(kNoDestinationCamera);

    const auto& link = eepromData_.cameraData.at(source).extrinsics;
    // Delayed in a lambda so that, on a longer chain, an error further along is reported before
    // one in this link.
    const auto checkedLink = [&link, useSpecTranslation]() {
        if(link.rotationMatrix.empty()) {
            throw std::runtime_error(
                "Defined Extrinsic conenction but rotation matrix is not available. Please cross check your calibration data configuration.");
        }
        // Applies to each link used, so a single link without a design translation refuses the
        // whole chain.
        if(useSpecTranslation && isZero(link.specTranslation)) {
            throw std::runtime_error("Cannot use useSpecTranslation argument since specTranslation has {0, 0, 0}");
        }
        return calibration::linkMatrix(link, useSpecTranslation);
    };
    if(link.toCameraSocket == destination) return checkedLink();
    // A chain longer than the number of cameras must loop; stop instead of recursing for ever.
    if(depth >= eepromData_.cameraData.size()) throw std::runtime_error(kCyclicChain);
    const auto rest = computeExtrinsicMatrix(link.toCameraSocket, destination, useSpecTranslation, depth + 1);
    // This link acts first and the rest of the chain second, hence the rest on the left. With
    // identity rotations, 2 cm here and 5 cm further on add up to 7 cm.
    return matrix::matMul(rest, checkedLink());
}

Matrix CalibrationHandler::getCameraExtrinsics(CameraBoardSocket srcCamera, CameraBoardSocket dstCamera, bool useSpecTranslation, LengthUnit unit) const {
    if(!hasCameraCalibration(srcCamera)) throw std::runtime_error(kNoSourceCamera);
    if(!hasCameraCalibration(dstCamera)) throw std::runtime_error(kNoDestinationCamera);
    auto srcOrigin = CameraBoardSocket::AUTO;
    auto dstOrigin = CameraBoardSocket::AUTO;
    const auto srcToOrigin = getExtrinsicsToOrigin(srcCamera, useSpecTranslation, srcOrigin);
    // Despite its name this holds destination to origin until it is inverted below.
    auto originToDst = getExtrinsicsToOrigin(dstCamera, useSpecTranslation, dstOrigin);
    // Chains that end at different origins share no frame in which they could be joined.
    if(srcOrigin != dstOrigin) throw std::runtime_error("Missing extrinsic link from source camera to to destination camera.");
    matrix::invertSe3Matrix4x4InPlace(originToDst);
    auto result = matrix::matMul(originToDst, srcToOrigin);
    // Scaled after the multiplication, so both factors are in the same unit while they are
    // combined.
    scaleTranslationInPlace(result, unit);
    return result;
}

std::vector<float> CalibrationHandler::getCameraTranslationVector(CameraBoardSocket srcCamera,
                                                                  CameraBoardSocket dstCamera,
                                                                  bool useSpecTranslation,
                                                                  LengthUnit unit) const {
    // This is the source camera's position in the destination frame. Swapping the cameras
    // therefore also rotates the vector instead of only changing its sign.
    return translationColumn(getCameraExtrinsics(srcCamera, dstCamera, useSpecTranslation, unit));
}

// Straight-line length in the requested unit: (3, 4, 0) gives 5. Rotation keeps lengths, so the
// order of the cameras does not matter beyond rounding.
float CalibrationHandler::getBaselineDistance(CameraBoardSocket cam1, CameraBoardSocket cam2, bool useSpecTranslation, LengthUnit unit) const {
    const auto t = getCameraTranslationVector(cam1, cam2, useSpecTranslation, unit);
    return std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
}

Matrix CalibrationHandler::getCameraRotationMatrix(CameraBoardSocket srcCamera, CameraBoardSocket dstCamera) const {
    // The measured translation is asked for so that a missing design translation cannot refuse a
    // call that needs only the rotation; the unit has no effect on it.
    const auto e = getCameraExtrinsics(srcCamera, dstCamera, false, LengthUnit::CENTIMETER);
    return {{e[0][0], e[0][1], e[0][2]}, {e[1][0], e[1][1], e[1][2]}, {e[2][0], e[2][1], e[2][2]}};
}

// Angle in radians between the two cameras' z axes, whose cosine is the bottom-right element: 1
// gives 0, and 0 gives about 1.571.
float CalibrationHandler::getCameraZAxisAngle(CameraBoardSocket srcCamera, CameraBoardSocket dstCamera) const {
    const auto r = getCameraRotationMatrix(srcCamera, dstCamera);
    if(r.size() != 3 || r[2].size() != 3) throw std::runtime_error("Invalid 3x3 camera rotation matrix");
    // Rounding can push the cosine just past 1, for which acos would return NaN.
    return std::acos(std::clamp(r[2][2], -1.0f, 1.0f));
}

// Tells whether following links from the source reaches the destination. Two cameras that merely
// share an origin give false, although getCameraExtrinsics can relate them. Bad chains give false
// instead of an exception.
bool CalibrationHandler::checkExtrinsicsLink(CameraBoardSocket srcCamera, CameraBoardSocket dstCamera) const {
    if(!hasCameraCalibration(srcCamera) || !hasCameraCalibration(dstCamera)) return false;
    const auto& cameras = eepromData_.cameraData;
    std::set<CameraBoardSocket> passed{srcCamera};
    auto current = srcCamera;
    while(current != CameraBoardSocket::AUTO) {
        const auto it = cameras.find(current);
        if(it == cameras.end()) return false;
        current = it->second.extrinsics.toCameraSocket;
        // Tested before the repeat check, so a destination met on a looping chain is still found.
        if(current == dstCamera) return true;
        // A repeated socket means the chain loops without containing the destination; without this
        // the walk would not end.
        if(passed.count(current) != 0) return false;
        passed.insert(current);
    }
    return false;
}

void CalibrationHandler::setCameraExtrinsics(CameraBoardSocket srcCameraId,
                                             CameraBoardSocket destCameraId,
                                             const Matrix& rotationMatrix,
                                             const std::vector<float>& translation,
                                             const std::vector<float>& specTranslation) {
    calibration::checkLinkArguments(rotationMatrix, translation, &specTranslation);

    // The change is tried on a copy: a refused link never reaches the record, so it cannot be
    // flashed later.
    CalibrationHandler candidate(*this);
    // Replaces the whole link of the source, design translation included; a camera has room for
    // one link only.
    candidate.entryFor(srcCameraId).extrinsics = newLink(rotationMatrix, translation, specTranslation, destCameraId);

    // The new link closes a loop when following links from its target comes back to its source.
    // Checked on its own because the whole-graph check stops at the first dangling reference.
    const auto& cameras = candidate.eepromData_.cameraData;
    std::set<CameraBoardSocket> seen;
    // The insertion fails on a repeated socket and so ends the walk on a loop that does not
    // contain the source; the whole-graph check below deals with such loops.
    for(auto current = destCameraId; current != CameraBoardSocket::AUTO && seen.insert(current).second;) {
        // Compared before the first step, so linking a camera to itself is refused at once.
        if(current == srcCameraId) throw std::runtime_error(calibration::graphMessage("Extrinsic cycle detected: ", srcCameraId, destCameraId));
        const auto it = cameras.find(current);
        if(it == cameras.end()) break;
        current = it->second.extrinsics.toCameraSocket;
    }

    // Dangling references and several origins are fine while a graph is being built.
    const auto check = candidate.validateExtrinsicGraph();
    if(check.issue == ExtrinsicGraphIssue::CYCLE) {
        throw std::runtime_error(calibration::graphMessage("Extrinsic cycle detected: ", check.first, check.second));
    }
    // The commit comes last: when any check above throws, the record is as it was.
    eepromData_ = std::move(candidate.eepromData_);
}

// Refines an existing link without changing its target. The shape of the graph stays the same, so
// no cycle check is needed here, unlike in setCameraExtrinsics.
void CalibrationHandler::updateCameraExtrinsics(CameraBoardSocket srcCameraId,
                                                CameraBoardSocket destCameraId,
                                                const Matrix& rotationMatrix,
                                                const std::vector<float>& translation) {
    calibration::checkLinkArguments(rotationMatrix, translation, nullptr);
    const auto it = eepromData_.cameraData.find(srcCameraId);
    if(it == eepromData_.cameraData.end()) throw std::runtime_error("No existing extrinsics found for the source camera socket");
    auto& link = it->second.extrinsics;
    // AUTO marks an origin, which has no link whose values could be replaced.
    if(link.toCameraSocket == CameraBoardSocket::AUTO) {
        throw std::runtime_error("Cannot overwrite extrinsics for source camera socket " + toString(srcCameraId)
                                 + " because toCameraSocket is AUTO and there is no existing link to update.");
    }
    if(link.toCameraSocket != destCameraId) {
        throw std::runtime_error("overwriteExtrinsics crash: source camera socket " + toString(srcCameraId) + " has different toCameraSocket "
                                 + toString(link.toCameraSocket) + ". Correct link should be set with "
                                 + "setCameraExtrinsics(sourceCameraSocket, destinationCameraSocket, rotationMatrix, translation, specTranslation).");
    }
    // Only the rotation and the measured translation change; the stored design translation stays.
    link.rotationMatrix = rotationMatrix;
    link.translation = Point3f(translation[0], translation[1], translation[2]);
}

// --- Stereo rectification -----------------------------------------------------------------------

namespace {
// Looks at every row, and an empty matrix fails on the row count.
bool isThreeByThree(const Matrix& m) {
    return m.size() == 3 && std::all_of(m.begin(), m.end(), [](const std::vector<float>& row) { return row.size() == 3; });
}
}  // namespace

Matrix CalibrationHandler::getStereoLeftRectificationRotation() const {
    const auto& r = eepromData_.stereoRectificationData.rectifiedRotationLeft;
    // The row count is tested first because an empty matrix, as in a record without rectification
    // data, has no r[0] to read.
    if(r.size() != 3 || r[0].size() != 3) throw std::runtime_error("Rectified Rotation Matrix Doesn't exist ");
    return r;
}

Matrix CalibrationHandler::getStereoRightRectificationRotation() const {
    const auto& r = eepromData_.stereoRectificationData.rectifiedRotationRight;
    if(r.size() != 3 || r[0].size() != 3) throw std::runtime_error("Rectified Rotation Matrix Doesn't exist ");
    return r;
}

// Returns the stored socket as it is, without testing that a rotation was stored too.
CameraBoardSocket CalibrationHandler::getStereoLeftCameraId() const {
    return eepromData_.stereoRectificationData.leftCameraSocket;
}

CameraBoardSocket CalibrationHandler::getStereoRightCameraId() const {
    return eepromData_.stereoRectificationData.rightCameraSocket;
}

void CalibrationHandler::setStereoLeft(CameraBoardSocket cameraId, const Matrix& rectifiedRotation) {
    // Every row is checked, so a later reader of the rotation never meets a short row.
    if(!isThreeByThree(rectifiedRotation)) throw std::runtime_error("Rotation Matrix size should always be 3x3 ");
    // Rotation and socket are written together after the check, so a refused call leaves the
    // earlier pair in place.
    eepromData_.stereoRectificationData.rectifiedRotationLeft = rectifiedRotation;
    eepromData_.stereoRectificationData.leftCameraSocket = cameraId;
}

void CalibrationHandler::setStereoRight(CameraBoardSocket cameraId, const Matrix& rectifiedRotation) {
    if(!isThreeByThree(rectifiedRotation)) throw std::runtime_error("Rotation Matrix size should always be 3x3 ");
    eepromData_.stereoRectificationData.rectifiedRotationRight = rectifiedRotation;
    eepromData_.stereoRectificationData.rightCameraSocket = cameraId;
}

// --- IMU link -----------------------------------------------------------------------------------

Matrix CalibrationHandler::getImuToCameraExtrinsics(CameraBoardSocket cameraId, bool useSpecTranslation, LengthUnit unit) const {
    const auto& imu = eepromData_.imuExtrinsics;
    // A missing rotation or an AUTO target means that no usable IMU link is stored.
    if(imu.rotationMatrix.empty() || imu.toCameraSocket == CameraBoardSocket::AUTO) {
        throw std::runtime_error("IMU calibration data is not available on device yet.");
    }
    if(eepromData_.cameraData.count(cameraId) == 0) throw std::runtime_error(kNoSourceCamera);
    auto imuToCamera = calibration::linkMatrix(imu, useSpecTranslation);
    // The link already ends at this camera, so no chain is walked and the camera's own links need
    // not be complete.
    if(cameraId == imu.toCameraSocket) {
        scaleTranslationInPlace(imuToCamera, unit);
        return imuToCamera;
    }
    // Asked for in centimetres whatever the caller wants, because the unit is applied once, to the
    // finished product.
    const auto cameraToCamera = getCameraExtrinsics(imu.toCameraSocket, cameraId, useSpecTranslation, LengthUnit::CENTIMETER);
    // IMU to its linked camera first, then from that camera to the requested one.
    auto result = matrix::matMul(cameraToCamera, imuToCamera);
    scaleTranslationInPlace(result, unit);
    return result;
}

// Inverting after the scaling is fine: the inverse translation is the negated, rotated original
// and so keeps its unit.
Matrix CalibrationHandler::getCameraToImuExtrinsics(CameraBoardSocket cameraId, bool useSpecTranslation, LengthUnit unit) const {
    auto m = getImuToCameraExtrinsics(cameraId, useSpecTranslation, unit);
    matrix::invertSe3Matrix4x4InPlace(m);
    return m;
}

// Needs no cycle check, since the IMU link is kept apart from the camera entries and no camera can
// link back to it. The target camera is not looked up until the link is read.
void CalibrationHandler::setImuExtrinsics(CameraBoardSocket destCameraId,
                                          const Matrix& rotationMatrix,
                                          const std::vector<float>& translation,
                                          const std::vector<float>& specTranslation) {
    calibration::checkLinkArguments(rotationMatrix, translation, &specTranslation);
    eepromData_.imuExtrinsics = newLink(rotationMatrix, translation, specTranslation, destCameraId);
}

// --- Housing ------------------------------------------------------------------------------------

Matrix CalibrationHandler::getHousingToHousingOriginExtrinsics(HousingCoordinateSystem housingCS,
                                                               bool useSpecTranslation,
                                                               CameraBoardSocket& referenceCamera,
                                                               LengthUnit unit) const {
    // Table positions are millimetres.
    const float scale = getLengthUnitFactor(unit) / 1000.0f;
    const auto& housing = eepromData_.housingExtrinsics;
    // Set before the check below, so the caller's variable changes even when this method throws.
    referenceCamera = housing.toCameraSocket;
    // A record that never received a housing transform has no rotation to build on.
    if(!isThreeByThree(housing.rotationMatrix)) throw std::runtime_error("Housing calibration data is not available on device yet.");
    const auto& r = housing.rotationMatrix;

    // The record's own translation is the starting value; it stays in use for measured
    // translations and when the product table has no point for the reference camera.
    std::vector<float> translation = housing.getTranslationVector(useSpecTranslation, unit);
    if(useSpecTranslation) {
        // The housing origin seen from the reference camera: the camera's position, rotated and negated.
        // Camera points share the socket numbers CAM_A to CAM_J; CBA's number is a front point's.
        const auto number = static_cast<std::int32_t>(referenceCamera);
        const bool hasCameraPoint = number >= 0 && number <= 9;
        if(const auto p = hasCameraPoint ? findHousingCoordinate(eepromData_.productName, static_cast<HousingCoordinateSystem>(number)) : std::nullopt) {
            // Going from housing to camera is R * (p - c), so the constant part is -R * c. With an
            // identity rotation, a camera at (10, 20, 0) mm gives (-1, -2, 0) in centimetres.
            const std::vector<float> negated{-scale * (*p)[0], -scale * (*p)[1], -scale * (*p)[2]};
            translation = matrix::matVecMul(r, negated);
        }
    }
    Matrix m{{r[0][0], r[0][1], r[0][2], translation[0]},
             {r[1][0], r[1][1], r[1][2], translation[1]},
             {r[2][0], r[2][1], r[2][2], translation[2]},
             {0.0f, 0.0f, 0.0f, 1.0f}};
    // Only design translations use the table, so with measured ones the requested housing point
    // has no effect. The same holds for AUTO and for a point the table does not list: the result
    // then refers to the housing origin.
    if(housingCS != HousingCoordinateSystem::AUTO && useSpecTranslation) {
        if(const auto q = findHousingCoordinate(eepromData_.productName, housingCS)) {
            const Matrix shift{{1.0f, 0.0f, 0.0f, scale * (*q)[0]},
                               {0.0f, 1.0f, 0.0f, scale * (*q)[1]},
                               {0.0f, 0.0f, 1.0f, scale * (*q)[2]},
                               {0.0f, 0.0f, 0.0f, 1.0f}};
            // The shift is on the right because it acts first, taking a position relative to the
            // chosen point to one relative to the housing origin.
            m = matrix::matMul(m, shift);
        }
    }
    return m;
}

// Chains source to origin, origin to reference camera and reference camera to housing point. The
// last two are computed in the opposite direction and inverted.
Matrix CalibrationHandler::getHousingCalibration(CameraBoardSocket srcCamera,
                                                 HousingCoordinateSystem housingCS,
                                                 bool useSpecTranslation,
                                                 LengthUnit unit) const {
    if(eepromData_.cameraData.count(srcCamera) == 0) throw std::runtime_error(kNoSourceCamera);
    auto referenceCamera = CameraBoardSocket::AUTO;
    auto housingToReference = getHousingToHousingOriginExtrinsics(housingCS, useSpecTranslation, referenceCamera, LengthUnit::CENTIMETER);
    auto referenceOrigin = CameraBoardSocket::AUTO;
    auto sourceOrigin = CameraBoardSocket::AUTO;
    // The housing link names its own reference camera, which may be on another branch than the
    // source; both are brought to an origin to meet there.
    auto referenceToOrigin = getExtrinsicsToOrigin(referenceCamera, useSpecTranslation, referenceOrigin);
    const auto sourceToOrigin = getExtrinsicsToOrigin(srcCamera, useSpecTranslation, sourceOrigin);
    // Compared before anything is multiplied, since matrices that lead to different origins cannot
    // be chained.
    if(referenceOrigin != sourceOrigin) throw std::runtime_error("Missing extrinsic link from source camera to destination camera.");
    // From here on the two names read backwards: they hold origin to reference and reference to
    // housing.
    matrix::invertSe3Matrix4x4InPlace(referenceToOrigin);
    matrix::invertSe3Matrix4x4InPlace(housingToReference);
    auto result = matrix::matMul(housingToReference, matrix::matMul(referenceToOrigin, sourceToOrigin));
    scaleTranslationInPlace(result, unit);
    return result;
}

// Takes its arguments by value, so the translation can be rescaled and the rotation moved without
// touching the caller's data.
void CalibrationHandler::setHousingToHousingOriginExtrinsics(Matrix rotationMatrix, std::vector<float> translation, LengthUnit unit) {
    matrix::validateRotationMatrix3x3(rotationMatrix);
    if(translation.size() != 3) throw std::runtime_error("Translation vector size should always be 3x1");
    // Converts from the caller's unit to the unit of the record: from millimetres to centimetres
    // the factor is 0.1, and 25 becomes 2.5.
    const float factor = getLengthUnitFactor(getEepromTranslationUnits()) / getLengthUnitFactor(unit);
    // Skipping a factor of one leaves the given values untouched.
    if(factor != 1.0f) {
        for(auto& value : translation) value *= factor;
    }
    // The reference camera and the design translation of the housing link are not changed here.
    auto& housing = eepromData_.housingExtrinsics;
    housing.rotationMatrix = std::move(rotationMatrix);
    housing.translation = Point3f(translation[0], translation[1], translation[2]);
}

}  // namespace zel
