// AprilTag detection with Debian's AprilTag library: family management, detector parameters, grey
// views of frames and conversion of the library's detections.
#include "pipeline/node/host/apriltag/AprilTagDetector.hpp"

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h10.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagStandard41h12.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "opencv/WidePicture.hpp"

namespace zel {
namespace engine {

namespace {

using Family = AprilTagConfig::Family;

// The library's constructor and destructor of each family.
struct FamilyFunctions {
    apriltag_family_t* (*create)();
    void (*destroy)(apriltag_family_t*);
};

FamilyFunctions familyFunctions(Family family) {
    switch(family) {
        case Family::TAG_36H11:
            return {tag36h11_create, tag36h11_destroy};
        case Family::TAG_36H10:
            return {tag36h10_create, tag36h10_destroy};
        case Family::TAG_25H9:
            return {tag25h9_create, tag25h9_destroy};
        case Family::TAG_16H5:
            return {tag16h5_create, tag16h5_destroy};
        case Family::TAG_CIRCLE21H7:
            return {tagCircle21h7_create, tagCircle21h7_destroy};
        case Family::TAG_STANDARD41H12:
            return {tagStandard41h12_create, tagStandard41h12_destroy};
    }
    throw std::runtime_error("Unsupported AprilTag family");
}

struct DetectorDeleter {
    void operator()(apriltag_detector_t* detector) const {
        apriltag_detector_destroy(detector);
    }
};

struct DetectionsDeleter {
    void operator()(zarray_t* detections) const {
        apriltag_detections_destroy(detections);
    }
};

Point2f corner(const apriltag_detection_t& detection, int index) {
    return Point2f(static_cast<float>(detection.p[index][0]), static_cast<float>(detection.p[index][1]), false);
}

}  // namespace

struct AprilTagDetector::Impl {
    std::unique_ptr<apriltag_detector_t, DetectorDeleter> detector;
    apriltag_family_t* family = nullptr;
    Family familyValue = Family::TAG_36H11;
    int familyCreations = 0;
    // The decimation and blur the configuration asked for; each frame gets as much of them as its
    // size allows.
    float quadDecimate = 1.0f;
    float quadSigma = 0.0f;

    void dropFamily() {
        if(family == nullptr) return;
        apriltag_detector_clear_families(detector.get());
        familyFunctions(familyValue).destroy(family);
        family = nullptr;
    }

    ~Impl() {
        dropFamily();
    }
};

AprilTagDetector::AprilTagDetector(int numThreads) : impl_(std::make_unique<Impl>()) {
    impl_->detector.reset(apriltag_detector_create());
    if(!impl_->detector) throw std::runtime_error("AprilTag node: unable to create the detector");
    impl_->detector->nthreads = numThreads;
}

AprilTagDetector::~AprilTagDetector() = default;

void AprilTagDetector::configure(const AprilTagConfig& config) {
    auto& detector = *impl_->detector;
    // The library sizes its blur kernel from the sigma; no size follows from a NaN. Checked before
    // anything is taken, so the configuration in use stays.
    if(std::isnan(config.quadSigma)) throw std::invalid_argument("AprilTag quadSigma must be a number, got nan");
    if(impl_->family == nullptr || impl_->familyValue != config.family) {
        // Looked up first, so an unsupported value leaves the current family in place.
        const auto functions = familyFunctions(config.family);
        impl_->dropFamily();
        impl_->family = functions.create();
        impl_->familyValue = config.family;
        ++impl_->familyCreations;
        // The library reports a failed allocation only through errno: clear it, so that a value left
        // by an earlier call is never taken for the library's.
        errno = 0;
        apriltag_detector_add_family_bits(&detector, impl_->family, 2);
        checkLibraryError(errno);
    }
    impl_->quadDecimate = static_cast<float>(config.quadDecimate);
    detector.quad_decimate = impl_->quadDecimate;
    impl_->quadSigma = config.quadSigma;
    detector.quad_sigma = config.quadSigma;
    detector.refine_edges = config.refineEdges;
    detector.decode_sharpening = static_cast<double>(config.decodeSharpening);
    detector.debug = false;
    auto& thresholds = detector.qtp;
    thresholds.min_cluster_pixels = config.quadThresholds.minClusterPixels;
    thresholds.critical_rad = static_cast<float>(static_cast<double>(config.quadThresholds.criticalDegree) * 0.017453292519943295);
    thresholds.cos_critical_rad = std::cos(thresholds.critical_rad);
    thresholds.max_line_fit_mse = config.quadThresholds.maxLineFitMse;
    thresholds.deglitch = config.quadThresholds.deglitch ? 1 : 0;
}

std::vector<AprilTag> AprilTagDetector::detect(const cv::Mat& grey) {
    if(grey.type() != CV_8UC1) throw std::invalid_argument("AprilTag detection needs an 8-bit single-channel image");
    // The library thresholds the image it searches for quads in tiles of 4 x 4 pixels and reads outside
    // its buffers when that image holds no whole tile: a smaller frame holds no tag, and a decimation
    // is limited to the largest factor whose image keeps one tile (the library's image of factor f
    // has 1 + (n - 1) / f pixels of n).
    constexpr int Tile = 4;
    if(grey.cols < Tile || grey.rows < Tile) return {};
    const int largestDecimate = (std::min(grey.cols, grey.rows) - 1) / (Tile - 1);
    impl_->detector->quad_decimate = std::min(impl_->quadDecimate, static_cast<float>(largestDecimate));
    // The blur (or, negative, sharpening) kernel is 4 sigma wide and convolved over the whole image:
    // one wider than the frame is limited to the frame's width, which already spreads every pixel
    // over all of it, where a larger one would overrun the library's int size or take hours.
    const float widestSigma = static_cast<float>(std::max(grey.cols, grey.rows)) / 4.0f;
    impl_->detector->quad_sigma = std::copysign(std::min(std::fabs(impl_->quadSigma), widestSigma), impl_->quadSigma);
    image_u8_t image{grey.cols, grey.rows, static_cast<std::int32_t>(grey.step[0]), grey.data};
    const std::unique_ptr<zarray_t, DetectionsDeleter> detections(apriltag_detector_detect(impl_->detector.get(), &image));
    std::vector<AprilTag> tags;
    const int count = detections ? zarray_size(detections.get()) : 0;
    tags.reserve(static_cast<std::size_t>(count));
    for(int i = 0; i < count; ++i) {
        apriltag_detection_t* detection = nullptr;
        zarray_get(detections.get(), i, &detection);
        if(detection == nullptr) continue;
        AprilTag tag;
        tag.id = detection->id;
        tag.hamming = detection->hamming;
        tag.decisionMargin = detection->decision_margin;
        tag.topLeft = corner(*detection, 3);
        tag.topRight = corner(*detection, 2);
        tag.bottomRight = corner(*detection, 1);
        tag.bottomLeft = corner(*detection, 0);
        tags.push_back(tag);
    }
    return tags;
}

float AprilTagDetector::criticalRad() const {
    return impl_->detector->qtp.critical_rad;
}

float AprilTagDetector::cosCriticalRad() const {
    return impl_->detector->qtp.cos_critical_rad;
}

int AprilTagDetector::familyCreations() const {
    return impl_->familyCreations;
}

void checkLibraryError(int errorNumber) {
    if(errorNumber == ENOMEM) {
        throw std::runtime_error("AprilTag node: Unable to add family to detector due to insufficient memory to allocate the tag-family decoder.");
    }
    if(errorNumber == EINVAL) throw std::runtime_error("AprilTag node: memory error");
}

cv::Mat greyOf(ImgFrame& frame, cv::Mat& scratch) {
    const int width = static_cast<int>(frame.getWidth());
    const int height = static_cast<int>(frame.getHeight());
    switch(frame.getType()) {
        case ImgFrame::Type::GRAY8:
        case ImgFrame::Type::RAW8:
        case ImgFrame::Type::YUV400p:
        case ImgFrame::Type::NV12:
        case ImgFrame::Type::NV21:
        case ImgFrame::Type::YUV420p: {
            const std::uint64_t stride = frame.getStride() != 0 ? frame.getStride() : static_cast<std::uint64_t>(frame.getWidth());
            const std::uint64_t offset = frame.fb.p1Offset;
            auto payload = frame.getData();
            // All terms are below 2^32, so the sums in 64 bits cannot overflow.
            if(width <= 0 || height <= 0 || stride < static_cast<std::uint64_t>(width)
               || offset + static_cast<std::uint64_t>(height - 1) * stride + static_cast<std::uint64_t>(width) > payload.size()) {
                throw std::runtime_error("frame payload of " + std::to_string(payload.size()) + " bytes is shorter than its " + std::to_string(width) + "x"
                                         + std::to_string(height) + " luma plane");
            }
            return cv::Mat(height, width, CV_8UC1, payload.data() + offset, static_cast<std::size_t>(stride));
        }
        case ImgFrame::Type::RGB161616:
            // Brought to 8 bits first, so that the grey image is the one an 8-bit colour frame of
            // the same picture gives.
            cv::cvtColor(utility::bgrOfRgb161616(frame), scratch, cv::COLOR_BGR2GRAY);
            return scratch;
        default: {
            cv::Mat picture = frame.getCvFrame();
            if(picture.type() == CV_8UC1) return picture;
            // The colour conversion takes no half floats.
            if(picture.depth() == CV_16F) picture.convertTo(picture, CV_32F);
            switch(picture.channels()) {
                case 3:
                    cv::cvtColor(picture, scratch, cv::COLOR_BGR2GRAY);
                    scratch.convertTo(scratch, CV_8U);
                    break;
                case 4:
                    cv::cvtColor(picture, scratch, cv::COLOR_BGRA2GRAY);
                    scratch.convertTo(scratch, CV_8U);
                    break;
                default: {
                    // A single channel of more than 8 bits: its upper byte.
                    const double scale = picture.depth() == CV_16U ? 1.0 / 256.0 : 1.0;
                    picture.convertTo(scratch, CV_8U, scale);
                }
            }
            return scratch;
        }
    }
}

}  // namespace engine
}  // namespace zel
