// One depth stream's coordinate transformation, composed from the frame's extrinsics, the
// calibrations and the configuration's target.
#include "pipeline/node/host/pointcloud/PointCloudTransform.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace zel {
namespace engine {
namespace {

void logMatrix(spdlog::logger& logger, const char* name, const Matrix4& m) {
    logger.debug("{}:", name);
    for(const auto& row : m) logger.debug("  [{:8.4f}, {:8.4f}, {:8.4f}, {:8.4f}]", row[0], row[1], row[2], row[3]);
}

}  // namespace

// Value-initialisation zeroes all sixteen elements, so only the diagonal has to be written.
Matrix4 identityMatrix() {
    Matrix4 m{};
    for(int i = 0; i < 4; ++i) m[i][i] = 1.0f;
    return m;
}

// Row-by-column product a * b. Points are treated as columns with the translation in the fourth
// column, so the product applies b first and a second; swapping the arguments changes the result.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 r{};
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] + a[i][3] * b[3][j];
    return r;
}

// The calibration services hand out rows; anything but 4 rows of 4 is a broken record.
Matrix4 fromRows(const std::vector<std::vector<float>>& rows) {
    if(rows.size() != 4) throw std::runtime_error("PointCloud: calibration transform must be 4x4");
    Matrix4 m{};
    for(std::size_t r = 0; r < 4; ++r) {
        // Checked row by row before any element is read, so a short or ragged row throws instead
        // of being indexed past its end.
        if(rows[r].size() != 4) throw std::runtime_error("PointCloud: calibration transform must be 4x4");
        for(std::size_t c = 0; c < 4; ++c) m[r][c] = rows[r][c];
    }
    return m;
}

std::vector<std::vector<float>> toRows(const Matrix4& m) {
    std::vector<std::vector<float>> rows(4, std::vector<float>(4));
    for(std::size_t r = 0; r < 4; ++r)
        for(std::size_t c = 0; c < 4; ++c) rows[r][c] = m[r][c];
    return rows;
}

// Inverts without a general solver: the rotation's inverse is its transpose, and the translation
// becomes minus that transpose times the old one. This holds only for a pure rotation plus
// translation; a scaled or sheared 3x3 part gives a wrong result. The bottom row of the input is
// ignored. With no rotation, a translation of (10, 0, 0) becomes (-10, 0, 0).
Matrix4 invertRigid(const Matrix4& m) {
    Matrix4 r = identityMatrix();
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) r[i][j] = m[j][i];
    // Reads the transposed rotation just stored in r, so it has to follow the loop above.
    for(int i = 0; i < 3; ++i) r[i][3] = -(r[i][0] * m[0][3] + r[i][1] * m[1][3] + r[i][2] * m[2][3]);
    return r;
}

// The tolerance is absolute and covers the translation too: an offset of 0.001 in any unit already
// makes the matrix count as a real transform.
bool isIdentity(const Matrix4& m) {
    for(int i = 0; i < 4; ++i)
        for(int j = 0; j < 4; ++j)
            if(std::fabs(m[i][j] - (i == j ? 1.0f : 0.0f)) > 1e-6f) return false;
    return true;
}

// Builds the chain right to left: frame to reference camera, then across to the target device if
// it differs, then to the target socket or housing. The resulting matrix is meant for the points,
// while the two extrinsics records describe where they end up.
StreamTransform streamTransform(const ImgFrame& depth, const PointCloudConfig& config, LengthUnit unit, const std::string& refDeviceId, const TransformSources& sources,
                                spdlog::logger& logger) {
    const auto type = config.getCoordinateSystemType();
    const CameraBoardSocket targetSocket = config.getTargetCameraSocket();
    const HousingCoordinateSystem targetHousing = config.getTargetHousingCS();
    const bool useSpecTranslation = config.getUseSpecTranslation();

    const Extrinsics frameExtrinsics = depth.transformation.getExtrinsics();
    // Without a concrete socket there is no starting camera for the calibration lookups below, so
    // this is refused for every coordinate system type.
    if(frameExtrinsics.toCameraSocket == CameraBoardSocket::AUTO) {
        throw std::runtime_error(
            "PointCloud: depth frame extrinsics toCameraSocket is AUTO. Ensure the depth frame has valid extrinsics with a specific camera socket set.");
    }
    const CameraBoardSocket refSocket = frameExtrinsics.toCameraSocket;
    // Every matrix requested here uses the same unit, because their translations are added
    // together in the products.
    const Matrix4 frameToRef = frameExtrinsics.getTransformationMatrix(useSpecTranslation, unit);
    logMatrix(logger, "T_frame_to_ref", frameToRef);

    const std::string targetDeviceId = config.getTargetDeviceId().empty() ? refDeviceId : config.getTargetDeviceId();

    // These starting values serve the single-device case: the lookup begins at the reference
    // camera and the identity leaves the product unchanged.
    CameraBoardSocket sourceSocket = refSocket;
    Matrix4 refToTargetOrigin = identityMatrix();
    if(type != PointCloudConfig::CoordinateSystemType::NONE && targetDeviceId != refDeviceId) {
        refToTargetOrigin = sources.toDeviceOrigin(refDeviceId, refSocket, targetDeviceId, sourceSocket, unit);
        logMatrix(logger, "T_ref_to_target_device_origin", refToTargetOrigin);
    }

    StreamTransform result;
    // Starts as a copy of the frame's extrinsics; the socket and housing branches then overwrite
    // just the device and socket labels.
    result.outputExtrinsics = frameExtrinsics;
    if(type == PointCloudConfig::CoordinateSystemType::CAMERA_SOCKET) {
        logger.info("Using CAMERA_SOCKET transformation to {} of device '{}', via ref camera {} of device '{}'",
                    toString(targetSocket),
                    targetDeviceId,
                    toString(refSocket),
                    refDeviceId);
        const Matrix4 e = fromRows(sources.calibrationFor(targetDeviceId).getCameraExtrinsics(sourceSocket, targetSocket, useSpecTranslation, unit));
        // Kept apart from the frame's own step: r starts at the reference camera and goes into
        // targetExtrinsics, whereas the points also need frameToRef applied first.
        const Matrix4 r = multiply(e, refToTargetOrigin);
        result.applied = multiply(r, frameToRef);
        result.targetExtrinsics = Extrinsics(r, targetSocket, unit);
        result.outputExtrinsics.toDeviceId = targetDeviceId;
        result.outputExtrinsics.toCameraSocket = targetSocket;
    } else if(type == PointCloudConfig::CoordinateSystemType::HOUSING) {
        // The calibration reads a value of no housing point as the housing origin (its table simply
        // has no entry for it), which would place the cloud where nobody asked for it.
        const auto housingValue = static_cast<std::int32_t>(targetHousing);
        // Relies on AUTO and IMU bounding the enumeration; an enumerator added after IMU would be
        // rejected until this check is extended.
        if(housingValue < static_cast<std::int32_t>(HousingCoordinateSystem::AUTO) || housingValue > static_cast<std::int32_t>(HousingCoordinateSystem::IMU)) {
            throw std::runtime_error("PointCloud: there is no housing coordinate system " + std::to_string(housingValue) + " to express the cloud in");
        }
        logger.info("Using HOUSING transformation to housing {} of device '{}', via ref camera {} of device '{}'",
                    toString(targetHousing),
                    targetDeviceId,
                    toString(refSocket),
                    refDeviceId);
        // Housing points are defined by the design, so their translation is always the specified one.
        const Matrix4 e = fromRows(sources.calibrationFor(targetDeviceId).getHousingCalibration(sourceSocket, targetHousing, true, unit));
        const Matrix4 r = multiply(e, refToTargetOrigin);
        result.applied = multiply(r, frameToRef);
        // A housing point is no camera, so the socket is recorded as AUTO here and in the output
        // extrinsics.
        result.targetExtrinsics = Extrinsics(r, CameraBoardSocket::AUTO, unit);
        result.outputExtrinsics.toDeviceId = targetDeviceId;
        result.outputExtrinsics.toCameraSocket = CameraBoardSocket::AUTO;
    } else {
        // The custom matrix is read in this branch alone, so the socket and housing types ignore
        // it. Its translation is used as configured, with no unit conversion here.
        const Matrix4 custom = config.getTransformationMatrix();
        if(isIdentity(custom)) {
            if(isIdentity(frameToRef)) {
                logger.debug("No coordinate system transformation applied (identity)");
            } else {
                logger.info("Applying frame extrinsics (T_frame_to_ref)");
                result.applied = frameToRef;
            }
        } else {
            logger.info("Applying custom transform composed with frame extrinsics");
            // The custom matrix acts after the frame extrinsics, so it works on coordinates
            // already in the reference camera's system.
            result.applied = multiply(custom, frameToRef);
            result.targetExtrinsics = Extrinsics(custom, refSocket, unit);
        }
    }
    // Runs after the branches because each builds a fresh Extrinsics without a device id. With no
    // configured target, the id comes from the frame's extrinsics, not from refDeviceId.
    if(result.targetExtrinsics) result.targetExtrinsics->toDeviceId = config.getTargetDeviceId().empty() ? frameExtrinsics.toDeviceId : config.getTargetDeviceId();
    return result;
}

}  // namespace engine
}  // namespace zel
