// Rectification maps of both alignment nodes and the warps through them.
#include "pipeline/node/host/align/Rectification.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/align/RectifiedBounds.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace align {

void checkAlignedSize(std::int64_t width, std::int64_t height) {
    // Every map and frame of an alignment has this size: a size nobody could picture must not
    // become gigabytes of maps. The largest picture a camera gives is 8192 x 8192.
    constexpr std::int64_t MaxSide = 16384;
    constexpr std::int64_t MaxPixels = std::int64_t{8192} * 8192;
    // The sides are tested before the product, so the multiplication cannot overflow. 16384x4096
    // has exactly the permitted number of pixels and passes; 16384x8192 has twice as many and
    // throws.
    if(width >= 1 && height >= 1 && width <= MaxSide && height <= MaxSide && width * height <= MaxPixels) return;
    throw std::runtime_error(fmt::format("An image of {}x{} pixels cannot be aligned: each side must be 1 to {} pixels and the image at most {} pixels", width, height, MaxSide, MaxPixels));
}

namespace {

// The result is CV_64F because the code below reads and edits these matrices with at<double>,
// which needs that element type.
cv::Mat toMat(const ImgTransformation::Matrix3x3& m) {
    cv::Mat out(3, 3, CV_64F);
    for(int r = 0; r < 3; ++r)
        for(int c = 0; c < 3; ++c) out.at<double>(r, c) = m[r][c];
    return out;
}

// With `zeros` the row keeps its length but loses its values. Both map builders use this for the
// target, so its lens distortion is left out of the aligned picture. The vector is taken by value,
// so the caller's coefficients stay unchanged.
cv::Mat distortionRow(std::vector<float> coefficients, bool zeros) {
    if(zeros) std::fill(coefficients.begin(), coefficients.end(), 0.0f);
    cv::Mat row(1, static_cast<int>(coefficients.size()), CV_64F);
    for(std::size_t i = 0; i < coefficients.size(); ++i) row.at<double>(0, static_cast<int>(i)) = coefficients[i];
    return row;
}

// The input's distortion, or 14 zeros when it has none.
cv::Mat inputDistortion(const ImgTransformation& input) {
    auto coefficients = input.getDistortionCoefficients();
    if(coefficients.empty()) coefficients.assign(14, 0.0f);
    return distortionRow(coefficients, false);
}

cv::Size sizeOf(const ImgTransformation& t) {
    const auto size = t.getSize();
    // Clamping to INT64_MAX keeps a huge unsigned size from turning negative in the cast, and the
    // side limit then refuses it. Once the check has passed, both sides fit an int.
    checkAlignedSize(static_cast<std::int64_t>(std::min<std::size_t>(size.first, INT64_MAX)), static_cast<std::int64_t>(std::min<std::size_t>(size.second, INT64_MAX)));
    return cv::Size(static_cast<int>(size.first), static_cast<int>(size.second));
}

// The rectifying rotations of the pair (R, T carry input-camera points into the target camera).
std::pair<cv::Mat, cv::Mat> stereoRectifyPair(const cv::Mat& k1, const cv::Mat& d1, const cv::Mat& k2, const cv::Mat& d2, cv::Size size, const cv::Mat& r, const cv::Mat& t) {
    cv::Mat r1, r2, p1, p2, q;
    // Only the two rotations are used. The projections and q are dropped, because the callers
    // build the canvas camera from the input's own intrinsics. The call needs a real baseline to
    // derive the rotations from.
    cv::stereoRectify(k1, d1, k2, d2, size, r, t, r1, r2, p1, p2, q, cv::CALIB_ZERO_DISPARITY, -1.0, cv::Size());
    return {r1, r2};
}

// 641 becomes 642 and 640 stays. A 4:2:0 canvas needs this, since bgrToFourTwoZero throws on odd
// sides.
int evenUp(int value) {
    return value % 2 == 0 ? value : value + 1;
}

// The rotation and translation of the pair as OpenCV matrices: R 3x3, T a 3x1 column in mm.
std::pair<cv::Mat, cv::Mat> relativePose(const ImgTransformation& input, const ImgTransformation& target) {
    const auto rotation = toMat(input.getRotationMatrixTo(target));
    // The unit carries through to the pixel shift, where this translation is divided by a depth
    // value, so depth has to be in millimetres too.
    const auto translation = input.getTranslationVectorTo(target, false, LengthUnit::MILLIMETER);
    cv::Mat t(3, 1, CV_64F);
    for(int i = 0; i < 3; ++i) t.at<double>(i) = translation[i];
    return {rotation, t};
}

// A view without a payload check or plane offset, meant for frames from createAlignedFrame, which
// sets the stride and starts the first plane at byte 0.
cv::Mat frameView(ImgFrame& frame, int type) {
    auto data = frame.getData();
    return cv::Mat(static_cast<int>(frame.getHeight()), static_cast<int>(frame.getWidth()), type, data.data(), frame.getStride());
}

}  // namespace

// The alignment is split into two remaps. The first undistorts the input and rotates it onto a
// rectified canvas; the second rotates the canvas into the target's view. Between them the
// parallax of a side-by-side pair is a plain horizontal shift, which alignFrame or
// applyStaticDepthPlane adds.
RectificationMaps prepareRectificationMaps(const ImgTransformation& input, const ImgTransformation& target, spdlog::logger* logger) {
    try {
        RectificationMaps maps;
        maps.inputIntrinsics = input.getIntrinsicMatrix();
        const cv::Mat k1 = toMat(maps.inputIntrinsics);
        const cv::Mat k2 = toMat(target.getIntrinsicMatrix());
        // The loop below replaces the first three rows with the rectified pose in millimetres, so
        // the centimetre translation fetched here does not remain in them.
        maps.combined = input.extrinsics.getExtrinsicsTransformationTo(target.extrinsics, false, LengthUnit::CENTIMETER);
        const cv::Mat d1 = inputDistortion(input);
        const cv::Mat d2 = distortionRow(target.getDistortionCoefficients(), true);
        const cv::Size inputSize = sizeOf(input);
        const cv::Size targetSize = sizeOf(target);
        const auto pose = relativePose(input, target);
        const cv::Mat& r = pose.first;
        const cv::Mat& t = pose.second;
        const auto lengthT = static_cast<float>(std::sqrt(t.dot(t)));
        maps.noTranslation = lengthT <= 1e-6f;
        const ImgTransformation::Matrix3x3 identity{{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
        // Without a baseline there is no parallax, so a rotation alone can align the pair.
        // Rotations within 1e-4 of identity count as none, and the canvas is then just the
        // undistorted input.
        maps.pureRotation = maps.noTranslation && !matrix::mateq(input.getRotationMatrixTo(target), identity, 1e-4f);

        cv::Mat r1 = cv::Mat::eye(3, 3, CV_64F);
        cv::Mat r2 = cv::Mat::eye(3, 3, CV_64F);
        // A pair without translation keeps identity rotations, because stereo rectification has no
        // baseline to align the rows to.
        if(!maps.noTranslation) std::tie(r1, r2) = stereoRectifyPair(k1, d1, k2, d2, inputSize, r, t);
        cv::Mat rc = cv::Mat::eye(3, 3, CV_64F);
        cv::Mat tc = cv::Mat::zeros(3, 1, CV_64F);
        if(maps.pureRotation) {
            rc = r;
        } else if(!maps.noTranslation) {
            // A point p in the input camera is r1 * p on the canvas side and r2 * (r * p + t) on
            // the target side. Writing the second in terms of the first gives this rotation and
            // translation; the x of tc is the baseline that the depth shifts use.
            rc = r2 * r * r1.t();
            tc = r2 * t;
        }
        for(int i = 0; i < 3; ++i) {
            for(int j = 0; j < 3; ++j) maps.combined[i][j] = static_cast<float>(rc.at<double>(i, j));
            maps.combined[i][3] = static_cast<float>(tc.at<double>(i));
        }
        // This rotation leads from the canvas to the target's view. initUndistortRectifyMap
        // applies its inverse, starting from a target pixel and looking up where it lies on the
        // canvas.
        const cv::Mat back = maps.pureRotation ? r : (maps.noTranslation ? cv::Mat::eye(3, 3, CV_64F) : cv::Mat(r2.t()));
        maps.inputWidth = inputSize.width;
        maps.inputHeight = inputSize.height;

        const cv::Rect bounds = detail::rectifiedBounds(inputSize, k1, d1, r1, targetSize, k2, back.t(), logger);
        // The frame type is not known here, so the canvas is made even for every type in case a
        // 4:2:0 frame comes.
        const cv::Size canvasSize(evenUp(bounds.width), evenUp(bounds.height));
        cv::Mat kc = k1.clone();
        // Moving the principal point makes the corner of the bounds canvas pixel (0, 0). With
        // bounds.x = -40 and a centre at 320 the new centre is 360, so content from column -40
        // lands in column 0. k1 itself must stay unshifted, since the next call still reads the
        // input with it.
        kc.at<double>(0, 2) -= bounds.x;
        kc.at<double>(1, 2) -= bounds.y;
        cv::initUndistortRectifyMap(k1, d1, r1, kc, canvasSize, CV_32FC1, maps.inputMapX, maps.inputMapY);
        // The canvas is the source of this second map, so its shifted matrix takes the camera's
        // place, and k2 describes the picture being produced.
        cv::initUndistortRectifyMap(kc, d2, back, k2, targetSize, CV_32FC1, maps.canvasMapX, maps.canvasMapY);
        maps.targetWidth = targetSize.width;
        maps.targetHeight = targetSize.height;
        return maps;
    } catch(const std::exception& e) {
        // OpenCV's exceptions derive from std::exception, so they too leave here as
        // std::runtime_error with the common prefix.
        throw std::runtime_error(std::string("Failed to prepare rectification maps: ") + e.what());
    }
}

void applyStaticDepthPlane(RectificationMaps& maps, std::uint16_t depth) {
    std::int32_t shift = 0;
    if(depth != 0) {
        const float tx = maps.combined[0][3];
        const float fx = maps.inputIntrinsics[0][0];
        // With tx = 75, fx = 800 and depth 1000 the whole picture moves by 60 pixels. Depth 0
        // skips the division and leaves a shift of 0, which takes back an earlier plane.
        shift = static_cast<std::int32_t>(std::round(tx * fx / static_cast<float>(depth)));
    }
    // Only the difference to the shift already in the map is added, so repeated calls do not pile
    // up: going from 60 to 40 adds 20. A smaller map value reads further left in the input, which
    // moves the content right.
    if(shift != maps.shiftPx && !maps.inputMapX.empty()) maps.inputMapX += static_cast<double>(maps.shiftPx - shift);
    maps.staticDepthPlane = depth;
    maps.shiftPx = shift;
}

int alignInterpolation(Interpolation interpolation, ImgFrame::Type type, bool nearestOnly) {
    int result = cv::INTER_NEAREST;
    switch(static_cast<std::int32_t>(interpolation)) {
        case -1:
            result = isFourTwoZero(type) ? cv::INTER_LINEAR : cv::INTER_NEAREST;
            break;
        case 0:
            result = cv::INTER_LINEAR;
            break;
        case 1:
            result = cv::INTER_CUBIC;
            break;
        case 2:
            result = cv::INTER_NEAREST;
            break;
        default:
            // The switch runs before the override below, so an unknown value throws even for depth
            // frames.
            throw std::invalid_argument("Unsupported Align interpolation");
    }
    // Depth must not be blended: averaging 1000 and 3000 at an edge would invent a surface at
    // 2000. Callers ask for the same through nearestOnly.
    return type == ImgFrame::Type::RAW16 || nearestOnly ? cv::INTER_NEAREST : result;
}

std::shared_ptr<ImgFrame> alignFrame(ImgFrame& frame,
                                     const RectificationMaps& maps,
                                     bool nearestOnly,
                                     std::array<std::uint8_t, 3> border,
                                     Interpolation interpolation,
                                     DepthShifter& shifter) {
    const auto type = frame.getType();
    if(alignBytesPerPixel(type) == 0.0f) throw std::runtime_error("Frame type '" + std::to_string(static_cast<int>(type)) + "' is not supported in Align");
    // The maps hold absolute pixel positions in a picture of that size, so a frame of another size
    // would be sampled in the wrong places.
    if(static_cast<int>(frame.getWidth()) != maps.inputWidth || static_cast<int>(frame.getHeight()) != maps.inputHeight) {
        throw std::runtime_error("Input frame size " + std::to_string(frame.getWidth()) + "x" + std::to_string(frame.getHeight()) + " does not match the size "
                                 + std::to_string(maps.inputWidth) + "x" + std::to_string(maps.inputHeight) + " the rectification maps were computed for");
    }
    const int cvInterpolation = alignInterpolation(interpolation, type, nearestOnly);
    const cv::Scalar borderValue(border[0], border[1], border[2]);
    auto canvas = createAlignedFrame(frame, maps.inputMapX.cols, maps.inputMapX.rows);
    warpFrame(frame, *canvas, maps.inputMapX, maps.inputMapY, cvInterpolation, borderValue);
    // Each depth pixel moves by its own value only when no static plane is set, because that
    // plane's shift is already part of inputMapX. Without a baseline there is nothing to shift.
    if(type == ImgFrame::Type::RAW16 && maps.staticDepthPlane == 0 && !maps.noTranslation) {
        // The shift reads one picture while it writes another, so it needs a second canvas.
        auto shifted = createAlignedFrame(frame, maps.inputMapX.cols, maps.inputMapX.rows);
        cv::Mat out = frameView(*shifted, CV_16UC1);
        shifter.shift(frameView(*canvas, CV_16UC1), out, maps.inputIntrinsics[0][0], maps.combined[0][3]);
        canvas = shifted;
    }
    auto output = createAlignedFrame(frame, maps.targetWidth, maps.targetHeight);
    warpFrame(*canvas, *output, maps.canvasMapX, maps.canvasMapY, cvInterpolation, borderValue);
    return output;
}

void ImageAlignMaps::build(const ImgTransformation& input, const ImgTransformation& output, ImgFrame::Type type, int inputWidth, int inputHeight, spdlog::logger* logger) {
    // Maps that are already valid stay as they are, even when the arguments differ.
    if(valid_) return;
    const cv::Mat kIn = toMat(input.getIntrinsicMatrix());
    const cv::Mat kOut = toMat(output.getIntrinsicMatrix());
    const cv::Mat dIn = inputDistortion(input);
    const cv::Mat dOut = distortionRow(output.getDistortionCoefficients(), true);
    const auto pose = relativePose(input, output);
    const cv::Size inputSize(inputWidth, inputHeight);
    const cv::Size outputSize = sizeOf(output);
    cv::Mat r1, r2;
    std::tie(r1, r2) = stereoRectifyPair(kIn, dIn, kOut, dOut, inputSize, pose.first, pose.second);
    const cv::Rect bounds = detail::rectifiedBounds(inputSize, kIn, dIn, r1, outputSize, kOut, r2, logger);
    cv::Size canvasSize(bounds.width, bounds.height);
    // The type is known here, so only 4:2:0 canvases are rounded up to even sides.
    if(isFourTwoZero(type)) canvasSize = cv::Size(evenUp(canvasSize.width), evenUp(canvasSize.height));
    cv::Mat kCanvas = kIn.clone();
    kCanvas.at<double>(0, 2) -= bounds.x;
    kCanvas.at<double>(1, 2) -= bounds.y;
    cv::initUndistortRectifyMap(kIn, dIn, r1, kCanvas, canvasSize, CV_32FC1, map1x_, map1y_);
    const cv::Mat newR = r2 * pose.first * r1.t();
    const cv::Mat newT = r2 * pose.second;
    // After rectification the x component is the baseline in millimetres. Together with fx_ it
    // drives both the per-pixel shift and the static plane.
    tx_ = static_cast<float>(newT.at<double>(0));
    fx_ = static_cast<float>(kIn.at<double>(0, 0));
    const cv::Mat back = r2.t();
    cv::initUndistortRectifyMap(kCanvas, dOut, back, kOut, outputSize, CV_32FC1, map2x_, map2y_);
    // Testing the level first avoids turning ten matrices into text when debug output is off.
    if(logger != nullptr && logger->should_log(spdlog::level::debug)) {
        const auto text = [](const cv::Mat& m) {
            std::ostringstream out;
            out << m;
            return out.str();
        };
        logger->debug("R = {}", text(pose.first));
        logger->debug("T = {}", text(pose.second));
        logger->debug("M1 = {}", text(kIn));
        logger->debug("M2 = {}", text(kOut));
        logger->debug("R1 = {}", text(r1));
        logger->debug("R2 = {}", text(r2));
        logger->debug("TARGET_MATRIX = {}", text(kCanvas));
        logger->debug("newT = {}", text(newT));
        logger->debug("newR = {}", text(newR));
        logger->debug("R_back = {}", text(back));
    }
    type_ = type;
    // Fresh maps contain no shift, so the record returns to 0 and a static plane has to be set
    // again after a build.
    appliedShift_ = 0;
    staticDepthPlane_ = 0;
    // warp checks only the type of the kept canvas, so one sized for the old maps would be reused
    // if it were not dropped here.
    canvas_.reset();
    shifted_.release();
    prepareNearestMaps();
    // Set last, so that an exception on the way leaves the maps invalid and the next call builds
    // them again.
    valid_ = true;
}

void ImageAlignMaps::prepareNearestMaps() {
    if(isFourTwoZero(type_)) {
        // Those are warped with linear interpolation, through the float maps.
        nearest1_.release();
        nearest2_.release();
        return;
    }
    cv::Mat unused;
    // With the nearest flag, one CV_16SC2 map holds both rounded coordinates and the second output
    // stays empty.
    cv::convertMaps(map1x_, map1y_, nearest1_, unused, CV_16SC2, true);
    cv::convertMaps(map2x_, map2y_, nearest2_, unused, CV_16SC2, true);
}

void ImageAlignMaps::setStaticDepthPlane(std::uint16_t depth) {
    const std::int32_t shift = depth == 0 ? 0 : static_cast<std::int32_t>(std::round(tx_ * fx_ / static_cast<float>(depth)));
    if(shift != appliedShift_) {
        // With tx_ = -50 and fx_ = 600, depth 1500 gives a shift of -20 and adds 20 to the map.
        // Changing to depth 3000 gives -10 and adds -10, leaving 10 in total.
        map1x_ += static_cast<double>(appliedShift_ - shift);
        appliedShift_ = shift;
        // The nearest maps are rounded copies of the float maps; unless they are derived again,
        // types other than 4:2:0 would keep the old shift.
        if(valid_) prepareNearestMaps();
    }
    staticDepthPlane_ = depth;
}

void ImageAlignMaps::warp(ImgFrame& input, ImgFrame& output, DepthShifter& shifter) {
    const auto type = input.getType();
    const cv::Scalar border(0, 0, 0);
    if(isFourTwoZero(type)) {
        // The canvas is kept between frames and replaced when the type changes. Old content does
        // not show through, since the warp writes each of its pixels.
        if(!canvas_ || canvas_->getType() != type) canvas_ = createAlignedFrame(input, map1x_.cols, map1x_.rows);
        warpFrame(input, *canvas_, map1x_, map1y_, cv::INTER_LINEAR, border);
        warpFrame(*canvas_, output, map2x_, map2y_, cv::INTER_LINEAR, border);
        return;
    }
    if(type == ImgFrame::Type::RAW16 && staticDepthPlane_ == 0) {
        // Both remaps read whole-pixel maps; the intermediate pictures are kept across frames.
        shifted_.create(nearest1_.size(), CV_16UC1);
        cv::remap(firstPlaneView(input, CV_16UC1), gathered_, nearest1_, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, border);
        shifter.shift(gathered_, shifted_, fx_, tx_);
        cv::Mat out = firstPlaneView(output, CV_16UC1);
        // Checked before the remap, which would otherwise give `out` a new buffer of the map's
        // size and leave the output frame untouched.
        if(out.size() != nearest2_.size()) throw std::runtime_error("Aligned frame does not match the maps");
        cv::remap(shifted_, out, nearest2_, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, border);
        return;
    }
    // Depth with a static plane also comes this way, as its shift is already in the first map.
    if(!canvas_ || canvas_->getType() != type) canvas_ = createAlignedFrame(input, map1x_.cols, map1x_.rows);
    warpFrame(input, *canvas_, nearest1_, cv::Mat(), cv::INTER_NEAREST, border);
    warpFrame(*canvas_, output, nearest2_, cv::Mat(), cv::INTER_NEAREST, border);
}

}  // namespace align
}  // namespace zel
