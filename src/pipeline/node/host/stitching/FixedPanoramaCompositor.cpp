// The fixed panorama compositor: one preparation, then cheap warps and blends per group.
#include "pipeline/node/host/stitching/FixedPanoramaCompositor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/stitching/PanoramaTools.hpp"

namespace zel {
namespace utilities {

// Sorts a copy of the focal lengths, so the cameras keep their order and one badly estimated
// camera hardly moves the result. An even count averages the two middle values: 500, 520, 540 and
// 900 give 530. No cameras give 0.
double medianFocal(const std::vector<cv::detail::CameraParams>& cameras) {
    std::vector<double> focals;
    for(const auto& c : cameras) focals.push_back(c.focal);
    std::sort(focals.begin(), focals.end());
    if(focals.empty()) return 0.0;
    const std::size_t middle = focals.size() / 2;
    return focals.size() % 2 == 1 ? focals[middle] : (focals[middle - 1] + focals[middle]) / 2.0;
}

// The blend width is 5% of the square root of the canvas area, and the band count follows its
// base-2 logarithm. A 4000x1000 canvas gives a width of 100 pixels, log2 of about 6.64, less 1 and
// rounded up: 6 bands. This replaces the 5 passed to the constructor. Canvases under 400 pixels in
// area get the plain blender.
cv::Ptr<cv::detail::Blender> blenderFor(cv::Size canvas) {
    const float blendWidth = std::sqrt(static_cast<float>(canvas.width) * static_cast<float>(canvas.height)) * 5.0f / 100.0f;
    if(blendWidth < 1.0f) return cv::detail::Blender::createDefault(cv::detail::Blender::NO, false);
    auto blender = cv::makePtr<cv::detail::MultiBandBlender>(false, 5, CV_32F);
    blender->setNumBands(std::max(1, static_cast<int>(std::ceil(std::log(blendWidth) / 0.6931471805599453) - 1.0)));
    return blender;
}

// The maps, masks and blender all depend on the configuration, so changing it drops them and
// prepare() has to run again before compose().
void FixedPanoramaCompositor::setConfig(const Config& config) {
    config_ = config;
    reset();
}

void FixedPanoramaCompositor::reset() {
    prepared_ = false;
    composeScale_ = 1.0;
    warperScale_ = 0.0;
    canvas_ = cv::Rect();
    sources_.clear();
    compensator_.release();
    blender_.release();
}

void FixedPanoramaCompositor::requirePrepared() const {
    if(!prepared_) throw std::runtime_error("The fixed panorama compositor was not prepared yet");
}

cv::Rect FixedPanoramaCompositor::getCanvas() const {
    requirePrepared();
    return canvas_;
}

cv::Size FixedPanoramaCompositor::getCanvasSize() const {
    requirePrepared();
    return canvas_.size();
}

double FixedPanoramaCompositor::getWarperScale() const {
    requirePrepared();
    return warperScale_;
}

// Camera intrinsics arrive in pixels of the registration images and are rescaled to the compose
// size. Everything that depends only on geometry is computed here once; prepared_ is set last, so
// an exception on the way leaves the object unprepared.
void FixedPanoramaCompositor::prepare(const std::vector<cv::Mat>& images, const std::vector<cv::detail::CameraParams>& cameras, double registrationScale) {
    reset();
    if(images.empty()) throw std::runtime_error("A fixed panorama needs at least one image");
    if(cameras.size() != images.size()) throw std::runtime_error(fmt::format("Got {} panorama images but {} registered cameras", images.size(), cameras.size()));
    // Written as a negated comparison so that NaN is rejected too.
    if(!(registrationScale > 0.0)) throw std::runtime_error(fmt::format("The panorama registration scale must be positive, got {}", registrationScale));
    if(config_.composeMegapix > 0.0) {
        // The first image sets one scale for all of them, capped at 1 so nothing is enlarged. With
        // composeMegapix 0.5 and a 4000x2000 image it is sqrt(0.5 / 8) = 0.25.
        composeScale_ = std::min(1.0, std::sqrt(config_.composeMegapix * 1e6 / (static_cast<double>(images[0].rows) * images[0].cols)));
    }
    // From registration pixels to compose pixels: a registration scale of 0.1 and a compose scale
    // of 0.25 give 2.5, so a focal length of 300 becomes 750.
    const double ratio = composeScale_ / registrationScale;
    warperScale_ = medianFocal(cameras) * ratio;
    const auto warper = stitching::createWarper(config_.cameraModel)->create(static_cast<float>(warperScale_));
    std::vector<Source> sources;
    cv::Rect canvas;
    for(std::size_t i = 0; i < images.size(); ++i) {
        if(images[i].empty()) {
            reset();
            throw std::runtime_error(fmt::format("Panorama input {} is empty", i));
        }
        cv::detail::CameraParams camera = cameras[i];
        camera.focal *= ratio;
        camera.ppx *= ratio;
        camera.ppy *= ratio;
        cv::Mat k;
        // OpenCV's warpers accept K and R only as CV_32F, while K() returns doubles.
        camera.K().convertTo(k, CV_32F);
        cv::Mat r;
        camera.R.convertTo(r, CV_32F);
        Source source;
        source.inputSize = images[i].size();
        source.composeSize = cv::Size(static_cast<int>(std::lround(images[i].cols * composeScale_)), static_cast<int>(std::lround(images[i].rows * composeScale_)));
        cv::Mat mapX;
        cv::Mat mapY;
        const cv::Rect rect = warper->buildMaps(source.composeSize, k, r, mapX, mapY);
        source.corner = rect.tl();
        // The size is read from the maps, not from the returned rectangle, which OpenCV can make a
        // pixel smaller; the remapped pictures, the masks and their place on the canvas must agree
        // exactly.
        source.warpedSize = mapX.size();
        // Warping an all-255 picture with a zero border marks the pixels this source really
        // covers. Nearest-neighbour sampling keeps the mask strictly 0 or 255, which the later
        // bitwise AND relies on.
        const cv::Mat full(source.composeSize, CV_8U, cv::Scalar(255));
        cv::remap(full, source.mask, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::convertMaps(mapX, mapY, source.map1, source.map2, CV_16SC2, false);
        const cv::Rect placed(source.corner, source.warpedSize);
        // The union of all placed sources, in warper coordinates that may be negative. 400x200
        // pictures at (-300, -50) and (50, -40) give a 750x210 canvas at (-300, -50).
        canvas = i == 0 ? placed : (canvas | placed);
        sources.push_back(std::move(source));
    }
    if(canvas.width <= 0 || canvas.height <= 0) {
        reset();
        throw std::runtime_error("The registered panorama has an empty canvas");
    }
    // These must be stored before the compositing step, since warp() and prepareCompositing() read
    // them from the members.
    sources_ = std::move(sources);
    canvas_ = canvas;
    if(config_.composition == Composition::BLENDED) {
        prepareCompositing(warp(images));
        blender_ = blenderFor(canvas_.size());
    }
    prepared_ = true;
}

// Does not require prepared_, because prepare() itself calls it before that flag is set.
std::vector<cv::Mat> FixedPanoramaCompositor::warp(const std::vector<cv::Mat>& images) const {
    if(images.size() != sources_.size()) throw std::runtime_error(fmt::format("Expected {} panorama images, got {}", sources_.size(), images.size()));
    std::vector<cv::Mat> warped;
    warped.reserve(images.size());
    for(std::size_t i = 0; i < images.size(); ++i) {
        const auto& source = sources_[i];
        const cv::Mat& image = images[i];
        if(image.size() != source.inputSize) {
            throw std::runtime_error(fmt::format("Panorama input {} changed its size from {}x{} to {}x{}", i, source.inputSize.width, source.inputSize.height, image.cols, image.rows));
        }
        cv::Mat sized = image;
        if(image.size() != source.composeSize) cv::resize(image, sized, source.composeSize, 0, 0, cv::INTER_LINEAR_EXACT);
        cv::Mat out;
        // Reflection fills the pixels outside the source with mirrored colours instead of black,
        // so interpolation at the rim does not darken; the masks decide which pixels count.
        cv::remap(sized, out, source.map1, source.map2, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        warped.push_back(std::move(out));
    }
    return warped;
}

// Exposure gains and seams are found once, on reduced copies of the preparation images, and then
// reused for every composed group.
void FixedPanoramaCompositor::prepareCompositing(const std::vector<cv::Mat>& warpedImages) {
    compensator_ = cv::detail::ExposureCompensator::createDefault(cv::detail::ExposureCompensator::GAIN_BLOCKS);
    double seamScale = 1.0;
    if(config_.seamMegapix > 0.0) {
        seamScale = std::min(1.0, std::sqrt(config_.seamMegapix * 1e6 / (static_cast<double>(canvas_.width) * canvas_.height)));
    }
    std::vector<cv::UMat> images;
    std::vector<cv::UMat> masks;
    std::vector<cv::Point> corners;
    for(std::size_t i = 0; i < sources_.size(); ++i) {
        cv::Mat small;
        cv::resize(warpedImages[i], small, cv::Size(), seamScale, seamScale, cv::INTER_LINEAR_EXACT);
        cv::Mat smallMask;
        cv::resize(sources_[i].mask, smallMask, small.size(), 0, 0, cv::INTER_NEAREST);
        // Cloned because a UMat taken from a Mat must not outlive it, and this Mat ends with the
        // loop pass.
        images.push_back(small.getUMat(cv::ACCESS_READ).clone());
        masks.push_back(smallMask.getUMat(cv::ACCESS_RW).clone());
        corners.emplace_back(static_cast<int>(std::lround(sources_[i].corner.x * seamScale)), static_cast<int>(std::lround(sources_[i].corner.y * seamScale)));
    }
    // Has to run before the seam search, which cuts the masks down: the gains are estimated from
    // the full overlaps.
    compensator_->feed(corners, images, masks);
    std::vector<cv::UMat> floats(images.size());
    for(std::size_t i = 0; i < images.size(); ++i) images[i].convertTo(floats[i], CV_32F);
    stitching::createSeamFinder(config_.seamFinder)->find(floats, corners, masks);
    for(std::size_t i = 0; i < sources_.size(); ++i) {
        cv::Mat dilated;
        // Grows each region by a pixel so that enlarging the masks leaves no gaps along the seams;
        // the AND below then removes whatever the source does not cover.
        cv::dilate(masks[i], dilated, cv::Mat());
        cv::Mat full;
        cv::resize(dilated, full, sources_[i].mask.size(), 0, 0, cv::INTER_LINEAR);
        sources_[i].seamMask = full & sources_[i].mask;
    }
}

cv::Mat FixedPanoramaCompositor::compose(const std::vector<cv::Mat>& images) {
    requirePrepared();
    auto warped = warp(images);
    if(config_.composition == Composition::DIRECT) {
        cv::Mat panorama = cv::Mat::zeros(canvas_.size(), warped[0].type());
        for(std::size_t i = 0; i < warped.size(); ++i) {
            // Shifts warper coordinates to canvas pixels: a corner at (50, -40) on a canvas
            // starting at (-300, -50) lands at (350, 10). Where sources overlap, the later one
            // overwrites the earlier.
            const cv::Rect placed(sources_[i].corner - canvas_.tl(), sources_[i].warpedSize);
            warped[i].copyTo(panorama(placed), sources_[i].mask);
        }
        return panorama;
    }
    // Needed for every group, because blend() releases the blender's accumulated buffers. The
    // blender knows the canvas origin from here, so feed() takes the unshifted corners.
    blender_->prepare(canvas_);
    for(std::size_t i = 0; i < warped.size(); ++i) {
        // Index i must match the order in which the images were fed to the compensator; the gain
        // is applied to the warped picture in place.
        compensator_->apply(static_cast<int>(i), sources_[i].corner, warped[i], sources_[i].mask);
        cv::Mat signed16;
        warped[i].convertTo(signed16, CV_16S);
        blender_->feed(signed16, sources_[i].seamMask, sources_[i].corner);
    }
    cv::Mat blended;
    cv::Mat blendedMask;
    blender_->blend(blended, blendedMask);
    cv::Mat panorama;
    blended.convertTo(panorama, CV_8U);
    if(panorama.cols != canvas_.width || panorama.rows != canvas_.height) {
        throw std::runtime_error(fmt::format("The fixed panorama blender returned {}x{}, expected the cached {}x{} canvas", panorama.cols, panorama.rows, canvas_.width, canvas_.height));
    }
    return panorama;
}

// Returns a canvas-sized mask of where a source contributes. Blended masks can hold values between
// 0 and 255 near the seams and may overlap each other.
cv::Mat FixedPanoramaCompositor::getSourceMask(std::size_t index) const {
    if(!prepared_ || index >= sources_.size()) throw std::runtime_error(fmt::format("The fixed panorama source {} is unavailable", index));
    cv::Mat result = cv::Mat::zeros(canvas_.size(), CV_8U);
    const bool direct = config_.composition == Composition::DIRECT;
    const auto& source = sources_[index];
    const cv::Mat& own = direct ? source.mask : source.seamMask;
    own.copyTo(result(cv::Rect(source.corner - canvas_.tl(), own.size())));
    if(direct) {
        // Mirrors the overwriting in compose(): of three sources, the first loses every pixel that
        // the second or third covers.
        for(std::size_t later = index + 1; later < sources_.size(); ++later) {
            const auto& other = sources_[later];
            result(cv::Rect(other.corner - canvas_.tl(), other.mask.size())).setTo(0, other.mask);
        }
    }
    return result;
}

}  // namespace utilities
}  // namespace zel
