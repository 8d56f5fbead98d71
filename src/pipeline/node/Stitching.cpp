// The Stitching node: stitched inputs, checked settings shared with the host loop under a mutex,
// the build checks of the mask outputs, and the host loop that composes one panorama per group.
#include "zelvio/pipeline/node/Stitching.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/async_logger.h>

#include "pipeline/node/host/stitching/PlanarStitcher.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace node {

// The host state kept across groups and reset in place after any setter.
struct Stitching::Impl {
    utilities::PlanarStitcher planar;
    /// Panoramas from image content or calibration are not composed by this build; said once.
    bool panoramaWarned = false;

    void reset() {
        planar.reset();
        panoramaWarned = false;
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
        } else {
            // Panoramas from image content or from the input calibration are not composed by this
            // build: say so once per host state instead of dropping groups silently.
            if(!state.panoramaWarned && logger) {
                logger->warn("Stitching: PANORAMA mode is not composed on the host in this build; use PLANAR mode, or run the node on the device");
            }
            state.panoramaWarned = true;
            continue;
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
