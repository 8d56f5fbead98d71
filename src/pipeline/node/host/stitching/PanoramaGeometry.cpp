// Panorama camera geometry.
#include "pipeline/node/host/stitching/PanoramaGeometry.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "pipeline/node/host/stitching/FixedPanoramaCompositor.hpp"
#include "pipeline/node/host/stitching/PanoramaTools.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace utilities {
namespace stitching {

// Moves between calibrated transformations and OpenCV's camera parameters in both directions. On
// the calibrated path, camerasFromInputCalibration validates the inputs and builds cameras,
// levelCalibratedCameras turns them upright, and calibratedPanoramaExtrinsics needs the rotation
// it returned to undo that turn. computePanoramaGeometry yields the canvas rectangle and warp
// scale, the values makePanoramaTransformation takes to describe the finished image. The functions
// share no state, so the caller carries these results from one to the next.
bool isUndistorted(const ImgTransformation& transformation) {
    for(const float c : transformation.getDistortionCoefficients()) {
        // The negated comparison makes NaN count as distorted, because NaN <= 1e-6 is false.
        if(!(std::abs(c) <= 1e-6f)) return false;
    }
    return true;
}

void validateCalibratedInputs(const std::vector<ImgTransformation>& transformations) {
    if(transformations.empty()) throw std::runtime_error("Calibrated panorama stitching needs at least one input transformation");
    // Input 0 is checked ahead of the loop because its destination is the reference the others are
    // compared with.
    if(!transformations[0].isValid()) throw std::runtime_error("Calibrated panorama input 0 carries no valid image transformation");
    const auto first = transformations[0].getExtrinsics();
    if(first.toDeviceId.empty()) throw std::runtime_error("Calibrated panorama stitching needs a destination device ID, but input 0 has none");
    if(first.toCameraSocket == CameraBoardSocket::AUTO) throw std::runtime_error("Calibrated panorama stitching needs a concrete destination camera socket, but input 0 uses AUTO");
    for(std::size_t i = 0; i < transformations.size(); ++i) {
        if(!transformations[i].isValid()) throw std::runtime_error(fmt::format("Calibrated panorama input {} carries no valid image transformation", i));
        const auto e = transformations[i].getExtrinsics();
        if(e.toDeviceId != first.toDeviceId || e.toCameraSocket != first.toCameraSocket) {
            throw std::runtime_error(fmt::format("Calibrated panorama inputs must share one destination coordinate system, but input 0 uses {}/{} and input {} uses {}/{}",
                                                 first.toDeviceId, toString(first.toCameraSocket), i, e.toDeviceId, toString(e.toCameraSocket)));
        }
    }
}

std::vector<cv::detail::CameraParams> camerasFromInputCalibration(const std::vector<ImgTransformation>& transformations) {
    validateCalibratedInputs(transformations);
    std::vector<cv::detail::CameraParams> cameras;
    for(std::size_t i = 0; i < transformations.size(); ++i) {
        const auto& t = transformations[i];
        if(!isUndistorted(t)) throw std::runtime_error(fmt::format("Calibrated panorama input {} is distorted; request an undistorted camera output", i));
        const auto rotation = t.getExtrinsics().getRotationMatrix();
        matrix::validateRotationMatrix3x3(rotation);
        const auto k = t.getIntrinsicMatrix();
        const float fx = k[0][0];
        const float fy = k[1][1];
        const float cx = k[0][2];
        const float cy = k[1][2];
        if(!(std::isfinite(fx) && std::isfinite(fy) && std::isfinite(cx) && std::isfinite(cy) && fx > 0.0f && fy > 0.0f)) {
            throw std::runtime_error(fmt::format("Calibrated panorama input {} carries invalid intrinsics", i));
        }
        cv::detail::CameraParams camera;
        camera.focal = fx;
        // OpenCV rebuilds fy as focal times aspect: fx = 800 and fy = 808 give 1.01, and K()
        // returns 808 again.
        camera.aspect = fy / fx;
        camera.ppx = cx;
        camera.ppy = cy;
        camera.R = cv::Mat(3, 3, CV_32F);
        for(int r = 0; r < 3; ++r) {
            for(int c = 0; c < 3; ++c) camera.R.at<float>(r, c) = rotation[r][c];
        }
        // Zero translation places the cameras at one centre, so parallax between the inputs is not
        // modelled.
        camera.t = cv::Mat::zeros(3, 1, CV_64F);
        cameras.push_back(camera);
    }
    return cameras;
}

// Sums the second column of each rotation, which is that camera's Y axis in the shared frame, and
// builds the shortest rotation taking the mean onto (0, 1, 0). The cameras are changed in place.
cv::Matx33d levelCalibratedCameras(std::vector<cv::detail::CameraParams>& cameras) {
    if(cameras.empty()) throw std::runtime_error("Calibrated panorama needs at least one camera to determine its mean Y axis");
    cv::Vec3d mean(0, 0, 0);
    for(const auto& c : cameras) {
        cv::Mat r;
        c.R.convertTo(r, CV_64F);
        mean += cv::Vec3d(r.at<double>(0, 1), r.at<double>(1, 1), r.at<double>(2, 1));
    }
    mean *= 1.0 / static_cast<double>(cameras.size());
    const double length = cv::norm(mean);
    // Opposite axes cancel: (0, 1, 0) and (0, -1, 0) average to zero, which leaves no direction to
    // level to.
    if(length <= 1e-6) throw std::runtime_error("Calibrated panorama camera Y axes have no well-defined mean direction");
    const cv::Vec3d u = mean / length;
    // The cross product of u and (0, 1, 0): the rotation axis, with the sine of the angle as its
    // length.
    const cv::Vec3d v(-u[2], 0.0, u[0]);
    const double c = u[1];
    const double s2 = v.dot(v);
    cv::Matx33d q = cv::Matx33d::eye();
    if(s2 > 1e-12) {
        const cv::Matx33d cross(0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0);
        // Rodrigues' formula without trigonometry. For u = (0.6, 0.8, 0), v is (0, 0, 0.6), c is
        // 0.8 and the factor is 0.2 / 0.36, which gives a rotation taking u to (0, 1, 0).
        q = cv::Matx33d::eye() + cross + cross * cross * ((1.0 - c) / s2);
    } else if(c < 0.0) {
        q = cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);
    }
    for(auto& camera : cameras) {
        cv::Mat r;
        camera.R.convertTo(r, CV_64F);
        // Multiplying from the left by one common rotation leaves the rotations between the
        // cameras unchanged.
        const cv::Mat turned = cv::Mat(q) * r;
        turned.convertTo(camera.R, CV_32F);
    }
    return q;
}

PanoramaGeometry computePanoramaGeometry(const std::vector<cv::detail::CameraParams>& cameras,
                                         const std::vector<cv::Mat>& images,
                                         const StitchingProperties& properties,
                                         double registrationScale) {
    if(cameras.size() != images.size()) throw std::runtime_error("Stitching camera and image counts differ");
    PanoramaGeometry geometry;
    // The cameras are in registration pixels and the images at full size, so pixel quantities are
    // divided by the scale: a focal length of 300 at scale 0.5 becomes 600.
    geometry.warpScale = medianFocal(cameras) / registrationScale;
    const auto warper = createWarper(properties.cameraModel)->create(static_cast<float>(geometry.warpScale));
    cv::Rect all;
    for(std::size_t i = 0; i < images.size(); ++i) {
        cv::detail::CameraParams camera = cameras[i];
        camera.focal /= registrationScale;
        camera.ppx /= registrationScale;
        camera.ppy /= registrationScale;
        cv::Mat k;
        camera.K().convertTo(k, CV_32F);
        cv::Mat r;
        camera.R.convertTo(r, CV_32F);
        const cv::Rect rect = warper->warpRoi(images[i].size(), k, r);
        // An empty rectangle is replaced rather than united, so it cannot pull the canvas towards
        // its own corner.
        if(i == 0 || all.width <= 0 || all.height <= 0) {
            all = rect;
        } else if(rect.width > 0 && rect.height > 0) {
            all = all | rect;
        }
    }
    geometry.roi = all;
    return geometry;
}

ImgTransformation makePanoramaTransformation(int x, int y, int width, int height, CameraModel model, double warpScale, const Extrinsics& extrinsics) {
    const float s = static_cast<float>(warpScale);
    // The spherical warper measures v from the pole, which puts the horizon at pi * s / 2. With s
    // = 1000 and y = 1200, the principal row becomes 1570.8 - 1200 = 370.8.
    const double shift = model == CameraModel::EQUIRECTANGULAR ? CV_PI * s / 2.0 : 0.0;
    ImgTransformation t;
    // The canvas corner is subtracted because pixel (0, 0) of the finished image is warper
    // coordinate (x, y), which may be negative.
    t.sourceIntrinsicMatrix = {{{s, 0.0f, static_cast<float>(-x)}, {0.0f, s, static_cast<float>(shift - y)}, {0.0f, 0.0f, 1.0f}}};
    t.sourceIntrinsicMatrixInv = matrix::getMatrixInverse(t.sourceIntrinsicMatrix);
    t.distortionModel = model;
    t.distortionCoefficients.clear();
    t.extrinsics = extrinsics;
    t.srcWidth = t.width = static_cast<std::size_t>(width);
    t.srcHeight = t.height = static_cast<std::size_t>(height);
    return t;
}

Extrinsics panoramaExtrinsics(const cv::detail::CameraParams& camera, const ImgTransformation& transformation) {
    cv::Mat r;
    camera.R.convertTo(r, CV_64F);
    std::array<std::array<float, 3>, 3> rt{};
    for(int i = 0; i < 3; ++i) {
        // Indices are swapped on purpose: the transpose is the inverse rotation, leading from the
        // panorama back into the reference camera.
        for(int j = 0; j < 3; ++j) rt[i][j] = static_cast<float>(r.at<double>(j, i));
    }
    const auto p = matrix::createTransformationMatrix(rt, Point3f(0.0f, 0.0f, 0.0f));
    const Extrinsics e = transformation.getExtrinsics();
    if(transformation.isValid() && e.hasValidRotationMatrix()) {
        // The panorama-to-camera rotation applies first, then the camera's own extrinsics, so the
        // panorama keeps the camera's position and destination.
        Extrinsics out(matrix::matMul(e.getTransformationMatrix(false, LengthUnit::CENTIMETER), p), e.toCameraSocket, LengthUnit::CENTIMETER);
        out.toDeviceId = e.toDeviceId;
        return out;
    }
    // Without usable extrinsics the rotation alone remains, with no concrete destination socket.
    return Extrinsics(p, CameraBoardSocket::AUTO, LengthUnit::CENTIMETER);
}

// Needs at least one transformation, and all must share one destination, as
// validateCalibratedInputs demands; otherwise the translations could not be averaged. Inputs at x
// = 0 and x = 10 cm put the panorama at x = 5 cm.
Extrinsics calibratedPanoramaExtrinsics(const std::vector<ImgTransformation>& transformations, const cv::Matx33d& levelling) {
    cv::Vec3d sum(0, 0, 0);
    for(const auto& t : transformations) {
        const auto v = t.getExtrinsics().getTranslationVector(false, LengthUnit::CENTIMETER);
        sum += cv::Vec3d(v[0], v[1], v[2]);
    }
    const cv::Vec3d mean = sum * (1.0 / static_cast<double>(transformations.size()));
    std::array<std::array<float, 3>, 3> qt{};
    for(int i = 0; i < 3; ++i) {
        // Transposed to undo the levelling, so directions in the levelled panorama lead back to
        // the shared frame.
        for(int j = 0; j < 3; ++j) qt[i][j] = static_cast<float>(levelling(j, i));
    }
    const auto m = matrix::createTransformationMatrix(qt, Point3f(static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2])));
    const auto first = transformations[0].getExtrinsics();
    Extrinsics out(m, first.toCameraSocket, LengthUnit::CENTIMETER);
    out.toDeviceId = first.toDeviceId;
    return out;
}

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
