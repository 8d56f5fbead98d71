// The Stitching node: stitched inputs, checked settings shared with the host loop under a mutex,
// the build checks of the mask outputs, and the host loop that composes one panorama per group.
#include "zelvio/pipeline/node/Stitching.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/async_logger.h>

#include "pipeline/node/host/stitching/FixedPanoramaCompositor.hpp"
#include "pipeline/node/host/stitching/PanoramaEstimation.hpp"
#include "pipeline/node/host/stitching/PanoramaGeometry.hpp"
#include "pipeline/node/host/stitching/PlanarStitcher.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace node {

namespace {

// One valid registration of best-of-N estimation.
struct PanoramaCandidate {
    double score = 0.0;
    std::vector<cv::detail::CameraParams> cameras;
    std::vector<double> signature;
};

std::vector<double> signatureOf(const std::vector<cv::detail::CameraParams>& cameras) {
    std::vector<double> out;
    for(const auto& c : cameras) {
        out.push_back(c.focal);
        out.push_back(c.aspect);
        out.push_back(c.ppx);
        out.push_back(c.ppy);
        cv::Mat r;
        c.R.convertTo(r, CV_64F);
        for(int i = 0; i < 9; ++i) out.push_back(r.at<double>(i / 3, i % 3));
        cv::Mat t;
        c.t.convertTo(t, CV_64F);
        for(int i = 0; i < 3; ++i) out.push_back(t.total() == 3 ? t.at<double>(i) : 0.0);
    }
    return out;
}

bool overLimits(const cv::Rect& canvas, const StitchingProperties& p) {
    return canvas.width < 1 || canvas.height < 1 || static_cast<std::uint64_t>(canvas.width) > p.maxPanoramaWidth
           || static_cast<std::uint64_t>(canvas.height) > p.maxPanoramaHeight;
}

}  // namespace

// The host state kept across groups and reset in place after any setter.
struct Stitching::Impl {
    cv::Ptr<cv::Stitcher> stitcher;
    cv::Ptr<utilities::stitching::ScoringFeaturesMatcher> matcher;
    std::optional<PanoramaCandidate> bestCandidate;
    std::uint32_t validCandidates = 0;
    bool registrationWarned = false;
    bool estimateFixed = false;
    utilities::FixedPanoramaCompositor compositor;
    std::vector<ImgTransformation> preparedInputs;
    ImgTransformation panoramaTransformation;
    utilities::PlanarStitcher planar;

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

    void validatePreparedInputCalibration(const std::vector<ImgTransformation>& current) const {
        utilities::stitching::validateCalibratedInputs(current);
        if(current.size() != preparedInputs.size()) {
            throw std::runtime_error(fmt::format("Calibrated panorama was prepared for {} inputs, but the current group has {}", preparedInputs.size(), current.size()));
        }
        const auto close = [](float a, float b) { return std::abs(a - b) <= 1e-6f; };
        for(std::size_t i = 0; i < current.size(); ++i) {
            bool changed = !utilities::stitching::isUndistorted(current[i]) || current[i].getSize() != preparedInputs[i].getSize();
            const auto k = current[i].getIntrinsicMatrix();
            const auto kp = preparedInputs[i].getIntrinsicMatrix();
            const auto r = current[i].getExtrinsics().getRotationMatrix();
            const auto rp = preparedInputs[i].getExtrinsics().getRotationMatrix();
            for(int a = 0; a < 3 && !changed; ++a) {
                for(int b = 0; b < 3; ++b) {
                    if(!close(k[a][b], kp[a][b])) changed = true;
                    if(r.size() != 3 || rp.size() != 3 || r[a].size() != 3 || rp[a].size() != 3 || !close(r[a][b], rp[a][b])) changed = true;
                }
            }
            if(changed) throw std::runtime_error(fmt::format("Calibrated panorama input {} became distorted or changed its intrinsics, rotation, or size after preparation", i));
        }
    }

    utilities::stitching::PanoramaGeometry estimatedPanoramaGeometry(const std::vector<cv::Mat>& images, const StitchingProperties& properties) const {
        return utilities::stitching::computePanoramaGeometry(stitcher->cameras(), images, properties, stitcher->workScale());
    }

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

    void prepareEstimatedPanorama(const std::vector<cv::Mat>& images, const StitchingProperties& properties, const ImgTransformation& reference) {
        const auto cameras = stitcher->cameras();
        const auto extrinsics = utilities::stitching::panoramaExtrinsics(cameras.at(0), reference);
        prepareFixedPanorama(images, cameras, stitcher->workScale(), utilities::FixedPanoramaCompositor::Composition::BLENDED, properties, extrinsics);
    }

    // The output view of the planar projection as a transformation relative to the origin socket.
    ImgTransformation viewTransformation() const {
        const auto& view = planar.getResolvedView();
        Extrinsics extrinsics;
        extrinsics.setTransformationMatrix(view.pose, view.unit);
        extrinsics.toCameraSocket = planar.getOrigin();
        ImgTransformation t;
        t.sourceIntrinsicMatrix = view.intrinsics;
        t.sourceIntrinsicMatrixInv = matrix::getMatrixInverse(view.intrinsics);
        t.distortionModel = CameraModel::PERSPECTIVE;
        t.distortionCoefficients.clear();
        t.srcWidth = view.width;
        t.srcHeight = view.height;
        t.width = view.width;
        t.height = view.height;
        t.extrinsics = extrinsics;
        return t;
    }
};

Stitching::Stitching() : DeviceNodeCRTP(), inputs(sync->inputs) {}

Stitching::Stitching(std::unique_ptr<StitchingProperties> props)
    : DeviceNodeCRTP(std::move(props)),
      ownInputs_(std::make_unique<InputMap>(*this, "inputs", InputDescription{"", "", false, 10, {{DatatypeEnum::Buffer, true}}, false})),
      inputs(*ownInputs_) {
    initializeInputNames(properties.numInputs);
    initializeHostState();
}

Stitching::~Stitching() = default;

void Stitching::initializeInputNames(std::size_t count) {
    inputNames_.reserve(count);
    for(std::size_t i = 0; i < count; ++i) {
        auto name = fmt::format("input{}", i);
        auto& input = inputs[name];
        input.setBlocking(false);
        input.setMaxSize(4);
        inputNames_.push_back(std::move(name));
    }
}

std::shared_ptr<Stitching> Stitching::build(std::size_t count) {
    if(!inputNames_.empty()) throw std::runtime_error("Stitching node was already built");
    if(count < 2) throw std::runtime_error(fmt::format("Stitching node needs at least two inputs, got {}", count));
    initializeInputNames(count);
    properties.numInputs = static_cast<std::uint32_t>(count);
    return std::static_pointer_cast<Stitching>(shared_from_this());
}

std::shared_ptr<Stitching> Stitching::build(const std::vector<Output*>& sources) {
    for(std::size_t i = 0; i < sources.size(); ++i) {
        if(sources[i] == nullptr) throw std::runtime_error(fmt::format("Stitching source {} is null", i));
    }
    build(sources.size());
    for(std::size_t i = 0; i < sources.size(); ++i) sources[i]->link(inputs[inputNames_[i]]);
    return std::static_pointer_cast<Stitching>(shared_from_this());
}

std::size_t Stitching::getNumInputs() const {
    return inputNames_.size();
}

bool Stitching::runOnHost() const {
    return runOnHost_;
}

void Stitching::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
    if(!isCreatedFromProperties()) sync->setRunOnHost(runOnHost);
}

void Stitching::setSyncThreshold(std::chrono::nanoseconds threshold) {
    sync->setSyncThreshold(threshold);
}

template <typename Change>
void Stitching::changeSettings(Change&& change) {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    change(properties);
    hostStateInvalid_ = true;
}

void Stitching::setMode(Mode mode) {
    changeSettings([&](StitchingProperties& p) { p.mode = mode; });
}
Stitching::Mode Stitching::getMode() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.mode;
}

void Stitching::setPlane(const Plane& plane) {
    if(plane.normal.x == 0.0f && plane.normal.y == 0.0f && plane.normal.z == 0.0f) throw std::runtime_error("The plane normal must not be a zero vector");
    changeSettings([&](StitchingProperties& p) { p.plane = plane; });
}
void Stitching::setPlane(const Point3f& point, const Point3f& normal, LengthUnit unit) {
    setPlane(Plane{point, normal, unit});
}
std::optional<Stitching::Plane> Stitching::getPlane() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.plane;
}

void Stitching::setView(const VirtualCamera& view) {
    if(view.width == 0 || view.height == 0) throw std::runtime_error(fmt::format("The view must not be empty, got {}x{} pixels", view.width, view.height));
    // Written so that NaN focal lengths fail too.
    if(!(view.intrinsics[0][0] > 0.0f && view.intrinsics[1][1] > 0.0f)) throw std::runtime_error("The view needs a positive focal length");
    changeSettings([&](StitchingProperties& p) { p.view = view; });
}
void Stitching::setViewAuto() {
    changeSettings([](StitchingProperties& p) { p.view.reset(); });
}
std::optional<Stitching::VirtualCamera> Stitching::getView() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.view;
}

void Stitching::setMaxViewSize(std::uint32_t width, std::uint32_t height) {
    if(width == 0 || height == 0) throw std::runtime_error(fmt::format("The maximum view size must not be empty, got {}x{} pixels", width, height));
    changeSettings([&](StitchingProperties& p) {
        p.maxViewWidth = width;
        p.maxViewHeight = height;
    });
}

void Stitching::setMaxRange(float range, LengthUnit unit) {
    if(!(range > 0.0f)) throw std::runtime_error(fmt::format("The maximum range must be positive, got {}", range));
    // Stored in centimetres; units without a factor of their own count as metres.
    const float centimetres = range * 100.0f / getLengthUnitFactor(unit);
    changeSettings([&](StitchingProperties& p) { p.maxRange = centimetres; });
}
float Stitching::getMaxRange(LengthUnit unit) const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.maxRange * getLengthUnitFactor(unit) / 100.0f;
}

void Stitching::setMinIncidenceAngle(float degrees) {
    if(!(degrees >= 0.0f && degrees < 90.0f)) throw std::runtime_error(fmt::format("The minimum incidence angle must be within [0, 90) degrees, got {}", degrees));
    changeSettings([&](StitchingProperties& p) { p.minIncidenceAngle = degrees; });
}
float Stitching::getMinIncidenceAngle() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.minIncidenceAngle;
}

void Stitching::setCameraModel(CameraModel model) {
    if(model != CameraModel::EQUIRECTANGULAR && model != CameraModel::CYLINDRICAL && model != CameraModel::PERSPECTIVE) {
        throw std::invalid_argument(fmt::format("Stitching supports Equirectangular, Cylindrical and Perspective camera models, not {}", toString(model)));
    }
    changeSettings([&](StitchingProperties& p) { p.cameraModel = model; });
}
CameraModel Stitching::getCameraModel() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.cameraModel;
}

void Stitching::setUseInputCalibration(bool use) {
    changeSettings([&](StitchingProperties& p) { p.useInputCalibration = use; });
}
bool Stitching::getUseInputCalibration() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.useInputCalibration;
}

void Stitching::setContinuous(bool continuous) {
    changeSettings([&](StitchingProperties& p) { p.continuous = continuous; });
}
bool Stitching::getContinuous() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.continuous;
}

void Stitching::setEstimationFrames(std::uint32_t frames) {
    if(frames == 0) throw std::runtime_error("Stitching needs at least one estimation frame");
    changeSettings([&](StitchingProperties& p) { p.estimationFrames = frames; });
}
std::uint32_t Stitching::getEstimationFrames() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.estimationFrames;
}

void Stitching::setMaxPanoramaSize(std::uint32_t width, std::uint32_t height) {
    if(width == 0 || height == 0) throw std::runtime_error(fmt::format("The maximum panorama size must not be empty, got {}x{} pixels", width, height));
    changeSettings([&](StitchingProperties& p) {
        p.maxPanoramaWidth = width;
        p.maxPanoramaHeight = height;
    });
}

void Stitching::setPanoConfidenceThreshold(double threshold) {
    changeSettings([&](StitchingProperties& p) { p.panoConfidenceThreshold = threshold; });
}
double Stitching::getPanoConfidenceThreshold() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.panoConfidenceThreshold;
}

void Stitching::setSeamFinder(SeamFinder finder) {
    changeSettings([&](StitchingProperties& p) { p.seamFinder = finder; });
}
Stitching::SeamFinder Stitching::getSeamFinder() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.seamFinder;
}

void Stitching::resetTransform() {
    hostStateInvalid_ = true;
}

void Stitching::invalidateHostState() {
    hostStateInvalid_ = true;
}

void Stitching::initializeHostState() {
    hostState_ = std::make_shared<Impl>();
}

void Stitching::buildInternal() {
    initializeHostState();
    sync->out.link(inSync);
    sync->setRunOnHost(runOnHost_);
}

void Stitching::buildStage1() {
    const auto device = getDevice();
    if(device && device->getPlatform() == Platform::QEL2 && !runOnHost()) {
        setRunOnHost(true);
        logger->info("Stitching cannot run on-device on QEL2. Running on host.");
    }
    for(auto& [key, output] : outSourceMasks) {
        const bool used = !output.getConnections().empty() || !output.getQueueConnections().empty();
        if(!used) continue;
        bool calibratedPanorama = false;
        {
            std::lock_guard<std::mutex> lock(propertiesMutex_);
            calibratedPanorama = properties.mode == Mode::PANORAMA && properties.useInputCalibration;
        }
        if(!runOnHost() || !calibratedPanorama) throw std::invalid_argument("Stitching source masks require calibrated PANORAMA mode on the host");
        if(std::find(inputNames_.begin(), inputNames_.end(), key.second) == inputNames_.end()) {
            throw std::invalid_argument("Stitching source mask key must match a stitched input");
        }
    }
}

namespace {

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

bool inUse(const Node::Output& output) {
    return !output.getConnections().empty() || !output.getQueueConnections().empty();
}

}  // namespace

namespace {

void warnRegistrationFailureOnce(const std::shared_ptr<spdlog::async_logger>& logger, bool& warned, const std::string& reason) {
    if(!logger || warned) return;
    warned = true;
    logger->warn(
        "Panorama stitching could not register all inputs from image content (reason: {}). Ensure neighboring views overlap and contain distinct visual features. "
        "For calibrated fixed cameras, request undistorted outputs and call setUseInputCalibration(true).",
        reason);
}

using Logger = std::shared_ptr<spdlog::async_logger>;
using MaskOutputs = std::vector<std::pair<std::size_t, Node::Output*>>;
// Sends a source mask inside the node's output-blocked event.
using MaskSender = std::function<void(Node::Output&, const std::shared_ptr<ImgFrame>&)>;

bool composeCalibrated(const Logger& logger,
                       Stitching::Impl& state,
                       const StitchingProperties& snapshot,
                       const std::vector<cv::Mat>& images,
                       const std::vector<ImgTransformation>& transformations,
                       const std::shared_ptr<ImgFrame>& reference,
                       const MaskOutputs& maskOutputs,
                       const MaskSender& sendMask,
                       cv::Mat& panorama) {
    using Composition = utilities::FixedPanoramaCompositor::Composition;
    try {
        if(state.compositor.isPrepared()) {
            state.validatePreparedInputCalibration(transformations);
        } else {
            auto cameras = utilities::stitching::camerasFromInputCalibration(transformations);
            cv::Matx33d levelling = cv::Matx33d::eye();
            if(snapshot.cameraModel == CameraModel::CYLINDRICAL) levelling = utilities::stitching::levelCalibratedCameras(cameras);
            const auto geometry = utilities::stitching::computePanoramaGeometry(cameras, images, snapshot, 1.0);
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
            state.preparedInputs = transformations;
            for(const auto& [index, output] : maskOutputs) {
                auto mask = std::make_shared<ImgFrame>();
                mask->setCvFrame(state.compositor.getSourceMask(index), ImgFrame::Type::GRAY8);
                mask->setBufferMetadataFrom(reference);
                mask->setTransformation(state.panoramaTransformation);
                sendMask(*output, mask);
            }
            if(logger) {
                const auto size = state.compositor.getCanvasSize();
                logger->info("Calibrated panorama composition fixed at {}x{}; reusing warp maps with {} composition", size.width, size.height,
                             composition == Composition::DIRECT ? "direct" : "blended");
            }
        }
        panorama = state.compositor.compose(images);
        return true;
    } catch(const cv::Exception& e) {
        if(logger) logger->warn("Calibrated panorama stitching failed: {}", e.what());
    } catch(const std::exception& e) {
        if(logger) logger->warn("Calibrated panorama stitching rejected the current input group: {}", e.what());
    }
    state.compositor.reset();
    state.preparedInputs.clear();
    return false;
}

bool composeEstimated(const Logger& logger,
                      Stitching::Impl& state,
                      const StitchingProperties& snapshot,
                      const std::vector<cv::Mat>& images,
                      const std::vector<ImgTransformation>& transformations,
                      cv::Mat& panorama,
                      ImgTransformation& panoramaTransformation) {
    // Outside the group's error handling: a refused camera model ends the loop.
    if(!state.stitcher) state.createPanoramaStitcher(cv::Size(static_cast<int>(images.size()) * images[0].cols, images[0].rows), snapshot);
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
        if(snapshot.continuous) {
            state.matcher->resetScore();
            std::vector<cv::Mat> kept = images;
            std::vector<std::size_t> indices(images.size());
            for(std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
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
                const auto extrinsics = utilities::stitching::panoramaExtrinsics(cameras.at(0), transformations.at(indices.at(0)));
                panoramaTransformation = utilities::stitching::makePanoramaTransformation(geometry.roi.x, geometry.roi.y, geometry.roi.width, geometry.roi.height,
                                                                                          snapshot.cameraModel, geometry.warpScale, extrinsics);
                status = state.stitcher->composePanorama(kept, panorama);
            }
        } else if(state.estimateFixed) {
            panorama = state.compositor.compose(images);
            panoramaTransformation = state.panoramaTransformation;
        } else {
            state.matcher->resetScore();
            status = state.stitcher->estimateTransform(images);
            if(status == cv::Stitcher::OK) {
                const auto component = state.stitcher->component();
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
                const bool better = !state.bestCandidate || candidate.score > state.bestCandidate->score
                                    || (candidate.score == state.bestCandidate->score && candidate.signature < state.bestCandidate->signature);
                if(better) state.bestCandidate = std::move(candidate);
                ++state.validCandidates;
                if(state.validCandidates < snapshot.estimationFrames) return false;
                status = state.stitcher->setTransform(images, state.bestCandidate->cameras);
                if(status == cv::Stitcher::OK) {
                    state.prepareEstimatedPanorama(images, snapshot, transformations.at(0));
                    panorama = state.compositor.compose(images);
                    panoramaTransformation = state.panoramaTransformation;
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
        state.estimateFixed = false;
        state.compositor.reset();
        return false;
    }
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
        panorama.convertTo(converted, CV_8U);
        panorama = converted;
    }
    return true;
}

}  // namespace

void Stitching::run() {
    if(!hostState_) throw std::runtime_error("Stitching host state was not initialized");
    if(inputNames_.empty()) throw std::runtime_error("Stitching node was not built, call build() with the sources to stitch");
    std::vector<std::pair<std::size_t, Output*>> maskOutputs;
    for(auto& [key, output] : outSourceMasks) {
        if(!inUse(output)) continue;
        const auto found = std::find(inputNames_.begin(), inputNames_.end(), key.second);
        if(found == inputNames_.end()) throw std::runtime_error(fmt::format("Stitching source mask key {} is not an input", key.second));
        maskOutputs.emplace_back(static_cast<std::size_t>(found - inputNames_.begin()), &output);
    }
    bool modeLogged = false;
    Impl& state = *hostState_;

    while(mainLoop()) {
        std::shared_ptr<ADatatype> message;
        {
            auto blocked = inputBlockEvent();
            message = inSync.get<ADatatype>();
        }
        const auto group = std::dynamic_pointer_cast<MessageGroup>(message);
        if(!group) continue;

        StitchingProperties snapshot;
        bool invalid = false;
        {
            std::lock_guard<std::mutex> lock(propertiesMutex_);
            snapshot = properties;
            invalid = hostStateInvalid_.exchange(false);
        }
        if(invalid) state.reset();
        const bool calibratedPanorama = snapshot.mode == Mode::PANORAMA && snapshot.useInputCalibration;
        if(!maskOutputs.empty() && !calibratedPanorama) throw std::runtime_error("Stitching source masks require calibrated PANORAMA mode");
        if(!modeLogged && logger && snapshot.mode == Mode::PANORAMA) {
            if(snapshot.useInputCalibration) {
                logger->info("Panorama stitching using input calibration and coincident camera centers");
            } else if(snapshot.continuous) {
                logger->info("Panorama stitching running in continuous estimation mode");
            } else {
                logger->info("Panorama stitching running in best-of-{} mode; waiting for {} valid candidates before emitting panoramas", snapshot.estimationFrames,
                             snapshot.estimationFrames);
            }
            modeLogged = true;
        }

        // One image (3 channels) and one transformation per input, in input-name order.
        std::vector<cv::Mat> images;
        std::vector<ImgTransformation> transformations;
        std::shared_ptr<ImgFrame> reference;
        const auto names = group->getMessageNames();
        for(const auto& name : inputNames_) {
            if(std::find(names.begin(), names.end(), name) == names.end()) {
                throw std::runtime_error(fmt::format("Stitching input {} is missing from the synchronized group", name));
            }
            const auto frame = std::dynamic_pointer_cast<ImgFrame>((*group)[name]);
            if(!frame) throw std::runtime_error(fmt::format("Stitching input {} did not receive an ImgFrame", name));
            if(!reference) reference = frame;
            cv::Mat image = frame->getCvFrame();
            if(image.channels() == 1) {
                cv::Mat colour;
                cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
                image = colour;
            }
            images.push_back(image);
            transformations.push_back(frame->transformation);
        }

        cv::Mat panorama;
        ImgTransformation panoramaTransformation;
        if(snapshot.mode == Mode::PLANAR) {
            if(!state.planar.isPrepared()) state.planar.setConfig(planarConfig(snapshot));
            try {
                if(state.planar.isPrepared()) {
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
                continue;
            } catch(const std::runtime_error& e) {
                if(logger) logger->warn("Planar projection rejected the current input group: {}", e.what());
                state.planar.reset();
                continue;
            }
        } else if(snapshot.useInputCalibration) {
            const MaskSender sendMask = [this](Output& output, const std::shared_ptr<ImgFrame>& mask) {
                auto blocked = outputBlockEvent();
                output.send(mask);
            };
            if(!composeCalibrated(logger, state, snapshot, images, transformations, reference, maskOutputs, sendMask, panorama)) continue;
            panoramaTransformation = state.panoramaTransformation;
        } else {
            if(!composeEstimated(logger, state, snapshot, images, transformations, panorama, panoramaTransformation)) continue;
        }

        auto frame = std::make_shared<ImgFrame>();
        frame->setCvFrame(panorama, ImgFrame::Type::BGR888i);
        frame->setBufferMetadataFrom(reference);
        frame->setTransformation(panoramaTransformation);
        auto blocked = outputBlockEvent();
        out.send(frame);
    }
}

}  // namespace node
}  // namespace zel
