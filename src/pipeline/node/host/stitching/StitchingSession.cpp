// The Stitching node's host engine for one synchronised group, with the state kept between groups.
#include "pipeline/node/host/stitching/StitchingSession.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "opencv/WidePicture.hpp"
#include "pipeline/node/host/stitching/FixedPanoramaCompositor.hpp"
#include "pipeline/node/host/stitching/PanoramaEstimation.hpp"
#include "pipeline/node/host/stitching/PanoramaGeometry.hpp"
#include "pipeline/node/host/stitching/PlanarStitcher.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace utilities {
namespace stitching {

namespace {

// One valid registration of best-of-N estimation.
struct PanoramaCandidate {
    // Sum quality reported by the matcher for this registration; the highest one wins, and
    // `signature` settles equal scores.
    double score = 0.0;
    std::vector<cv::detail::CameraParams> cameras;
    std::vector<double> signature;
};

// Flattens the cameras into 16 numbers each: focal, aspect, ppx and ppy, then R row by row, then
// t. Two cameras give 32 values. std::vector compares them lexicographically, which gives
// candidates with equal scores a fixed order that does not depend on which group arrived first.
std::vector<double> signatureOf(const std::vector<cv::detail::CameraParams>& cameras) {
    std::vector<double> out;
    for(const auto& c : cameras) {
        out.push_back(c.focal);
        out.push_back(c.aspect);
        out.push_back(c.ppx);
        out.push_back(c.ppy);
        cv::Mat r;
        // Converted to double first because `at<double>` reads the raw element type; a float
        // rotation read directly would give meaningless numbers.
        c.R.convertTo(r, CV_64F);
        for(int i = 0; i < 9; ++i) out.push_back(r.at<double>(i / 3, i % 3));
        cv::Mat t;
        c.t.convertTo(t, CV_64F);
        // A translation without exactly three elements counts as zeros, so the signature keeps 16
        // values per camera and the positions of later cameras do not shift.
        for(int i = 0; i < 3; ++i) out.push_back(t.total() == 3 ? t.at<double>(i) : 0.0);
    }
    return out;
}

bool overLimits(const cv::Rect& canvas, const StitchingProperties& p) {
    // An empty canvas counts as over the limits too. The tests below 1 run first, so a negative
    // size never reaches the cast to unsigned, where it would become a huge number. A canvas
    // exactly as large as the maximum is accepted.
    return canvas.width < 1 || canvas.height < 1 || static_cast<std::uint64_t>(canvas.width) > p.maxPanoramaWidth
           || static_cast<std::uint64_t>(canvas.height) > p.maxPanoramaHeight;
}


// The settings reach the planar stitcher through this copy, made while it is unprepared; a setting
// that is not copied here would silently keep its default from `Config`.
utilities::PlanarStitcher::Config planarConfig(const StitchingProperties& p) {
    utilities::PlanarStitcher::Config config;
    config.plane = p.plane;
    config.view = p.view;
    config.maxViewWidth = p.maxViewWidth;
    config.maxViewHeight = p.maxViewHeight;
    config.maxRange = p.maxRange;
    config.minIncidenceAngle = p.minIncidenceAngle;
    config.seamFinder = p.seamFinder;
    return config;
}

}  // namespace

struct StitchingSession::Impl {
    // Null until the first group that has to be registered from image content; that is the sign to
    // create it. `matcher` is made in the same call, so the two are replaced and released
    // together.
    cv::Ptr<cv::Stitcher> stitcher;
    cv::Ptr<utilities::stitching::ScoringFeaturesMatcher> matcher;
    // The best registration so far and the number of valid ones outlive single groups. They are
    // cleared by `reset()`, not by a failed composition.
    std::optional<PanoramaCandidate> bestCandidate;
    std::uint32_t validCandidates = 0;
    bool registrationWarned = false;
    // True once the estimated panorama has been composed successfully with the fixed compositor;
    // from then on groups skip registration.
    bool estimateFixed = false;
    // Used by the calibrated and the estimated mode alike, through `prepareFixedPanorama`.
    // `panoramaTransformation` describes its canvas and is rewritten at each preparation, so it
    // has meaning only while the compositor is prepared.
    utilities::FixedPanoramaCompositor compositor;
    // The transformations the calibrated panorama was built from, against which later groups are
    // compared. Filled and cleared together with the compositor in the calibrated mode.
    std::vector<ImgTransformation> preparedInputs;
    ImgTransformation panoramaTransformation;
    utilities::PlanarStitcher planar;

    // Returns to the state before the first group. The warning flag is cleared as well, so a
    // registration failure after a reset is reported again.
    void reset() {
        stitcher.release();
        matcher.release();
        bestCandidate.reset();
        validCandidates = 0;
        registrationWarned = false;
        estimateFixed = false;
        compositor.reset();
        preparedInputs.clear();
        planar.reset();
    }

    void createPanoramaStitcher(const cv::Size& size, const StitchingProperties& properties) {
        // The stitcher is kept even when the warper is refused, as the set-up leaves it.
        stitcher.release();
        matcher.release();
        auto made = utilities::stitching::createPanoramaStitcher(size, properties);
        stitcher = made.stitcher;
        matcher = made.matcher;
    }

    // Throws when a group no longer fits the cached warp maps, which were computed from size,
    // intrinsics and rotation. Translation is not compared. The caller turns the exception into a
    // dropped group and a new preparation.
    void validatePreparedInputCalibration(const std::vector<ImgTransformation>& current) const {
        utilities::stitching::validateCalibratedInputs(current);
        if(current.size() != preparedInputs.size()) {
            throw std::runtime_error(fmt::format("Calibrated panorama was prepared for {} inputs, but the current group has {}", preparedInputs.size(), current.size()));
        }
        // The tolerance is absolute. For rotation entries up to 1 it absorbs rounding, but a focal
        // length near 1000 has float steps of about 0.00006, so there only equal values pass. A
        // NaN fails the comparison and counts as changed.
        const auto close = [](float a, float b) { return std::abs(a - b) <= 1e-6f; };
        for(std::size_t i = 0; i < current.size(); ++i) {
            // Starts with the cheap checks; when one already fails, the loop condition below skips
            // the matrix comparison altogether.
            bool changed = !utilities::stitching::isUndistorted(current[i]) || current[i].getSize() != preparedInputs[i].getSize();
            const auto k = current[i].getIntrinsicMatrix();
            const auto kp = preparedInputs[i].getIntrinsicMatrix();
            const auto r = current[i].getExtrinsics().getRotationMatrix();
            const auto rp = preparedInputs[i].getExtrinsics().getRotationMatrix();
            for(int a = 0; a < 3 && !changed; ++a) {
                for(int b = 0; b < 3; ++b) {
                    if(!close(k[a][b], kp[a][b])) changed = true;
                    // The size tests come before the element access and short-circuit it, so a
                    // missing or incomplete rotation matrix counts as a change instead of being
                    // read out of bounds.
                    if(r.size() != 3 || rp.size() != 3 || r[a].size() != 3 || rp[a].size() != 3 || !close(r[a][b], rp[a][b])) changed = true;
                }
            }
            if(changed) throw std::runtime_error(fmt::format("Calibrated panorama input {} became distorted or changed its intrinsics, rotation, or size after preparation", i));
        }
    }

    // The stitcher's cameras are expressed at its registration resolution, so its work scale has
    // to go along with them for the size at full image resolution to come out.
    utilities::stitching::PanoramaGeometry estimatedPanoramaGeometry(const std::vector<cv::Mat>& images, const StitchingProperties& properties) const {
        return utilities::stitching::computePanoramaGeometry(stitcher->cameras(), images, properties, stitcher->workScale());
    }

    // Common last step of both fixed modes. The order matters: the configuration comes before
    // `prepare`, and the canvas and warper scale are read after it. The canvas may start at a
    // nonzero or negative x and y, which is why its corner is passed on with its size.
    void prepareFixedPanorama(const std::vector<cv::Mat>& images,
                              const std::vector<cv::detail::CameraParams>& cameras,
                              double registrationScale,
                              utilities::FixedPanoramaCompositor::Composition composition,
                              const StitchingProperties& properties,
                              const Extrinsics& extrinsics) {
        utilities::FixedPanoramaCompositor::Config config;
        config.cameraModel = properties.cameraModel;
        config.seamFinder = properties.seamFinder;
        config.composeMegapix = -1.0;
        config.seamMegapix = 0.1;
        config.composition = composition;
        compositor.setConfig(config);
        compositor.prepare(images, cameras, registrationScale);
        const auto canvas = compositor.getCanvas();
        panoramaTransformation = utilities::stitching::makePanoramaTransformation(canvas.x, canvas.y, canvas.width, canvas.height, properties.cameraModel,
                                                                                  compositor.getWarperScale(), extrinsics);
    }

    // Reads the cameras back from the stitcher, so the chosen ones must have been put there with
    // `setTransform` first. Camera 0 must belong to the input behind `reference`, which holds
    // because this path requires that every input matched.
    void prepareEstimatedPanorama(const std::vector<cv::Mat>& images, const StitchingProperties& properties, const ImgTransformation& reference) {
        const auto cameras = stitcher->cameras();
        const auto extrinsics = utilities::stitching::panoramaExtrinsics(cameras.at(0), reference);
        prepareFixedPanorama(images, cameras, stitcher->workScale(), utilities::FixedPanoramaCompositor::Composition::BLENDED, properties, extrinsics);
    }

    // The output view of the planar projection as a transformation relative to the origin socket.
    ImgTransformation viewTransformation() const {
        const auto& view = planar.getResolvedView();
        Extrinsics extrinsics;
        // Pose and unit are passed together, as the view's translation is given in the view's own
        // unit.
        extrinsics.setTransformationMatrix(view.pose, view.unit);
        extrinsics.toCameraSocket = planar.getOrigin();
        ImgTransformation t;
        t.sourceIntrinsicMatrix = view.intrinsics;
        // The inverse is stored beside the matrix and must be renewed with it; changing one alone
        // would make projecting and unprojecting disagree.
        t.sourceIntrinsicMatrixInv = matrix::getMatrixInverse(view.intrinsics);
        t.distortionModel = CameraModel::PERSPECTIVE;
        t.distortionCoefficients.clear();
        // Source and output size are the same because the mosaic is rendered directly at the
        // view's size, with no crop or resize in between.
        t.srcWidth = view.width;
        t.srcHeight = view.height;
        t.width = view.width;
        t.height = view.height;
        t.extrinsics = extrinsics;
        return t;
    }
};

namespace {

// Without a logger the flag stays unset, so the warning is still due if a later call brings one.
// The flag belongs to the session and limits the warning to one until `reset()`.
void warnRegistrationFailureOnce(spdlog::logger* logger, bool& warned, const std::string& reason) {
    if(!logger || warned) return;
    warned = true;
    logger->warn(
        "Panorama stitching could not register all inputs from image content (reason: {}). Ensure neighboring views overlap and contain distinct visual features. "
        "For calibrated fixed cameras, request undistorted outputs and call setUseInputCalibration(true).",
        reason);
}

using Logger = spdlog::logger*;
using MaskSender = StitchingSession::MaskSender;

// The first accepted group fixes cameras, canvas and maps; later groups are checked against its
// calibration and composed with the same maps. Returns false when the group gives no panorama, and
// leaves the state ready for the next group to prepare again.
bool composeCalibrated(const Logger& logger,
                       StitchingSession::Impl& state,
                       const StitchingProperties& snapshot,
                       const std::vector<cv::Mat>& images,
                       const std::vector<ImgTransformation>& transformations,
                       const std::shared_ptr<ImgFrame>& reference,
                       const std::vector<std::size_t>& maskInputs,
                       const MaskSender& sendMask,
                       cv::Mat& panorama) {
    using Composition = utilities::FixedPanoramaCompositor::Composition;
    try {
        if(state.compositor.isPrepared()) {
            state.validatePreparedInputCalibration(transformations);
        } else {
            auto cameras = utilities::stitching::camerasFromInputCalibration(transformations);
            cv::Matx33d levelling = cv::Matx33d::eye();
            // Levelling has to precede the geometry and the extrinsics, and its rotation is handed
            // to the latter so that the published pose matches the panorama. Other camera models
            // keep the identity.
            if(snapshot.cameraModel == CameraModel::CYLINDRICAL) levelling = utilities::stitching::levelCalibratedCameras(cameras);
            const auto geometry = utilities::stitching::computePanoramaGeometry(cameras, images, snapshot, 1.0);
            // Checked before the compositor allocates anything for the canvas. Nothing is prepared
            // at this point, so returning here needs no clean-up, and the next group is tried
            // afresh.
            if(overLimits(geometry.roi, snapshot)) {
                if(logger) {
                    logger->debug("Stitching rejected a {}x{} calibrated panorama exceeding the configured {}x{} maximum", geometry.roi.width, geometry.roi.height,
                                  snapshot.maxPanoramaWidth, snapshot.maxPanoramaHeight);
                }
                return false;
            }
            const Composition composition = snapshot.seamFinder == StitchingProperties::SeamFinder::NONE ? Composition::DIRECT : Composition::BLENDED;
            const auto extrinsics = utilities::stitching::calibratedPanoramaExtrinsics(transformations, levelling);
            state.prepareFixedPanorama(images, cameras, 1.0, composition, snapshot, extrinsics);
            // Stored only after the preparation succeeded, so the comparison for later groups
            // refers to the inputs that the maps were really built from.
            state.preparedInputs = transformations;
            // Masks go out once per preparation, not per group, because they stay the same while
            // the maps are reused. They are sent before this group is composed, and again if a
            // failure leads to a new preparation.
            for(const std::size_t index : maskInputs) {
                auto mask = std::make_shared<ImgFrame>();
                mask->setCvFrame(state.compositor.getSourceMask(index), ImgFrame::Type::GRAY8);
                mask->setBufferMetadataFrom(reference);
                mask->setTransformation(state.panoramaTransformation);
                sendMask(index, mask);
            }
            if(logger) {
                const auto size = state.compositor.getCanvasSize();
                logger->info("Calibrated panorama composition fixed at {}x{}; reusing warp maps with {} composition", size.width, size.height,
                             composition == Composition::DIRECT ? "direct" : "blended");
            }
        }
        panorama = state.compositor.compose(images);
        // The handlers below are the sole way to the clean-up after them. cv::Exception derives
        // from std::exception, so it has to be caught first to keep its own message.
        return true;
    } catch(const cv::Exception& e) {
        if(logger) logger->warn("Calibrated panorama stitching failed: {}", e.what());
    } catch(const std::exception& e) {
        if(logger) logger->warn("Calibrated panorama stitching rejected the current input group: {}", e.what());
    }
    // Both are dropped together. If the calibration changed, the group that brought the change is
    // lost, and the next one prepares from the new values.
    state.compositor.reset();
    state.preparedInputs.clear();
    return false;
}

bool composeEstimated(const Logger& logger,
                      StitchingSession::Impl& state,
                      const StitchingProperties& snapshot,
                      const std::vector<cv::Mat>& images,
                      const std::vector<ImgTransformation>& transformations,
                      cv::Mat& panorama,
                      ImgTransformation& panoramaTransformation) {
    // Outside the group's error handling: a refused camera model ends the loop.
    if(!state.stitcher) state.createPanoramaStitcher(cv::Size(static_cast<int>(images.size()) * images[0].cols, images[0].rows), snapshot);
    // Cleared once this group has reported a partial match, so a failure status later in the same
    // group does not ask for a second warning.
    bool warnFlag = true;
    int status = cv::Stitcher::OK;
    const auto rejected = [&](const cv::Rect& canvas) {
        if(logger) {
            logger->debug("Stitching rejected a {}x{} panorama exceeding the configured {}x{} maximum", canvas.width, canvas.height, snapshot.maxPanoramaWidth,
                          snapshot.maxPanoramaHeight);
        }
    };
    const auto unmatched = [&](std::size_t used, std::size_t all) {
        if(logger) logger->debug("Stitching used {} of {} inputs, the rest did not match confidently", used, all);
    };
    try {
        // Continuous mode registers each group anew and keeps no panorama between groups, so size
        // and pose of the output may differ from one group to the next.
        if(snapshot.continuous) {
            state.matcher->resetScore();
            std::vector<cv::Mat> kept = images;
            // `indices` maps positions in `kept` back to the original inputs. With four inputs, a
            // first component {1, 2, 3} gives indices {1, 2, 3}; a second one of {0, 2} then gives
            // {1, 3}, so camera 0 belongs to input 1.
            std::vector<std::size_t> indices(images.size());
            for(std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
            // Registers again with just the inputs that matched, until all the remaining ones
            // match each other. Each further round has fewer images, and the stitcher returns an
            // error status when too few are left, so the loop ends.
            for(;;) {
                status = state.stitcher->estimateTransform(kept);
                if(status != cv::Stitcher::OK) break;
                const auto component = state.stitcher->component();
                if(component.size() == kept.size()) break;
                unmatched(component.size(), kept.size());
                if(warnFlag) {
                    warnRegistrationFailureOnce(logger, state.registrationWarned, "some inputs did not match confidently");
                    warnFlag = false;
                }
                std::vector<cv::Mat> fewer;
                std::vector<std::size_t> mapped;
                for(const int c : component) {
                    fewer.push_back(kept[static_cast<std::size_t>(c)]);
                    mapped.push_back(indices[static_cast<std::size_t>(c)]);
                }
                kept = std::move(fewer);
                indices = std::move(mapped);
            }
            if(status == cv::Stitcher::OK) {
                const auto cameras = state.stitcher->cameras();
                const auto geometry = utilities::stitching::computePanoramaGeometry(cameras, kept, snapshot, state.stitcher->workScale());
                if(overLimits(geometry.roi, snapshot)) {
                    rejected(geometry.roi);
                    return false;
                }
                // The pose comes from the first input that is left, which need not be input 0;
                // using `transformations.at(0)` here would place the panorama by a camera that may
                // have been discarded.
                const auto extrinsics = utilities::stitching::panoramaExtrinsics(cameras.at(0), transformations.at(indices.at(0)));
                panoramaTransformation = utilities::stitching::makePanoramaTransformation(geometry.roi.x, geometry.roi.y, geometry.roi.width, geometry.roi.height,
                                                                                          snapshot.cameraModel, geometry.warpScale, extrinsics);
                status = state.stitcher->composePanorama(kept, panorama);
            }
        } else if(state.estimateFixed) {
            // Neither registration nor a comparison of the transformations happens here; the fixed
            // cameras hold until an exception or a `reset()`.
            panorama = state.compositor.compose(images);
            panoramaTransformation = state.panoramaTransformation;
        } else {
            state.matcher->resetScore();
            status = state.stitcher->estimateTransform(images);
            if(status == cv::Stitcher::OK) {
                const auto component = state.stitcher->component();
                // A fixed panorama needs every input, unlike the continuous mode. Such a group is
                // dropped without counting as a candidate, and so is one whose canvas is too
                // large.
                if(component.size() < images.size()) {
                    unmatched(component.size(), images.size());
                    warnRegistrationFailureOnce(logger, state.registrationWarned, "some inputs did not match confidently");
                    return false;
                }
                const auto geometry = state.estimatedPanoramaGeometry(images, snapshot);
                if(overLimits(geometry.roi, snapshot)) {
                    rejected(geometry.roi);
                    return false;
                }
                PanoramaCandidate candidate;
                candidate.cameras = state.stitcher->cameras();
                candidate.score = state.matcher->score();
                candidate.signature = signatureOf(candidate.cameras);
                // With scores 1.2, 1.5 and 1.5, the second replaces the first, and the third
                // replaces the second only if its signature is smaller.
                const bool better = !state.bestCandidate || candidate.score > state.bestCandidate->score
                                    || (candidate.score == state.bestCandidate->score && candidate.signature < state.bestCandidate->signature);
                if(better) state.bestCandidate = std::move(candidate);
                ++state.validCandidates;
                // Groups before the last needed candidate give no output even though they
                // registered. With `estimationFrames` at 3, the third valid group is the first to
                // yield a panorama.
                if(state.validCandidates < snapshot.estimationFrames) return false;
                // The stitcher still holds the cameras of the current group, while the best ones
                // may stem from an earlier group. They are put back here because the preparation
                // reads them from the stitcher.
                status = state.stitcher->setTransform(images, state.bestCandidate->cameras);
                if(status == cv::Stitcher::OK) {
                    state.prepareEstimatedPanorama(images, snapshot, transformations.at(0));
                    panorama = state.compositor.compose(images);
                    panoramaTransformation = state.panoramaTransformation;
                    // Set after the first composition has succeeded, so an exception in the
                    // preparation or composition cannot leave later groups relying on a half-built
                    // compositor.
                    state.estimateFixed = true;
                    if(logger) {
                        const auto size = state.compositor.getCanvasSize();
                        logger->info("Panorama composition fixed at {}x{}; reusing warp maps, seams and exposure parameters", size.width, size.height);
                    }
                }
            }
        }
    } catch(const std::exception& e) {
        if(logger) logger->warn("Stitching failed: {}", e.what());
        // The best candidate and the count are kept, so the next group that registers completely
        // goes straight on to a new preparation instead of collecting all the candidates again.
        state.estimateFixed = false;
        state.compositor.reset();
        return false;
    }
    // Statuses from estimating, setting and composing all end up here; the fixed branch leaves the
    // status at OK and passes through.
    if(status != cv::Stitcher::OK) {
        const auto reason = utilities::stitching::stitcherStatusReason(status);
        if(warnFlag) warnRegistrationFailureOnce(logger, state.registrationWarned, reason);
        if(logger) logger->debug("Stitching failed: {}", reason);
        return false;
    }
    if(panorama.empty()) {
        if(logger) logger->debug("Stitching failed: {}", utilities::stitching::stitcherStatusReason(cv::Stitcher::OK));
        return false;
    }
    if(panorama.depth() != CV_8U) {
        cv::Mat converted;
        // Conversion to 8 bits saturates instead of wrapping: -5 becomes 0 and 300 becomes 255.
        panorama.convertTo(converted, CV_8U);
        panorama = converted;
    }
    return true;
}

// The 8-bit BGR picture the stitcher works on. getCvFrame keeps a 16-bit RGB frame in its own RGB
// order with its samples over the full 16-bit range, and gives half-float colour as half floats:
// both would reach the stitcher as other pictures than the one the frame shows.
cv::Mat stitchedPicture(ImgFrame& frame) {
    if(frame.getType() == ImgFrame::Type::RGB161616) return utility::bgrOfRgb161616(frame);
    cv::Mat image = frame.getCvFrame();
    // No scale factor is applied, so half-float samples are taken to lie between 0 and 255
    // already; 127.6 becomes 128.
    if(image.depth() == CV_16F) image.convertTo(image, CV_8U);
    // Gray images are expanded to three equal channels, as the planar composition requires
    // 3-channel input and colour and gray cameras may be mixed.
    if(image.channels() == 1) {
        cv::Mat colour;
        cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
        image = colour;
    }
    return image;
}

}  // namespace

StitchingSession::StitchingSession() : impl_(std::make_unique<Impl>()) {}

// Defined here, where `Impl` is a complete type, because the unique_ptr needs its full definition
// to delete it.
StitchingSession::~StitchingSession() = default;

void StitchingSession::reset() {
    impl_->reset();
}

// Returns null for a group that cannot be stitched, which the caller can skip. A missing input, a
// wrong message type or an invalid planar configuration is thrown to the caller instead.
std::shared_ptr<ImgFrame> StitchingSession::process(MessageGroup& group,
                                                    const std::vector<std::string>& inputNames,
                                                    const StitchingProperties& snapshot,
                                                    const std::vector<std::size_t>& maskInputs,
                                                    const MaskSender& sendMask,
                                                    spdlog::logger* logger) {
    Impl& state = *impl_;
    // One image (3 channels) and one transformation per input, in input-name order.
    std::vector<cv::Mat> images;
    std::vector<ImgTransformation> transformations;
    std::shared_ptr<ImgFrame> reference;
    const auto names = group.getMessageNames();
    // The order of `inputNames` gives the images their indices, which `maskInputs` and the
    // transformations share. The first input also becomes the reference for the output's metadata.
    for(const auto& name : inputNames) {
        if(std::find(names.begin(), names.end(), name) == names.end()) {
            throw std::runtime_error(fmt::format("Stitching input {} is missing from the synchronized group", name));
        }
        const auto frame = std::dynamic_pointer_cast<ImgFrame>(group[name]);
        // The cast yields null both for another message type and for an empty pointer, so one test
        // covers both.
        if(!frame) throw std::runtime_error(fmt::format("Stitching input {} did not receive an ImgFrame", name));
        if(!reference) reference = frame;
        images.push_back(stitchedPicture(*frame));
        transformations.push_back(frame->transformation);
    }

    cv::Mat panorama;
    ImgTransformation panoramaTransformation;
    if(snapshot.mode == StitchingProperties::Mode::PLANAR) {
        // `setConfig` drops the preparation, so calling it for each group would rebuild the maps
        // every time. Changed planar settings therefore take effect only after a reset. It stands
        // outside the try block so that a bad setting reaches the caller.
        if(!state.planar.isPrepared()) state.planar.setConfig(planarConfig(snapshot));
        try {
            if(state.planar.isPrepared()) {
                // Throws if a transformation differs from the prepared ones. The handler below
                // resets the planar stitcher, so this group is lost and the next one prepares with
                // the new transformations.
                state.planar.validateTransformations(transformations);
            } else {
                state.planar.prepare(transformations);
                if(logger) {
                    const auto& view = state.planar.getResolvedView();
                    logger->info("Planar projection rendering {}x{} pixels relative to origin {}", view.width, view.height, toString(state.planar.getOrigin()));
                }
            }
            panorama = state.planar.compose(images);
            panoramaTransformation = state.viewTransformation();
        } catch(const cv::Exception& e) {
            if(logger) logger->warn("Planar projection failed: {}", e.what());
            state.planar.reset();
            return nullptr;
        } catch(const std::runtime_error& e) {
            if(logger) logger->warn("Planar projection rejected the current input group: {}", e.what());
            state.planar.reset();
            return nullptr;
        }
    } else if(snapshot.useInputCalibration) {
        if(!composeCalibrated(logger, state, snapshot, images, transformations, reference, maskInputs, sendMask, panorama)) return nullptr;
        panoramaTransformation = state.panoramaTransformation;
    } else {
        if(!composeEstimated(logger, state, snapshot, images, transformations, panorama, panoramaTransformation)) return nullptr;
    }

    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(panorama, ImgFrame::Type::BGR888i);
    frame->setBufferMetadataFrom(reference);
    // The frame carries the transformation of the panorama or view, not that of the reference
    // input, so that its pixels can be related to the cameras.
    frame->setTransformation(panoramaTransformation);
    return frame;
}

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
