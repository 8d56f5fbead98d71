// Stereo-pair rectification: one function per step of a recomputation, then the re-sampling.
#include "pipeline/node/host/rectify/StereoRectification.hpp"

#include <sstream>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "utility/OverwriteMemory.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace rectify {
namespace {

// Copies element by element because the array holds plain floats: the result is a CV_32F matrix
// with storage of its own, the type that sameMatrix and nearIdentity later compare against.
cv::Mat toMat(const ImgTransformation::Matrix3x3& m) {
    cv::Mat out(3, 3, CV_32F);
    for(int r = 0; r < 3; ++r) {
        for(int c = 0; c < 3; ++c) out.at<float>(r, c) = m[r][c];
    }
    return out;
}

// Converts to CV_32F before reading, since at<float> on a CV_64F matrix would misread its bytes.
// Either precision may therefore be passed in.
ImgTransformation::Matrix3x3 toArray(const cv::Mat& m) {
    cv::Mat f;
    m.convertTo(f, CV_32F);
    ImgTransformation::Matrix3x3 out{};
    for(int r = 0; r < 3; ++r) {
        for(int c = 0; c < 3; ++c) out[r][c] = f.at<float>(r, c);
    }
    return out;
}

// One row with one column per coefficient. No coefficients give a 1x0 matrix, which allZero counts
// as zero distortion.
cv::Mat coefficientsOf(const ImgTransformation& t) {
    const auto values = t.getDistortionCoefficients();
    cv::Mat out(1, static_cast<int>(values.size()), CV_32F);
    for(std::size_t i = 0; i < values.size(); ++i) out.at<float>(0, static_cast<int>(i)) = values[i];
    return out;
}

cv::Mat asDouble(const cv::Mat& m) {
    cv::Mat out;
    m.convertTo(out, CV_64F);
    return out;
}

std::string text(const cv::Mat& m) {
    std::ostringstream out;
    out << m;
    return out.str();
}

// The inputs of both stereoRectify calls: intrinsics, coefficients and the pose of camera 2 seen from
// camera 1 with its measured translation in centimetres.
struct PairCalibration {
    cv::Mat m1, m2, d1, d2, r, t;
};

// The rotation and translation come from the same 4x4 matrix, so they describe one pose; the
// translation is its fourth column. The unit matters to the logged T but not to the rectification
// results kept here: R1, R2 and P1 depend on the direction of T, while its length enters just P2
// and Q, which stereoRectifyPair drops.
PairCalibration calibrationOf(const ImgTransformation& first, const ImgTransformation& second) {
    PairCalibration c;
    c.m1 = toMat(first.getIntrinsicMatrix());
    c.m2 = toMat(second.getIntrinsicMatrix());
    c.d1 = coefficientsOf(first);
    c.d2 = coefficientsOf(second);
    const auto extrinsics = first.getExtrinsicsTransformationMatrixTo(second, false, LengthUnit::CENTIMETER);
    c.r = toMat(matrix::getRotationMatrixFromProjection4x4(extrinsics));
    c.t = cv::Mat(1, 3, CV_32F);
    for(int i = 0; i < 3; ++i) c.t.at<float>(0, i) = extrinsics[i][3];
    return c;
}

// r1 and r2 are CV_32F, but p1 stays the 3x4 matrix in the precision OpenCV returned, so a reader
// has to convert it before mixing it with the float matrices.
struct RectifyResult {
    cv::Mat r1, r2, p1;
};

// Runs OpenCV in double precision on copies of the float inputs, with the 1x3 translation
// transposed to a column. CALIB_ZERO_DISPARITY gives both rectified views the same principal
// point, which is why P1 alone can supply a target camera for the pair. A negative alpha selects
// OpenCV's default scaling and an empty newSize means the input size; both affect the projections,
// not R1 and R2.
RectifyResult stereoRectifyPair(const PairCalibration& c, cv::Size imageSize, double alpha, cv::Size newSize) {
    cv::Mat r1, r2, p1, p2, q;
    cv::stereoRectify(asDouble(c.m1), asDouble(c.d1), asDouble(c.m2), asDouble(c.d2), imageSize, asDouble(c.r), asDouble(c.t.t()), r1, r2, p1, p2, q,
                      cv::CALIB_ZERO_DISPARITY, alpha, newSize);
    RectifyResult result;
    r1.convertTo(result.r1, CV_32F);
    r2.convertTo(result.r2, CV_32F);
    result.p1 = p1;
    return result;
}

bool allZero(const cv::Mat& m) {
    if(m.empty()) return true;
    double largest = 0.0;
    cv::minMaxLoc(cv::abs(m), nullptr, &largest);
    // A NaN coefficient is not zero: compare so that NaN fails.
    return largest == 0.0 && cv::checkRange(m);
}

// Compares the largest single element difference, not an angle. A rotation of 0.001 radians has
// off-diagonal elements near 0.001 and fails; one of 0.0000001 radians passes.
bool nearIdentity(const cv::Mat& r) {
    const double difference = cv::norm(r, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF);
    return difference < 1e-6;
}

// Exact equality without tolerance: the largest absolute difference must be 0. Both matrices need
// the same size and type, or cv::norm throws.
bool sameMatrix(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace

// One dimension alone has no effect: with a width of 640 set, no height, and a 1280x800 frame, the
// result is 1280x800.
cv::Size StereoRectifier::outputSize(const RectifySettings& settings, const PairInput& camera) {
    if(settings.outputWidth && settings.outputHeight) return {static_cast<int>(*settings.outputWidth), static_cast<int>(*settings.outputHeight)};
    return {static_cast<int>(camera.width), static_cast<int>(camera.height)};
}

// The steps depend on their order: rotations from the unscaled calibration, then the shared target
// camera, then the override for disabled rectification, then the identity test, which judges the
// final values, and last the maps and virtual cameras built from those same values.
bool StereoRectifier::update(const RectifySettings& settings, const PairInput& first, const PairInput& second, spdlog::logger* logger) {
    if(computed_ && cached1_.isEqualTransformation(first.transformation) && cached2_.isEqualTransformation(second.transformation)) return false;

    // Working copies, because addScale below changes them. The maps still need the unscaled
    // intrinsics in calibration, as they look up positions in the full-size input pictures.
    ImgTransformation c1 = first.transformation;
    ImgTransformation c2 = second.transformation;
    const cv::Size out1 = outputSize(settings, first);
    const cv::Size out2 = outputSize(settings, second);
    const cv::Size imageSize(static_cast<int>(first.width), static_cast<int>(first.height));

    PairCalibration calibration = calibrationOf(first.transformation, second.transformation);
    // This call supplies just the rotations; its projection is unused, since the target camera is
    // chosen separately below.
    const RectifyResult rectified = stereoRectifyPair(calibration, imageSize, -1.0, cv::Size());
    cv::Mat r1 = rectified.r1;
    cv::Mat r2 = rectified.r2;

    // The target camera: camera 1's, scaled to the output size when one is set.
    cv::Mat target = calibration.m1.clone();
    if(settings.outputWidth && settings.outputHeight) {
        // The casts keep the division from truncating: 1280x800 to 640x400 gives 0.5 and 0.5,
        // where integer division would give 0.
        c1.addScale(static_cast<float>(out1.width) / static_cast<float>(first.width), static_cast<float>(out1.height) / static_cast<float>(first.height));
        c2.addScale(static_cast<float>(out2.width) / static_cast<float>(second.width), static_cast<float>(out2.height) / static_cast<float>(second.height));
        target = toMat(c1.getIntrinsicMatrix());
    }
    // Without rectification alphaScaling is ignored, and the camera model is not checked.
    if(settings.alphaScaling && settings.enableRectification) {
        if(c1.getDistortionModel() != CameraModel::PERSPECTIVE || c2.getDistortionModel() != CameraModel::PERSPECTIVE) {
            throw std::invalid_argument("Rectification alphaScaling requires perspective cameras");
        }
        const RectifyResult scaled = stereoRectifyPair(calibration, imageSize, *settings.alphaScaling, out1);
        // The left 3x3 part of the 3x4 projection is the new camera matrix. It replaces the scaled
        // target from above and already fits the output size, because out1 was passed as the new
        // size.
        scaled.p1(cv::Rect(0, 0, 3, 3)).convertTo(target, CV_32F);
    }
    const cv::Mat& k1 = target;
    const cv::Mat& k2 = target;

    // Identity rotations and zero coefficients reduce the maps to a change of camera matrix, from
    // each camera's own intrinsics to the shared target. The zero rows keep their length, so
    // OpenCV accepts them as it did the originals.
    if(!settings.enableRectification) {
        r1 = cv::Mat::eye(3, 3, CV_32F);
        r2 = cv::Mat::eye(3, 3, CV_32F);
        calibration.d1 = cv::Mat::zeros(1, calibration.d1.cols, CV_32F);
        calibration.d2 = cv::Mat::zeros(1, calibration.d2.cols, CV_32F);
    }

    Extrinsics x1 = c1.getExtrinsics();
    // Only the rotation changes: rectifying turns a camera about its own centre, so its
    // translation stays valid.
    x1.rotationMatrix = applyRectificationMatrix(x1, r1);
    Extrinsics x2 = c2.getExtrinsics();
    x2.rotationMatrix = applyRectificationMatrix(x2, r2);

    // The model is tested as well as the coefficients, because a non-perspective lens bends the
    // picture even when all its coefficients are zero. Camera 2 must also match the shared target,
    // so two cameras with different intrinsics are re-sampled even if nothing else differs.
    identity_ = first.transformation.getDistortionModel() == CameraModel::PERSPECTIVE && second.transformation.getDistortionModel() == CameraModel::PERSPECTIVE
                && out1 == cv::Size(static_cast<int>(first.width), static_cast<int>(first.height))
                && out2 == cv::Size(static_cast<int>(second.width), static_cast<int>(second.height)) && allZero(calibration.d1) && allZero(calibration.d2)
                && nearIdentity(r1) && nearIdentity(r2) && sameMatrix(k1, calibration.m1) && sameMatrix(k2, calibration.m2);
    // For an identity pair the maps keep whatever they held before, so a caller must consult
    // identity() before using remap, mapX or mapY.
    if(!identity_) {
        // One pixel larger than the output; re-sampling reads only the output-sized top-left region.
        cv::initUndistortRectifyMap(calibration.m1, calibration.d1, r1, k1, cv::Size(out1.width + 1, out1.height + 1), CV_32FC1, map1X_, map1Y_);
        cv::initUndistortRectifyMap(calibration.m2, calibration.d2, r2, k2, cv::Size(out2.width + 1, out2.height + 1), CV_32FC1, map2X_, map2Y_);
        // The same rounding OpenCV applies to float maps inside every remap, done once per geometry.
        const cv::Rect region1(cv::Point(0, 0), out1);
        const cv::Rect region2(cv::Point(0, 0), out2);
        // Positions are rounded to 1/32 pixel. For x = 10.25 and y = 4.5 the whole pixel is (10,
        // 4), the fractions are 8 and 16, and the table index is 16 * 32 + 8 = 520.
        cv::convertMaps(map1X_(region1), map1Y_(region1), fixed1_, fraction1_, CV_16SC2);
        cv::convertMaps(map2X_(region2), map2Y_(region2), fixed2_, fraction2_, CV_16SC2);
    }
    rectified1_ = createRectifiedImgTransformation(x1, k1, static_cast<unsigned>(out1.width), static_cast<unsigned>(out1.height));
    rectified2_ = createRectifiedImgTransformation(x2, k2, static_cast<unsigned>(out2.width), static_cast<unsigned>(out2.height));

    // The level is checked first so that the matrices are not formatted into text when debug
    // output is off.
    if(logger != nullptr && logger->should_log(spdlog::level::debug)) {
        logger->debug("R = {}", text(calibration.r));
        logger->debug("T = {}", text(calibration.t));
        logger->debug("M1 = {}", text(calibration.m1));
        logger->debug("M2 = {}", text(calibration.m2));
        logger->debug("R1 = {}", text(r1));
        logger->debug("R2 = {}", text(r2));
        logger->debug("TARGET_MATRIX1 = {}", text(k1));
        logger->debug("TARGET_MATRIX2 = {}", text(k2));
    }
    // Recorded last: if a step above throws, the new pair is not marked as computed and the next
    // call with it tries again.
    cached1_ = first.transformation;
    cached2_ = second.transformation;
    computed_ = true;
    return true;
}

// Any camera number other than 0 selects the second camera, as in the accessors.
void StereoRectifier::remap(int camera, ImgFrame& input, ImgFrame& output) const {
    remapFrame(input, output, camera == 0 ? fixed1_ : fixed2_, camera == 0 ? fraction1_ : fraction2_);
}

ImgTransformation createRectifiedImgTransformation(const Extrinsics& extrinsics, const cv::Mat& cameraMatrix, unsigned width, unsigned height) {
    ImgTransformation t;
    t.setSourceSize(width, height);
    t.setSize(width, height);
    t.setIntrinsicMatrix(toArray(cameraMatrix));
    t.setExtrinsics(extrinsics);
    t.setDistortionCoefficients({});
    return t;
}

// The rectification matrix turns old camera coordinates into rectified ones. A point in the
// rectified camera must first be turned back, hence the inverse on the right, and then follow the
// original rotation. An identity rectification returns the rotation unchanged.
std::vector<std::vector<float>> applyRectificationMatrix(const Extrinsics& extrinsics, const cv::Mat& rectification) {
    const auto rows = extrinsics.getRotationMatrix();
    // The row count is tested first, so the short-circuit keeps rows[0] to rows[2] from being read
    // when they do not exist.
    if(rows.size() != 3 || rows[0].size() != 3 || rows[1].size() != 3 || rows[2].size() != 3) {
        throw std::runtime_error("Rectification: the extrinsics' rotation matrix must be 3x3");
    }
    cv::Mat rotation(3, 3, CV_32F);
    for(int r = 0; r < 3; ++r) {
        for(int c = 0; c < 3; ++c) rotation.at<float>(r, c) = rows[r][c];
    }
    cv::Mat inverse;
    cv::Mat rectification32;
    rectification.convertTo(rectification32, CV_32F);
    cv::invert(rectification32, inverse, cv::DECOMP_LU);
    const cv::Mat product = rotation * inverse;
    std::vector<std::vector<float>> out(3, std::vector<float>(3));
    for(int r = 0; r < 3; ++r) {
        for(int c = 0; c < 3; ++c) out[r][c] = product.at<float>(r, c);
    }
    return out;
}

std::shared_ptr<ImgFrame> makeOutputFrame(const std::shared_ptr<ImgFrame>& input, cv::Size size) {
    auto frame = std::make_shared<ImgFrame>();
    // Runs before the setters so that the size, type and stride set below have the last word. The
    // stride equals the width because RAW8 takes one byte per pixel.
    frame->setMetadata(input);
    const auto width = static_cast<std::uint32_t>(size.width);
    const auto height = static_cast<std::uint32_t>(size.height);
    frame->setWidth(width);
    frame->setHeight(height);
    frame->setSourceSize(width, height);
    frame->setType(ImgFrame::Type::RAW8);
    frame->setStride(width);
    return frame;
}

namespace {

// The picture a remap reads: the payload itself where getCvFrame would only copy it (one plane of
// grey, raw or interleaved BGR pixels), else getCvFrame's BGR picture. A 16-bit RGB frame's
// getCvFrame keeps its RGB order, while the remapped picture is stored back as BGR: it is turned to
// BGR here, or red and blue would change places.
cv::Mat remapSource(ImgFrame& input) {
    switch(input.getType()) {
        case ImgFrame::Type::GRAY8:
        case ImgFrame::Type::RAW8:
        case ImgFrame::Type::RAW16:
        case ImgFrame::Type::BGR888i:
            // This matrix refers to the input's own payload, so the input has to stay alive and
            // unchanged until the remap is done.
            return input.getFrame(false);
        case ImgFrame::Type::RGB161616: {
            cv::Mat bgr;
            cv::cvtColor(input.getFrame(false), bgr, cv::COLOR_RGB2BGR);
            return bgr;
        }
        default:
            return input.getCvFrame();
    }
}

}  // namespace

// The output's width and height choose the region, so they must be set beforehand, as
// makeOutputFrame does, and must not exceed the maps, or OpenCV throws. For a 640x400 output both
// the 641x401 float maps and the 640x400 fixed-point maps fit.
void remapFrame(ImgFrame& input, ImgFrame& output, const cv::Mat& mapX, const cv::Mat& mapY) {
    const cv::Mat source = remapSource(input);
    const cv::Rect region(0, 0, static_cast<int>(output.getWidth()), static_cast<int>(output.getHeight()));
    const cv::Mat x = mapX(region);
    const cv::Mat y = mapY(region);
    if(source.channels() == 3) {
        cv::Mat result;
        cv::remap(source, result, x, y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        output.fb.p1Offset = 0;
        output.fb.p2Offset = 0;
        output.fb.p3Offset = 0;
        // Replaces the RAW8 type that makeOutputFrame gave the frame with the input's colour type.
        output.setCvFrame(result, input.getType());
        return;
    }
    // The remap writes every pixel of the region (the border as 0): the payload needs no zeroing first.
    output.data = std::make_shared<OverwriteMemory>(static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height));
    // A header of fixed type and size over the payload: OpenCV refuses to write any other depth into
    // it (a RAW16 input) instead of silently allocating a buffer of its own.
    const cv::Mat_<std::uint8_t> target = output.getFrame();
    cv::remap(source, target, x, y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
}

}  // namespace rectify
}  // namespace zel
