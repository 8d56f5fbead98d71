// The planar projection: origin checks, the automatic view, the per-pixel projection of the view
// onto each input, and compositing with block gains, seams and a multi-band blend.
#include "pipeline/node/host/stitching/PlanarStitcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "pipeline/node/host/stitching/PanoramaTools.hpp"
#include "utility/ParallelFor.hpp"
#include "zelvio/pipeline/datatype/CameraModels.hpp"

namespace zel {
namespace utilities {
namespace {

// Projects several calibrated images onto one plane and blends them into a single view of it.
// setConfig checks and stores the settings, and prepare then resolves the view and stores a remap
// table and mask for each input that sees enough of the plane. compose warps a group of images
// through those tables, and its first run after a preparation also fixes the gains and seams that
// later groups reuse. The geometry is computed in centimetres in the frame of the inputs' common
// origin socket. Changing the configuration or preparing again discards all of this.
constexpr double Tiny = 1e-9;
// View sizes are cast to int for OpenCV, so larger values are refused in setConfig.
constexpr std::uint32_t LargestInt = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

const char* const NotPrepared = "The planar projection was not prepared yet";

// About 0.1 megapixel for the whole view: the scale of footprint checks and seam finding.
double reducedScale(const StitchingProperties::VirtualCamera& view) {
    // A 1920x1080 view gives sqrt(100000 / 2073600), about 0.22. The cap at 1 keeps small views
    // from being enlarged.
    return std::min(1.0, std::sqrt(100000.0 / (static_cast<double>(view.width) * static_cast<double>(view.height))));
}

long nint(double value) {
    return std::lround(value);
}

// The socket every transformation of a group is expressed relative to.
CameraBoardSocket commonOrigin(const std::vector<ImgTransformation>& group) {
    // Validity is checked for the whole group before extrinsics are read from it.
    if(group.empty()) throw std::runtime_error("Stitching in PLANAR_PROJECTION mode needs at least one input");
    for(std::size_t i = 0; i < group.size(); ++i) {
        if(!group[i].isValid()) throw std::runtime_error(fmt::format("Input {} carries no valid transformation", i));
    }
    const CameraBoardSocket origin = group[0].getExtrinsics().toCameraSocket;
    if(origin == CameraBoardSocket::AUTO) {
        throw std::runtime_error("Stitching in PLANAR_PROJECTION mode needs calibrated inputs with a known origin camera socket, but input 0 has no origin");
    }
    for(std::size_t i = 1; i < group.size(); ++i) {
        const CameraBoardSocket other = group[i].getExtrinsics().toCameraSocket;
        if(other != origin) {
            throw std::runtime_error(fmt::format(
                "Stitching in PLANAR_PROJECTION mode needs all inputs expressed relative to the same origin camera socket, but input 0 uses {} and input {} uses {}",
                toString(origin), i, toString(other)));
        }
    }
    return origin;
}

// The matrix leads from the camera to the common origin, so its last column is the camera centre
// in that frame and its rotation turns camera rays into origin directions.
PlanarStitcher::SourcePose poseOf(const ImgTransformation& t) {
    const auto m = t.getExtrinsics().getTransformationMatrix(false, LengthUnit::CENTIMETER);
    PlanarStitcher::SourcePose pose;
    for(int r = 0; r < 3; ++r) {
        for(int c = 0; c < 3; ++c) pose.rotation(r, c) = m[r][c];
        pose.center[r] = m[r][3];
    }
    return pose;
}

// Inverse by cofactors; a singular matrix gives the zero matrix, so no view pixel maps anywhere.
cv::Matx33d inverseByCofactors(const std::array<std::array<float, 3>, 3>& k) {
    const auto a = [&](int r, int c) { return static_cast<double>(k[r][c]); };
    const double c00 = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    const double c01 = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
    const double c02 = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
    const double det = a(0, 0) * c00 + a(0, 1) * c01 + a(0, 2) * c02;
    // An exact zero test, made before the division. For a focal length of 100 and a centre of 50
    // the determinant is 10000, and the inverse holds 0.01 on the diagonal and -0.5 in the last
    // column.
    if(det == 0.0) return cv::Matx33d::zeros();
    const cv::Matx33d adjugate(c00,
                               a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2),
                               a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1),
                               c01,
                               a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0),
                               a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2),
                               c02,
                               a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1),
                               a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0));
    return adjugate * (1.0 / det);
}

cv::Vec3d normalized(const cv::Vec3d& v) {
    const double n = cv::norm(v);
    // A vector too short to have a direction is returned unscaled; prepare recognises such a
    // normal by its length staying below 0.5.
    return n > Tiny ? v / n : v;
}

}  // namespace

// Multiplying by the result turns a length into centimetres: an inch gives about 2.54. Units
// without a case of their own count as metres.
float centimetresPerUnit(LengthUnit unit) {
    switch(unit) {
        case LengthUnit::CENTIMETER:
            return 100.0f / 100.0f;
        case LengthUnit::MILLIMETER:
            return 100.0f / 1000.0f;
        case LengthUnit::INCH:
            return 100.0f / 39.3701f;
        case LengthUnit::FOOT:
            return 100.0f / 3.28084f;
        default:
            return 100.0f;
    }
}

// The zero size is a placeholder: setConfig refuses a view below 16x16 pixels, so the caller has
// to fill in the size first.
PlanarStitcher::VirtualCamera PlanarStitcher::defaultView() {
    VirtualCamera view;
    view.unit = LengthUnit::CENTIMETER;
    view.intrinsics = {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    view.width = 0;
    view.height = 0;
    return view;
}

// Every check runs before the assignment, so a rejected configuration leaves the previous one and
// its preparation in force.
void PlanarStitcher::setConfig(const Config& config) {
    if(!config.plane) throw std::runtime_error("Stitching in PLANAR_PROJECTION mode needs a plane, set it with setPlane()");
    const auto& n = config.plane->normal;
    // Written as a negated comparison so that a normal containing NaN is refused too; the range
    // and angle checks below work the same way.
    if(!(cv::norm(cv::Vec3d(n.x, n.y, n.z)) > Tiny)) throw std::runtime_error("The plane normal must not be a zero vector");
    if(config.maxViewWidth == 0 || config.maxViewHeight == 0) {
        throw std::runtime_error(fmt::format("The maximum view size must not be empty, got {}x{} pixels", config.maxViewWidth, config.maxViewHeight));
    }
    if(config.maxViewWidth > LargestInt || config.maxViewHeight > LargestInt) {
        throw std::runtime_error(fmt::format("The maximum view size must fit in a signed integer, got {}x{} pixels", config.maxViewWidth, config.maxViewHeight));
    }
    if(!(config.maxRange > 0.0f)) throw std::runtime_error(fmt::format("The maximum range must be positive, got {}", config.maxRange));
    if(!(config.minIncidenceAngle >= 0.0f && config.minIncidenceAngle < 90.0f)) {
        throw std::runtime_error(fmt::format("The minimum incidence angle must be within [0, 90) degrees, got {}", config.minIncidenceAngle));
    }
    if(config.view) {
        const auto& v = *config.view;
        if(v.width < 16 || v.height < 16) throw std::runtime_error(fmt::format("The view is {}x{} pixels, which is too small", v.width, v.height));
        if(v.width > LargestInt || v.height > LargestInt) throw std::runtime_error(fmt::format("The view must fit in a signed integer, got {}x{} pixels", v.width, v.height));
        if(!(v.intrinsics[0][0] > 0.0f && v.intrinsics[1][1] > 0.0f)) throw std::runtime_error("The view needs a positive focal length");
    }
    config_ = config;
    // The stored maps, masks and gains were derived from the old settings.
    reset();
}

// The resolved view and the origin keep their old values, but their getters go through
// requirePrepared and so throw until the next successful preparation.
void PlanarStitcher::reset() {
    prepared_ = false;
    compositingPrepared_ = false;
    inputCount_ = 0;
    preparedTransformations_.clear();
    sources_.clear();
    compensator_.release();
}

void PlanarStitcher::requirePrepared() const {
    if(!prepared_) throw std::runtime_error(NotPrepared);
}

const PlanarStitcher::VirtualCamera& PlanarStitcher::getResolvedView() const {
    requirePrepared();
    return resolvedView_;
}

CameraBoardSocket PlanarStitcher::getOrigin() const {
    requirePrepared();
    return origin_;
}

// Frames the part of the plane that the inputs' borders reach. Border pixels are traced onto the
// plane, the bounding rectangle of the hits is taken along the view's axes, and a camera is placed
// above its centre. Needs planePoint_ and a planeNormal_ that already points to the cameras' side.
PlanarStitcher::VirtualCamera PlanarStitcher::automaticView(const std::vector<ImgTransformation>& transformations, const std::vector<SourcePose>& poses) const {
    const cv::Vec3d& n = planeNormal_;
    // The view's axes: the origin's z axis laid onto the plane points to the top of the view.
    cv::Vec3d u = cv::Vec3d(0, 0, 1) - n[2] * n;
    // A normal along Z leaves nothing of the Z axis on the plane, so the X axis takes its place.
    if(cv::norm(u) < 0.001) u = cv::Vec3d(1, 0, 0) - n[0] * n;
    u = normalized(u);
    // With -n as the viewing direction, a and b form a right-handed camera frame. For n = (0, -1,
    // 0), u is (0, 0, 1), a is (1, 0, 0) to the right and b is (0, 0, -1) downwards.
    const cv::Vec3d a = u.cross(n);
    const cv::Vec3d b = -u;

    std::size_t largestSide = 0;
    for(const auto& t : transformations) {
        const auto size = t.getSize();
        largestSide = std::max({largestSide, size.first, size.second});
    }
    const double sinIncidence = std::sin(config_.minIncidenceAngle * CV_PI / 180.0);
    // The limits start inverted, so the first accepted sample sets all four.
    double minA = std::numeric_limits<double>::max();
    double maxA = std::numeric_limits<double>::lowest();
    double minB = minA;
    double maxB = maxA;
    for(std::size_t i = 0; i < transformations.size(); ++i) {
        const auto& t = transformations[i];
        const auto [w, h] = t.getSize();
        const double wl = static_cast<double>(w) - 1.0;
        const double hl = static_cast<double>(h) - 1.0;
        bool accepted = false;
        // Follows one border pixel to the plane: back through the input's own transformation to
        // the source pixel, out as a ray, then into the origin frame. Rays parallel to the plane
        // or meeting it behind the camera are dropped.
        const auto sample = [&](double x, double y) {
            const Point2f source = t.invTransformPoint(Point2f(static_cast<float>(x), static_cast<float>(y)));
            const Vec3f ray = pixelToRay(source, t);
            const cv::Vec3d d = normalized(poses[i].rotation * cv::Vec3d(ray[0], ray[1], ray[2]));
            const double den = n.dot(d);
            if(std::abs(den) < Tiny) return;
            double along = (planePoint_ - poses[i].center).dot(n) / den;
            if(!(along > 0.0)) return;
            // A ray near the horizon would stretch the view without limit, so it is cut at
            // maxRange and its end is dropped perpendicularly onto the plane below.
            along = std::min(along, static_cast<double>(config_.maxRange));
            const cv::Vec3d x3 = poses[i].center + along * d;
            const cv::Vec3d v = x3 - poses[i].center;
            // Compares the ray's height above the plane with its length: at a minimum angle of 30
            // degrees, a ray 10 cm long must cover at least 5 cm along the normal.
            if(cv::norm(v) * sinIncidence > std::abs(v.dot(n))) return;
            const cv::Vec3d onPlane = x3 - ((x3 - planePoint_).dot(n)) * n;
            const double pa = a.dot(onPlane - planePoint_);
            const double pb = b.dot(onPlane - planePoint_);
            minA = std::min(minA, pa);
            maxA = std::max(maxA, pa);
            minB = std::min(minB, pb);
            maxB = std::max(maxB, pb);
            accepted = true;
        };
        // The four calls walk round the border, one side each. Since f stays below 1, every side
        // leaves its end corner to the next one, giving 256 distinct positions.
        for(int k = 0; k < 64; ++k) {
            const double f = k / 64.0;
            sample(f * wl, 0.0);
            sample(wl, f * hl);
            sample(wl - f * wl, hl);
            sample(0.0, hl - f * hl);
        }
        if(!accepted) {
            throw std::runtime_error(fmt::format("Input {} has no forward-facing border rays that intersect the plane; check that the camera faces the plane", i));
        }
    }
    const cv::Vec3d centre = planePoint_ + ((minA + maxA) / 2.0) * a + ((minB + maxB) / 2.0) * b;
    // At least 1 cm, because the extents are divisors below and a single hit has no extent.
    const double extentA = std::max(1.0, maxA - minA);
    const double extentB = std::max(1.0, maxB - minB);
    const double side = static_cast<double>(largestSide);
    // The longer side of the view gets the largest input side. With a side of 1920, a region of
    // 400x200 cm becomes 1920x960; one of 400x800 cm first gives a height of 3840 and is turned
    // into 960x1920.
    double w0 = side;
    double h0 = extentB * side / extentA;
    if(h0 > side) {
        h0 = side;
        w0 = extentA * side / extentB;
    }
    // One factor for both sides keeps the aspect ratio: 1920x960 with a maximum width of 960 is
    // halved to 960x480.
    const double k = std::min(config_.maxViewHeight / h0, config_.maxViewWidth / w0);
    if(k < 1.0) {
        w0 *= k;
        h0 *= k;
    }
    VirtualCamera view;
    view.width = static_cast<std::uint32_t>(std::max(16L, nint(w0)));
    view.height = static_cast<std::uint32_t>(std::max(16L, nint(h0)));
    const double distance = std::max(extentA, extentB);
    // Makes the region fill the width exactly. At 400 cm wide, 400 cm away and 1920 pixels, the
    // focal length is 1920, so the half width of 200 cm lands 960 pixels from the centre.
    const float focal = static_cast<float>(view.width * distance / extentA);
    view.intrinsics = {{{focal, 0.0f, (static_cast<float>(view.width) - 1.0f) * 0.5f}, {0.0f, focal, (static_cast<float>(view.height) - 1.0f) * 0.5f}, {0.0f, 0.0f, 1.0f}}};
    const cv::Vec3d position = centre + distance * n;
    for(int r = 0; r < 3; ++r) {
        // The columns are the view's right, down and forward axes and its position; forward is -n,
        // towards the plane.
        view.pose[r] = {static_cast<float>(a[r]), static_cast<float>(b[r]), static_cast<float>(-n[r]), static_cast<float>(position[r])};
    }
    view.pose[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    view.unit = LengthUnit::CENTIMETER;
    return view;
}

// Resets first and sets prepared_ last, so an exception on the way leaves the stitcher unprepared.
// The plane has to be converted and its normal oriented before automaticView and the projection
// loop use them.
void PlanarStitcher::prepare(const std::vector<ImgTransformation>& transformations) {
    reset();
    if(!config_.plane) throw std::runtime_error("Stitching in PLANAR_PROJECTION mode needs a plane, set it with setPlane()");
    inputCount_ = transformations.size();
    origin_ = commonOrigin(transformations);
    std::vector<SourcePose> poses;
    poses.reserve(transformations.size());
    for(const auto& t : transformations) poses.push_back(poseOf(t));

    const auto& plane = *config_.plane;
    const double toCm = centimetresPerUnit(plane.unit);
    planePoint_ = cv::Vec3d(plane.point.x, plane.point.y, plane.point.z) * toCm;
    // A direction has no unit, so only the point is converted to centimetres.
    planeNormal_ = normalized(cv::Vec3d(plane.normal.x, plane.normal.y, plane.normal.z));
    if(!(cv::norm(planeNormal_) > 0.5)) {
        reset();
        throw std::runtime_error("The plane normal must not be a zero vector");
    }
    // The normal points to the cameras' side.
    std::vector<double> sides;
    for(std::size_t i = 0; i < poses.size(); ++i) {
        // The signed distance of the camera centre from the plane. Multiplying it by that of input
        // 0 compares the signs: 3 and -2 give -6, which means opposite sides.
        const double s = (poses[i].center - planePoint_).dot(planeNormal_);
        if(std::abs(s) <= Tiny) throw std::runtime_error(fmt::format("Input {} camera center lies on the plane, so the plane cannot be projected onto", i));
        if(i > 0 && !(s * sides[0] > 0.0)) throw std::runtime_error(fmt::format("The input camera centers lie on opposite sides of the plane (inputs 0 and {})", i));
        sides.push_back(s);
    }
    // automaticView places its camera along the normal, so the normal must lead to the side where
    // the inputs are.
    if(sides[0] < 0.0) planeNormal_ = -planeNormal_;

    // The automatic view is always computed: its errors say an input cannot see the plane at all.
    const VirtualCamera automatic = automaticView(transformations, poses);
    resolvedView_ = config_.view ? *config_.view : automatic;
    const auto& view = resolvedView_;
    if(view.width < 16 || view.height < 16) throw std::runtime_error(fmt::format("The view is {}x{} pixels, which is too small", view.width, view.height));

    const double viewToCm = centimetresPerUnit(view.unit);
    // The view's position may be in another unit than the inputs; its rotation needs no
    // conversion.
    const cv::Vec3d o(view.pose[0][3] * viewToCm, view.pose[1][3] * viewToCm, view.pose[2][3] * viewToCm);
    cv::Matx33d rv;
    for(int r = 0; r < 3; ++r) {
        for(int c = 0; c < 3; ++c) rv(r, c) = view.pose[r][c];
    }
    const cv::Matx33d kinv = inverseByCofactors(view.intrinsics);
    const double maxRange2 = static_cast<double>(config_.maxRange) * config_.maxRange;
    const double sinIncidence = std::sin(config_.minIncidenceAngle * CV_PI / 180.0);
    const double footprintScale = reducedScale(view);
    const int width = static_cast<int>(view.width);
    const int height = static_cast<int>(view.height);
    // The same for every pixel, so it is computed once; dividing it by a ray's slope against the
    // normal gives the intersection.
    const double planeOffset = (planePoint_ - o).dot(planeNormal_);

    for(std::size_t i = 0; i < transformations.size(); ++i) {
        // Pixels that no check below accepts keep -1, which lies outside the input, and a mask of
        // 0.
        cv::Mat map(height, width, CV_32FC2, cv::Scalar(-1.0f, -1.0f));
        cv::Mat mask(height, width, CV_8U, cv::Scalar(0));
        ImgTransformation input = transformations[i];
        // Computes the crop rectangle here, so that the workers below only read it.
        input.getDstMaskPt(0, 0);
        // Plain copies rather than a structured binding, which a lambda may capture only from C++20.
        const auto inputSize = input.getSize();
        const auto inputWidth = inputSize.first;
        const auto inputHeight = inputSize.second;
        const SourcePose& pose = poses[i];
        // For a rotation the transpose is the inverse, leading from the origin frame into the
        // camera.
        const cv::Matx33d toCamera = pose.rotation.t();
        // Workers get separate row ranges and write to their own rows alone, so the map and mask
        // need no lock.
        zel::utility::parallelFor(cv::Range(0, height), [&](const cv::Range& rows) {
            for(int r = rows.start; r < rows.end; ++r) {
                auto* mapRow = map.ptr<cv::Vec2f>(r);
                auto* maskRow = mask.ptr<std::uint8_t>(r);
                for(int j = 0; j < width; ++j) {
                    // The ray is not normalised: t scales inversely with its length, so the
                    // intersection stays the same.
                    const cv::Vec3d d = rv * (kinv * cv::Vec3d(j, r, 1.0));
                    const double den = planeNormal_.dot(d);
                    if(std::abs(den) < Tiny) continue;
                    const double t = planeOffset / den;
                    if(t <= 0.0) continue;
                    const cv::Vec3d v = o + t * d - pose.center;
                    const double v2 = v.dot(v);
                    // Points beyond the range are dropped here, whereas automaticView shortens the
                    // ray, so the edges of an automatic view can stay empty.
                    if(v2 > maxRange2) continue;
                    if(std::sqrt(v2) * sinIncidence > std::abs(planeNormal_.dot(v))) continue;
                    const cv::Vec3d q = toCamera * v;
                    // A point behind the camera could still project to valid pixel coordinates, so
                    // it is refused first.
                    if(q[2] <= 1e-6) continue;
                    const Point2f pixel = input.project3DPoint(Point3f(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])));
                    const float u = pixel.x;
                    const float w = pixel.y;
                    // Written so that NaN coordinates fail.
                    if(!(u >= 0.0f && u <= static_cast<float>(inputWidth) - 1.0f && w >= 0.0f && w <= static_cast<float>(inputHeight) - 1.0f)) continue;
                    // Has to follow the range check: converting a negative or NaN coordinate to an
                    // unsigned index would be undefined. The mask is read at the truncated
                    // position.
                    if(!input.getDstMaskPt(static_cast<std::size_t>(u), static_cast<std::size_t>(w))) continue;
                    mapRow[j] = cv::Vec2f(u, w);
                    maskRow[j] = 255;
                }
            }
        });
        // Cropping to the footprint means that remapping and blending handle the part of the view
        // this input covers, not the whole.
        const cv::Rect roi = cv::boundingRect(mask);
        // Skips inputs whose footprint vanishes at seam scale: at 0.22, a width of 2 pixels rounds
        // to 0 while 3 pixels round to 1. sources_ can therefore be shorter than the input list,
        // and inputIndex keeps the link.
        if(roi.width <= 0 || roi.height <= 0 || nint(roi.width * footprintScale) <= 0 || nint(roi.height * footprintScale) <= 0) continue;
        Source source;
        source.inputIndex = i;
        // Fixed-point maps make remap faster; the final false keeps the fractional positions that
        // linear interpolation needs.
        cv::convertMaps(map(roi), cv::noArray(), source.map1, source.map2, CV_16SC2, false);
        source.mask = mask(roi).clone();
        source.seamMask = source.mask;
        source.roi = roi;
        source.inputSize = cv::Size(static_cast<int>(inputWidth), static_cast<int>(inputHeight));
        sources_.push_back(std::move(source));
    }
    if(sources_.empty()) {
        const auto count = transformations.size();
        reset();
        throw std::runtime_error(fmt::format(
            "None of the {} inputs sees the plane, check the plane definition, the extrinsics of the inputs and the range and incidence limits", count));
    }
    // Kept so that validateTransformations can compare later groups with the ones the maps were
    // built from.
    preparedTransformations_ = transformations;
    prepared_ = true;
}

// Checks that a group still fits the stored maps. The count is compared first because the loop
// indexes the prepared list by the group's positions.
void PlanarStitcher::validateTransformations(const std::vector<ImgTransformation>& transformations) const {
    requirePrepared();
    if(transformations.size() != inputCount_) {
        throw std::runtime_error(fmt::format("The planar projection was prepared for {} inputs, but the current group has {}", inputCount_, transformations.size()));
    }
    const CameraBoardSocket origin = commonOrigin(transformations);
    if(origin != origin_) {
        throw std::runtime_error(fmt::format("The planar projection was prepared relative to origin {}, but the current group uses {}", toString(origin_), toString(origin)));
    }
    for(std::size_t i = 0; i < transformations.size(); ++i) {
        if(!transformations[i].isEqualTransformation(preparedTransformations_[i])) {
            throw std::runtime_error(fmt::format("Input {} transformation changed after the planar projection was prepared", i));
        }
    }
}

// Expects the images in the order of the transformations given to prepare, and does not check the
// transformations itself; that is the job of validateTransformations.
cv::Mat PlanarStitcher::compose(const std::vector<cv::Mat>& images) {
    requirePrepared();
    if(images.size() != inputCount_) throw std::runtime_error(fmt::format("Expected {} images, got {}", inputCount_, images.size()));
    std::vector<cv::Mat> warped;
    warped.reserve(sources_.size());
    for(const auto& source : sources_) {
        const cv::Mat& image = images[source.inputIndex];
        // The maps hold absolute pixel positions, so they fit images of the prepared size alone.
        if(image.size() != source.inputSize) {
            throw std::runtime_error(fmt::format("Input {} changed its size from {}x{} to {}x{}", source.inputIndex, source.inputSize.width, source.inputSize.height, image.cols,
                                                 image.rows));
        }
        cv::Mat out;
        cv::remap(image, out, source.map1, source.map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        warped.push_back(std::move(out));
    }
    // Must run before the loop below, since it creates the compensator and the seam masks used
    // there.
    if(!compositingPrepared_) prepareCompositing(warped);

    const int width = static_cast<int>(resolvedView_.width);
    const int height = static_cast<int>(resolvedView_.height);
    // Five percent of the view's mean side: 1920x1080 gives about 72 pixels, hence ceil(6.17) - 1
    // = 6 bands. A 16x16 view gives 0.8 and is not blended.
    const float blendWidth = std::sqrt(static_cast<float>(width) * static_cast<float>(height)) * 5.0f / 100.0f;
    cv::Ptr<cv::detail::Blender> blender;
    if(blendWidth < 1.0f) {
        blender = cv::detail::Blender::createDefault(cv::detail::Blender::NO, false);
    } else {
        auto multiBand = cv::makePtr<cv::detail::MultiBandBlender>(false, 5, CV_32F);
        multiBand->setNumBands(std::max(1, static_cast<int>(std::ceil(std::log(blendWidth) / std::log(2.0))) - 1));
        blender = multiBand;
    }
    // The canvas is the whole view, so the top left corners of the footprints serve directly as
    // positions.
    blender->prepare(cv::Rect(0, 0, width, height));
    for(std::size_t k = 0; k < sources_.size(); ++k) {
        const auto& source = sources_[k];
        // Indexed by position in sources_, the order in which the compensator was fed, not by
        // input index. The gains change the warped image in place.
        compensator_->apply(static_cast<int>(k), source.roi.tl(), warped[k], source.mask);
        cv::Mat signed16;
        // The blenders work on signed 16-bit images, since the differences between pyramid levels
        // can be negative.
        warped[k].convertTo(signed16, CV_16S);
        blender->feed(signed16, source.seamMask, source.roi.tl());
    }
    cv::Mat blended;
    cv::Mat blendedMask;
    blender->blend(blended, blendedMask);
    cv::Mat result;
    // The conversion saturates, so overshoot from the blend is clipped: 260 becomes 255 and -3
    // becomes 0.
    blended.convertTo(result, CV_8U);
    // Guarantees the view's size to the caller: a larger result is cropped, a smaller one is
    // filled up with black.
    if(result.size() != cv::Size(width, height)) {
        cv::Mat sized(height, width, CV_8UC3, cv::Scalar());
        const cv::Rect common(0, 0, std::min(width, result.cols), std::min(height, result.rows));
        result(common).copyTo(sized(common));
        result = sized;
    }
    return result;
}

// Derives block gains and seams from the first group after a preparation; later groups reuse them,
// so lighting changes after that are not compensated anew. compositingPrepared_ is set at the end,
// so a failed attempt is repeated by the next compose.
void PlanarStitcher::prepareCompositing(const std::vector<cv::Mat>& warped) {
    std::vector<cv::Point> corners;
    std::vector<cv::UMat> images;
    std::vector<cv::UMat> masks;
    for(std::size_t k = 0; k < sources_.size(); ++k) {
        corners.push_back(sources_[k].roi.tl());
        images.push_back(warped[k].getUMat(cv::ACCESS_READ).clone());
        masks.push_back(sources_[k].mask.getUMat(cv::ACCESS_READ).clone());
    }
    compensator_ = cv::detail::ExposureCompensator::createDefault(cv::detail::ExposureCompensator::GAIN_BLOCKS);
    compensator_->feed(corners, images, masks);

    // Seams at about 0.1 megapixel for the whole view.
    const double s = reducedScale(resolvedView_);
    std::vector<cv::UMat> scaledImages;
    std::vector<cv::UMat> scaledMasks;
    std::vector<cv::Point> scaledCorners;
    for(std::size_t k = 0; k < sources_.size(); ++k) {
        const cv::Size size(std::max(1L, nint(warped[k].cols * s)), std::max(1L, nint(warped[k].rows * s)));
        cv::Mat small;
        cv::resize(warped[k], small, size, 0, 0, cv::INTER_LINEAR_EXACT);
        cv::Mat smallFloat;
        // The colour-based seam finders compute their costs on float images.
        small.convertTo(smallFloat, CV_32F);
        cv::Mat smallMask;
        // Nearest neighbour keeps the mask at 0 or 255, where interpolation would produce values
        // in between.
        cv::resize(sources_[k].mask, smallMask, size, 0, 0, cv::INTER_NEAREST);
        scaledImages.push_back(smallFloat.getUMat(cv::ACCESS_READ).clone());
        scaledMasks.push_back(smallMask.getUMat(cv::ACCESS_READ).clone());
        // Corners shrink by the same factor as the images, so the overlaps stay aligned up to
        // rounding.
        scaledCorners.emplace_back(static_cast<int>(nint(corners[k].x * s)), static_cast<int>(nint(corners[k].y * s)));
    }
    // The finder edits the masks in place, removing from each the pixels it gives to another
    // image.
    stitching::createSeamFinder(config_.seamFinder)->find(scaledImages, scaledCorners, scaledMasks);
    for(std::size_t k = 0; k < sources_.size(); ++k) {
        cv::Mat dilated;
        // Grows each mask by one reduced pixel, so neighbours overlap slightly along the seam and
        // scaling up leaves no gap between them.
        cv::dilate(scaledMasks[k], dilated, cv::Mat());
        cv::Mat full;
        cv::resize(dilated, full, sources_[k].mask.size(), 0, 0, cv::INTER_LINEAR);
        // The grown and enlarged mask can reach past the footprint, so it is limited to pixels
        // this input really covers. Intermediate values from the linear resize survive the AND
        // with 255 and soften the seam.
        sources_[k].seamMask = full & sources_[k].mask;
    }
    compositingPrepared_ = true;
}

}  // namespace utilities
}  // namespace zel
