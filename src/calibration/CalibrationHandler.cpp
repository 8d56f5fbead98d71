// Calibration handler: construction, board information, graph validation, units, intrinsics,
// distortion, fields of view and IMU parameters.
#include "zelvio/calibration/CalibrationHandler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "calibration/CalibrationDetail.hpp"
#include "zelvio/device/CalibrationLimits.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {

namespace calibration {

// The prefix must not be null, because a std::string is built from it. The arrow points from the
// first socket to the second, so the argument order decides how a link reads.
std::string graphMessage(const char* prefix, CameraBoardSocket first, CameraBoardSocket second) {
    return std::string(prefix) + toString(first) + " \xE2\x86\x92 " + toString(second);
}

Matrix identity4x4() {
    return {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
}

// Builds the 4x4 homogeneous form [R|t] of one link, with 0 0 0 1 as its last row. The translation
// is copied unscaled, in the record's own unit. The shape is tested before any indexing because a
// default camera entry holds no rotation rows.
Matrix linkMatrix(const Extrinsics& link, bool useSpecTranslation) {
    const auto& r = link.rotationMatrix;
    const bool is3x3 = r.size() == 3 && std::all_of(r.begin(), r.end(), [](const std::vector<float>& row) { return row.size() == 3; });
    if(!is3x3) throw std::runtime_error("Rotation Matrix size should always be 3x3 ");
    const Point3f& t = useSpecTranslation ? link.specTranslation : link.translation;
    return {{r[0][0], r[0][1], r[0][2], t.x}, {r[1][0], r[1][1], r[1][2], t.y}, {r[2][0], r[2][1], r[2][2], t.z}, {0.0f, 0.0f, 0.0f, 1.0f}};
}

// A null specTranslation means the caller has none, and its check is skipped. The other two
// arguments are references and are checked on every call.
void checkLinkArguments(const Matrix& rotation, const std::vector<float>& translation, const std::vector<float>* specTranslation) {
    matrix::validateRotationMatrix3x3(rotation);
    if(translation.size() != 3) throw std::runtime_error("Translation vector size should always be 3x1");
    if(specTranslation != nullptr && specTranslation->size() != 3) throw std::runtime_error("specTranslation vector size should always be 3x1");
}

}  // namespace calibration

namespace {

// Thrown for records of version 3 and below, ahead of the test for a missing camera.
constexpr const char* kOldCalibration = "Your device contains old calibration which doesn't include Intrinsic data. Please recalibrate your device";
constexpr const char* kNoCameraId = "There is no Camera data available corresponding to the requested cameraId";
// Differs from the text above just in the last letter. Different getters throw the two, so merging
// them would change a message that callers can see.
constexpr const char* kNoCameraID = "There is no Camera data available corresponding to the requested cameraID";
constexpr const char* kInvalidResolution = "Invalid calibration resolution entered!!";
// Logged both when no head is given for a non-empty record and when the walk from a head misses
// some cameras.
constexpr const char* kNotOneChain = "Extrinsics between all the cameras is not found with single head and a tail";

// Tests the shape, not the values. An empty matrix has 0 rows and is refused too, so the setters
// that call this cannot be used to clear a stored calibration.
void checkImuMatrixShape(const CalibrationHandler::Matrix& m, const char* sensor) {
    if(m.size() != 3) throw std::runtime_error(std::string(sensor) + " calibration must contain exactly 3 rows for canonical 3x4 [Q|b] matrix");
    for(const auto& row : m) {
        if(row.size() != 4) {
            throw std::runtime_error(std::string(sensor) + " calibration must contain exactly 4 columns per row for canonical 3x4 [Q|b] matrix");
        }
    }
}

}  // namespace

// An unset flag and an explicit false both skip validation. With true, a broken link graph throws
// and no handler is created. The check covers the links between cameras, not the intrinsics.
CalibrationHandler::CalibrationHandler(const EepromData& eepromData, std::optional<bool> validate) : eepromData_(eepromData) {
    if(validate.value_or(false)) validateCalibrationHandler(true);
}

// Returns a copy, so edits to the result do not reach this handler.
EepromData CalibrationHandler::getEepromData() const {
    return eepromData_;
}

// Version 4 is the counterpart of the "version <= 3" tests in the getters below; the two limits
// have to move together.
bool CalibrationHandler::hasCalibrationData() const {
    return eepromData_.version >= 4 && !eepromData_.cameraData.empty();
}

// The version gate applies here as well: a camera entry in a version 3 record counts as absent.
bool CalibrationHandler::hasCameraCalibration(CameraBoardSocket socket) const {
    return hasCalibrationData() && eepromData_.cameraData.count(socket) != 0;
}

// Looking up a missing socket inserts it, so the setters finish their checks before they call
// this; otherwise a refused call would leave an empty camera behind. A second camera added this
// way has no link yet, and the graph check reports several origins until one is set.
CameraInfo& CalibrationHandler::entryFor(CameraBoardSocket socket) {
    // A new entry is a default CameraInfo: zero sizes, no matrices, no link.
    return eepromData_.cameraData[socket];
}

// --- Board information --------------------------------------------------------------------------

void CalibrationHandler::setBoardInfo(std::string boardName, std::string boardRev) {
    // Unlike the longer overloads, this one leaves the record version as it was.
    eepromData_.boardName = std::move(boardName);
    eepromData_.boardRev = std::move(boardRev);
}

void CalibrationHandler::setBoardInfo(std::string productName,
                                      std::string boardName,
                                      std::string boardRev,
                                      std::string boardConf,
                                      std::string hardwareConf,
                                      std::string batchName,
                                      std::uint64_t batchTime,
                                      std::uint32_t boardOptions,
                                      std::string boardCustom) {
    eepromData_.productName = std::move(productName);
    eepromData_.boardName = std::move(boardName);
    eepromData_.boardRev = std::move(boardRev);
    eepromData_.boardConf = std::move(boardConf);
    eepromData_.hardwareConf = std::move(hardwareConf);
    eepromData_.batchTime = batchTime;
    eepromData_.boardCustom = std::move(boardCustom);
    eepromData_.boardOptions = boardOptions;
    // The batch is derived from the batch time nowadays; a given name is dropped.
    if(!batchName.empty()) logger::warn("batchName parameter not supported anymore");
    // Raising the version also opens the gate in hasCalibrationData(): a version 3 record with
    // cameras reports no calibration before this call and has it afterwards.
    eepromData_.version = 7;
}

void CalibrationHandler::setBoardInfo(std::string deviceName,
                                      std::string productName,
                                      std::string boardName,
                                      std::string boardRev,
                                      std::string boardConf,
                                      std::string hardwareConf,
                                      std::string batchName,
                                      std::uint64_t batchTime,
                                      std::uint32_t boardOptions,
                                      std::string boardCustom) {
    // Nine arguments select the overload above, which also handles the batch name warning and the
    // version. The device name is the one field left to store here.
    setBoardInfo(std::move(productName),
                 std::move(boardName),
                 std::move(boardRev),
                 std::move(boardConf),
                 std::move(hardwareConf),
                 std::move(batchName),
                 batchTime,
                 boardOptions,
                 std::move(boardCustom));
    eepromData_.deviceName = std::move(deviceName);
}

// Marks the record as version 7, with the same effect on the version gate as the long
// setBoardInfo().
void CalibrationHandler::setDeviceName(std::string deviceName) {
    eepromData_.deviceName = std::move(deviceName);
    eepromData_.version = 7;
}

void CalibrationHandler::setProductName(std::string productName) {
    eepromData_.productName = std::move(productName);
    eepromData_.version = 7;
}

// --- Validation ---------------------------------------------------------------------------------

bool CalibrationHandler::validateIntrinsicsMatrix(CameraBoardSocket socket) const {
    // An unknown socket makes at() throw std::out_of_range. The getters test
    // hasCameraCalibration() first, so their callers get a readable message instead.
    const auto& info = eepromData_.cameraData.at(socket);
    // One zero side is enough to refuse the entry. Later code divides by both sizes and relies on
    // this test. The method returns true or throws; it does not return false.
    if(info.width != 0 && info.height != 0 && matrix::isValidIntrinsicsMatrix(info.intrinsicMatrix)) return true;
    throw std::runtime_error("There is no Intrinsic matrix available for the requested cameraID");
}

// Follows toCameraSocket from each camera until a link is AUTO, then requires that all the chains
// end at the same camera. In the result, first and second are a camera and its link target for a
// cycle or a dangling reference, but two differing origins for SEVERAL_ORIGINS.
ExtrinsicGraphCheck CalibrationHandler::validateExtrinsicGraph() const {
    const auto& cameras = eepromData_.cameraData;
    // A record without cameras passes. The early return also keeps origins.begin() below from
    // being dereferenced on an empty map.
    if(cameras.empty()) return {};

    // Walk the cameras in socket order so that the same record always reports the same problem.
    std::set<CameraBoardSocket> sockets;
    for(const auto& entry : cameras) sockets.insert(entry.first);

    std::map<CameraBoardSocket, CameraBoardSocket> origins;
    for(const auto start : sockets) {
        std::set<CameraBoardSocket> visited;
        auto current = start;
        while(true) {
            const auto next = cameras.at(current).extrinsics.toCameraSocket;
            // Reports the camera at which the walk came round again. With B linked to C and C to
            // B, a walk from B returns to B and yields B and C. A camera linked to itself is
            // caught on the second pass.
            if(visited.count(current) != 0) return {ExtrinsicGraphIssue::CYCLE, current, next};
            visited.insert(current);
            if(next == CameraBoardSocket::AUTO) break;
            // Has to come before the step to next, since cameras.at(current) would otherwise throw
            // std::out_of_range on the following pass.
            if(cameras.count(next) == 0) return {ExtrinsicGraphIssue::DANGLING_REFERENCE, current, next};
            current = next;
        }
        auto origin = CameraBoardSocket::AUTO;
        // Called for the origin passed back through the third argument; any returned value is
        // ignored. By now the walk has shown that the chain from start ends, so the call meets
        // neither a loop nor a missing target.
        getExtrinsicsToOrigin(start, false, origin);
        origins[start] = origin;
    }

    // The origin of the lowest socket serves as the yardstick. If B links to C while A and C have
    // no link, and A sorts first, the origins are A, C and C, and the result names C and A.
    const auto reference = origins.begin()->second;
    for(const auto& entry : origins) {
        if(entry.second != reference) return {ExtrinsicGraphIssue::SEVERAL_ORIGINS, entry.second, reference};
    }
    return {};
}

// With throwOnError false, a problem is printed to standard output and the call returns normally.
// The record is not changed either way.
void CalibrationHandler::validateCalibrationHandler(bool throwOnError) const {
    const auto check = validateExtrinsicGraph();
    const char* prefix = nullptr;
    switch(check.issue) {
        case ExtrinsicGraphIssue::NONE:
            return;
        case ExtrinsicGraphIssue::CYCLE:
            prefix = "Extrinsic cycle detected: ";
            break;
        case ExtrinsicGraphIssue::DANGLING_REFERENCE:
            prefix = "Dangling extrinsic reference: ";
            break;
        case ExtrinsicGraphIssue::SEVERAL_ORIGINS:
            prefix = "Missing extrinsic link in calibration chain: ";
            break;
    }
    // The prefix is set by now: NONE has returned and the other cases assign it. A new issue value
    // needs its own case, or a null pointer reaches graphMessage().
    const auto message = calibration::graphMessage(prefix, check.first, check.second);
    if(throwOnError) throw std::runtime_error(message);
    std::cout << "Warning: " << message << std::endl;
}

// Stricter than validateExtrinsicGraph(): the cameras must form one line that starts at
// headSocket. If B and C both link to A, the graph has a single origin, yet a walk from B visits
// two of the three cameras and this returns false.
bool CalibrationHandler::checkSrcLinks(CameraBoardSocket headSocket) const {
    const auto& cameras = eepromData_.cameraData;
    // AUTO stands for "no head", which is acceptable just for a record without cameras.
    if(headSocket == CameraBoardSocket::AUTO) {
        if(cameras.empty()) return true;
        logger::debug(kNotOneChain);
        return false;
    }
    std::set<CameraBoardSocket> visited;
    auto current = headSocket;
    do {
        // The head itself is looked up first, so a head without an entry fails here like a link to
        // a missing camera.
        const auto it = cameras.find(current);
        if(it == cameras.end()) {
            logger::debug(
                "Found link to a CameraID whose camera calibration is not loaded. Please cross check the connection by creating a json file "
                "using eepromToJsonFile(). ");
            return false;
        }
        // Without this test a loop such as B to C to B would keep the walk running forever.
        if(visited.count(current) != 0) {
            logger::debug(
                "Loop found in extrinsics connection. Please cross check that the extrinsics are connected in an array in single direction by "
                "creating a json file using eepromToJsonFile(). ");
            return false;
        }
        visited.insert(current);
        current = it->second.extrinsics.toCameraSocket;
    } while(current != CameraBoardSocket::AUTO);

    // The set holds distinct sockets that were found in the map, so equal sizes mean that every
    // camera was reached.
    if(visited.size() == cameras.size()) return true;
    logger::debug(kNotOneChain);
    return false;
}

// Fewer than two cameras pass without a look at their links.
bool CalibrationHandler::validateCameraArray() const {
    if(eepromData_.cameraData.size() < 2) return true;
    if(eepromData_.cameraData.count(CameraBoardSocket::CAM_B) != 0) {
        // Either socket may be the head. With C linked to B and B to A, the walk from B covers two
        // of three cameras and fails, and the walk from C then succeeds. A debug message from the
        // first attempt can therefore appear even when the result is true.
        return checkSrcLinks(CameraBoardSocket::CAM_B) || checkSrcLinks(CameraBoardSocket::CAM_C);
    }
    logger::debug(
        "make sure the head of the Extrinsics is your left camera. Please cross check the data by creating a json file using eepromToJsonFile(). ");
    return false;
}

// --- Units --------------------------------------------------------------------------------------

LengthUnit CalibrationHandler::getEepromTranslationUnits() const {
    // The unit of the translations in the record. Scaling takes its base from here, so a change
    // alters every converted result.
    return LengthUnit::CENTIMETER;
}

// Multiplies the translation column by the ratio of the two unit factors. From centimetres to
// metres that is 1 / 100, so 7.5 becomes 0.075. The rotation part has no unit and stays as it is.
void CalibrationHandler::scaleTranslationInPlace(Matrix& transformation, LengthUnit unit) const {
    // Units outside the table (METER, CUSTOM) count one per metre.
    const float factor = getLengthUnitFactor(unit) / getLengthUnitFactor(getEepromTranslationUnits());
    // Equal units divide to exactly 1, so the float comparison is reliable. The return comes
    // before the shape checks, which means a matrix of another shape passes unexamined when no
    // scaling is needed.
    if(factor == 1.0f) return;
    if(transformation.size() < 3) throw std::invalid_argument("Expected a 4x4 matrix.");
    // The rows are checked in a loop of their own so that a refused matrix is left untouched, not
    // half scaled.
    for(std::size_t row = 0; row < 3; ++row) {
        if(transformation[row].size() < 4) throw std::invalid_argument("Expected a 4x4 matrix.");
    }
    for(std::size_t row = 0; row < 3; ++row) transformation[row][3] *= factor;
}

// --- Intrinsics ---------------------------------------------------------------------------------

CalibrationHandler::Matrix CalibrationHandler::getCameraIntrinsics(CameraBoardSocket socket,
                                                                   int resizeWidth,
                                                                   int resizeHeight,
                                                                   Point2f topLeftPixelId,
                                                                   Point2f bottomRightPixelId,
                                                                   bool keepAspectRatio) const {
    // Tested on its own first so that an old record gets the specific message;
    // hasCameraCalibration() would refuse it as well, with the broader text.
    if(eepromData_.version <= 3) throw std::runtime_error(kOldCalibration);
    if(!hasCameraCalibration(socket)) {
        throw std::runtime_error(
            "Your device contains old calibration which doesn't include Intrinsic data or there is no Camera data available for the requested "
            "cameraID. Please recalibrate your device");
    }
    // From here on both stored sizes are non-zero, which the aspect and scale divisions below
    // depend on.
    validateIntrinsicsMatrix(socket);

    const auto& info = eepromData_.cameraData.at(socket);
    // A copy: resizing and cropping work on it and leave the stored matrix alone.
    Matrix k = info.intrinsicMatrix;
    const int w0 = info.width;
    const int h0 = info.height;
    const float w0f = static_cast<float>(w0);
    const float h0f = static_cast<float>(h0);

    float boundWidth = w0f;
    float boundHeight = h0f;
    const char* sizeMessage = "Invalid Crop size. Crop width or height is more than the original  height and width";

    // A side of -1 means "not given". With both at -1 the resize is skipped, and the crop is
    // measured against the calibration size.
    if(resizeWidth != -1 || resizeHeight != -1) {
        // The missing side follows the calibration aspect; the product is taken in 64 bits so a
        // large request cannot overflow.
        float width = static_cast<float>(resizeWidth);
        float height = static_cast<float>(resizeHeight);
        if(resizeWidth == -1) {
            // For a 1280x800 calibration and a height of 400, the width becomes 1280 * 400 / 800 =
            // 640. A very small request can truncate to 0, which the size test below refuses.
            width = std::trunc(static_cast<float>(static_cast<std::int64_t>(w0) * resizeHeight) / h0f);
        } else if(resizeHeight == -1) {
            // The fraction is dropped: 1280x720 with a width of 1000 gives 562.5, so the height is
            // 562.
            height = std::trunc(static_cast<float>(static_cast<std::int64_t>(h0) * resizeWidth) / w0f);
        }
        // A size of zero or below would scale the focal lengths to zero or flip them.
        if(!(width >= 1.0f && height >= 1.0f && width < 2147483648.0f && height < 2147483648.0f)) {
            throw std::runtime_error("Invalid output size: width and height must be positive");
        }

        // Without keepAspectRatio the two axes are stretched independently, and the shifts stay
        // zero.
        float sx = width / w0f;
        float sy = height / h0f;
        float shiftX = 0.0f;
        float shiftY = 0.0f;
        if(keepAspectRatio) {
            const float sourceRatio = w0f / h0f;
            // Calibration sizes of 1280x800 (1.6) and 1920x1080 (about 1.7778) both fall in the
            // source range. The target test has no lower bound, so portrait targets take this
            // branch too.
            if(width / height <= 1.34f && sourceRatio > 1.5f && sourceRatio <= 1.778f) {
                // A wide sensor into a near-4:3 target: fit it whole and centre it vertically.
                const float s = std::min(width / w0f, height / h0f);
                sx = sy = s;
                // The target is narrower in shape than the source here, so the width sets the
                // scale and the spare room is vertical. For 1920x1080 into 640x480 the scale is
                // 1/3, the image is 360 high and the shift is (480 - 360) / 2 = 60.
                shiftY = (height - h0f * s) * 0.5f;
            } else {
                // Cover the target and centre the overhang.
                float s = height / h0f;
                // Takes the larger of the two scales, so the target is filled. For 1280x800 into
                // 1280x720 the height asks for 0.9, which gives a width of just 1152, so the scale
                // becomes 1.
                if(width > w0f * s) s = width / w0f;
                sx = sy = s;
                if(h0f * s > height) {
                    // Continuing that case, the image is 800 high for a target of 720, so the
                    // centre moves up by 40.
                    shiftY = -(h0f * s - height) * 0.5f;
                } else if(w0f * s > width) {
                    // For 1280x800 into 1000x700 the scale is 0.875 and the width 1120, so the
                    // centre moves left by 60. One axis fits the target, so the other is the one
                    // that overhangs.
                    shiftX = -(w0f * s - width) * 0.5f;
                }
            }
        }
        // Multiplying from the left scales the focal lengths and the principal point together. The
        // shifts are in target pixels and must be added after it, or they would be scaled too.
        k = matrix::matMul({{sx, 0.0f, 0.0f}, {0.0f, sy, 0.0f}, {0.0f, 0.0f, 1.0f}}, k);
        k[0][2] += shiftX;
        k[1][2] += shiftY;

        // Crop corners are given in pixels of the resized image, so the limits follow the resized
        // dimensions, including a derived side.
        boundWidth = width;
        boundHeight = height;
        sizeMessage = "Invalid Crop size. Crop width or height is more than the original resized height and width";
    }

    // Corners that lie exactly on the limit are accepted. The bottom-right corner takes part in
    // these checks alone and does not alter the matrix.
    if(bottomRightPixelId.y > boundHeight || bottomRightPixelId.x > boundWidth) throw std::runtime_error(sizeMessage);
    if(topLeftPixelId.x > bottomRightPixelId.x || topLeftPixelId.y > bottomRightPixelId.y) throw std::runtime_error("Invalid Crop ratio.");
    // Cropping moves the origin, not the scale: with a centre at x = 640 and a crop starting at x
    // = 100, the new centre is 540 and the focal lengths stay the same.
    k[0][2] -= topLeftPixelId.x;
    k[1][2] -= topLeftPixelId.y;
    return k;
}

CalibrationHandler::Matrix CalibrationHandler::getCameraIntrinsics(
    CameraBoardSocket socket, Size2f destShape, Point2f topLeftPixelId, Point2f bottomRightPixelId, bool keepAspectRatio) const {
    // The casts drop fractions, so 640.9 becomes 640, while -1 keeps its meaning of "not given".
    return getCameraIntrinsics(socket,
                               static_cast<int>(destShape.width),
                               static_cast<int>(destShape.height),
                               topLeftPixelId,
                               bottomRightPixelId,
                               keepAspectRatio);
}

CalibrationHandler::Matrix CalibrationHandler::getCameraIntrinsics(CameraBoardSocket socket,
                                                                   const std::tuple<int, int>& destShape,
                                                                   Point2f topLeftPixelId,
                                                                   Point2f bottomRightPixelId,
                                                                   bool keepAspectRatio) const {
    // The tuple holds the width first, then the height.
    return getCameraIntrinsics(socket, std::get<0>(destShape), std::get<1>(destShape), topLeftPixelId, bottomRightPixelId, keepAspectRatio);
}

// Returns the matrix as stored, together with the width and height it belongs to. The matrix is
// meaningful just for that size; other sizes go through getCameraIntrinsics().
std::tuple<CalibrationHandler::Matrix, int, int> CalibrationHandler::getDefaultIntrinsics(CameraBoardSocket socket) const {
    if(eepromData_.version <= 3) throw std::runtime_error(kOldCalibration);
    if(!hasCameraCalibration(socket)) throw std::runtime_error(kNoCameraId);
    validateIntrinsicsMatrix(socket);
    const auto& info = eepromData_.cameraData.at(socket);
    return {info.intrinsicMatrix, info.width, info.height};
}

float CalibrationHandler::getFov(CameraBoardSocket socket, bool useSpec) const {
    if(!hasCameraCalibration(socket)) throw std::runtime_error(kNoCameraID);
    // The nominal value needs no intrinsics, so it is available for an entry that holds nothing
    // else.
    if(useSpec) return eepromData_.cameraData.at(socket).specHfovDeg;
    // The horizontal angle comes from the width and the horizontal focal length. A width of 1280
    // and a focal length of 640 give atan(1), which is 90 degrees in full. The camera model is not
    // taken into account.
    const auto [k, width, height] = getDefaultIntrinsics(socket);
    (void)height;
    // Twice the half-angle, in degrees (360 / pi).
    return std::atan((static_cast<float>(width) * 0.5f) / k[0][0]) * 114.59155f;
}

// Requires usable intrinsics although it does not return them: coefficients stored without a valid
// matrix and size are refused.
std::vector<float> CalibrationHandler::getDistortionCoefficients(CameraBoardSocket socket) const {
    if(eepromData_.version <= 3) throw std::runtime_error(kOldCalibration);
    if(!hasCameraCalibration(socket)) throw std::runtime_error(kNoCameraID);
    validateIntrinsicsMatrix(socket);
    const auto& info = eepromData_.cameraData.at(socket);
    if(info.cameraType == CameraModel::FISHEYE) {
        // The fisheye model takes four coefficients; an imported record may hold fewer.
        const std::size_t count = std::min<std::size_t>(4, info.distortionCoeff.size());
        // Fourteen stored coefficients give the first four, and three give three. Without the
        // smaller count the end iterator could run past the vector.
        return std::vector<float>(info.distortionCoeff.begin(), info.distortionCoeff.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return info.distortionCoeff;
}

CameraModel CalibrationHandler::getDistortionModel(CameraBoardSocket socket) const {
    if(!hasCameraCalibration(socket)) throw std::runtime_error(kNoCameraID);
    return eepromData_.cameraData.at(socket).cameraType;
}

std::uint8_t CalibrationHandler::getLensPosition(CameraBoardSocket socket) const {
    if(!hasCameraCalibration(socket)) throw std::runtime_error(kNoCameraID);
    return eepromData_.cameraData.at(socket).lensPosition;
}

// Does not check the intrinsics, so an entry created by another setter, such as setFov(), reports
// 0 here.
std::uint16_t CalibrationHandler::getSourceWidth(CameraBoardSocket socket) const {
    if(!hasCameraCalibration(socket)) throw std::runtime_error(kNoCameraId);
    return eepromData_.cameraData.at(socket).width;
}

std::uint16_t CalibrationHandler::getSourceHeight(CameraBoardSocket socket) const {
    if(!hasCameraCalibration(socket)) throw std::runtime_error(kNoCameraId);
    return eepromData_.cameraData.at(socket).height;
}

// Looks at the map alone, without the version gate, so it also answers for older records. Sockets
// are compared by number, which makes the result independent of the container's order.
CameraBoardSocket CalibrationHandler::getCameraWithLowestId() const {
    const auto& cameras = eepromData_.cameraData;
    if(cameras.empty()) throw std::runtime_error("No camera data available in the calibration data.");
    const auto lowest = std::min_element(cameras.begin(), cameras.end(), [](const auto& l, const auto& r) {
        return static_cast<std::int32_t>(l.first) < static_cast<std::int32_t>(r.first);
    });
    return lowest->first;
}

// Everything is checked before the entry is touched, so a refused call neither creates a camera
// nor changes one.
void CalibrationHandler::setCameraIntrinsics(CameraBoardSocket socket, const Matrix& intrinsics, int width, int height) {
    if(!matrix::isValidIntrinsicsMatrix(intrinsics)) {
        throw std::runtime_error("Invalid Intrinsic Matrix entered: " + nlohmann::json(intrinsics).dump());
    }
    // The sizes are stored in 16 bits; without the upper limit 65536 would wrap to 0.
    if(height < 1 || height > 65535 || width < 1 || width > 65535) throw std::runtime_error(kInvalidResolution);
    auto& info = entryFor(socket);
    info.height = static_cast<std::uint16_t>(height);
    info.width = static_cast<std::uint16_t>(width);
    info.intrinsicMatrix = intrinsics;
}

void CalibrationHandler::setCameraIntrinsics(CameraBoardSocket socket, const Matrix& intrinsics, Size2f frameSize) {
    // Converting a NaN or an out-of-range float to int is undefined, so the test has to precede
    // the casts. A size such as 1280.5 is refused, not rounded.
    const auto wholeInRange = [](float v) { return std::isfinite(v) && v > 0.0f && v <= 65535.0f && std::floor(v) == v; };
    if(!wholeInRange(frameSize.width) || !wholeInRange(frameSize.height)) throw std::runtime_error(kInvalidResolution);
    setCameraIntrinsics(socket, intrinsics, static_cast<int>(frameSize.width), static_cast<int>(frameSize.height));
}

void CalibrationHandler::setCameraIntrinsics(CameraBoardSocket socket, const Matrix& intrinsics, const std::tuple<int, int>& frameSize) {
    setCameraIntrinsics(socket, intrinsics, std::get<0>(frameSize), std::get<1>(frameSize));
}

// Shorter lists, including an empty one, are stored as given, without padding.
void CalibrationHandler::setDistortionCoefficients(CameraBoardSocket socket, std::vector<float> distortionCoefficients) {
    if(distortionCoefficients.size() > MaxDistortionCoefficients) throw std::runtime_error("Too many distortion coefficients! Max is 14.");
    entryFor(socket).distortionCoeff = std::move(distortionCoefficients);
}

// Sets the nominal angle, which getFov() returns just when useSpec is true. On a socket without an
// entry this creates a camera that the intrinsics getters still refuse.
void CalibrationHandler::setFov(CameraBoardSocket socket, float hfovDeg) {
    entryFor(socket).specHfovDeg = hfovDeg;
}

void CalibrationHandler::setLensPosition(CameraBoardSocket socket, std::uint8_t lensPosition) {
    entryFor(socket).lensPosition = lensPosition;
}

// Also changes what getDistortionCoefficients() returns. The stored list is not cut, so switching
// from fisheye back to another model brings all the coefficients back.
void CalibrationHandler::setCameraType(CameraBoardSocket socket, CameraModel cameraModel) {
    entryFor(socket).cameraType = cameraModel;
}

// --- IMU parameters -----------------------------------------------------------------------------

ImuCalibrationParams CalibrationHandler::getImuParameters() const {
    // The IMU getters test neither version nor cameras, so they return whatever is stored, even
    // for a record without camera data.
    return eepromData_.imuCalibrationParams;
}

ImuNoiseParams CalibrationHandler::getImuNoiseParameters() const {
    return eepromData_.imuCalibrationParams.noise;
}

CalibrationHandler::Matrix CalibrationHandler::getAccelerometerCalibration() const {
    return eepromData_.imuCalibrationParams.accelerometer;
}

CalibrationHandler::Matrix CalibrationHandler::getGyroscopeCalibration() const {
    return eepromData_.imuCalibrationParams.gyroscope;
}

void CalibrationHandler::setAccelerometerCalibration(const Matrix& accelerometer) {
    // Checked before the assignment, so a refused matrix leaves the stored one in place.
    checkImuMatrixShape(accelerometer, "Accelerometer");
    eepromData_.imuCalibrationParams.accelerometer = accelerometer;
}

void CalibrationHandler::setGyroscopeCalibration(const Matrix& gyroscope) {
    checkImuMatrixShape(gyroscope, "Gyroscope");
    eepromData_.imuCalibrationParams.gyroscope = gyroscope;
}

// Copies the members one by one, so a member added to ImuCalibrationParams needs a line of its own
// here.
void CalibrationHandler::setImuParameters(const ImuCalibrationParams& params) {
    // Stored step by step: a refused gyroscope leaves the new noise model and accelerometer in place,
    // a refused accelerometer the new noise model, each next to the old matrices after it.
    eepromData_.imuCalibrationParams.noise = params.noise;
    // Goes through the setter, not a plain assignment, so that the shape check applies here too.
    setAccelerometerCalibration(params.accelerometer);
    setGyroscopeCalibration(params.gyroscope);
}

}  // namespace zel
