// The Stitching node: stitched inputs, checked settings shared with the host loop under a mutex,
// the build checks of the mask outputs, and the host loop that composes one panorama per group.
#include "zelvio/pipeline/node/Stitching.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/async_logger.h>

#include "pipeline/node/host/stitching/StitchingSession.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"

namespace zel {
namespace node {

// The host state kept across groups and reset in place after any setter.
struct Stitching::Impl {
    utilities::stitching::StitchingSession session;
};

// The inputs are those of the sync child, so a source linked to this node feeds the sync directly
// and the host loop sees complete groups on inSync.
Stitching::Stitching() : DeviceNodeCRTP(), inputs(sync->inputs) {}

// Rebuilds a node from stored properties. It owns its input map instead of borrowing the sync
// child's, and recreates the input names from the stored count. ownInputs_ has to be initialized
// before inputs, which refers to it.
Stitching::Stitching(std::unique_ptr<StitchingProperties> props)
    : DeviceNodeCRTP(std::move(props)),
      ownInputs_(std::make_unique<InputMap>(*this, "inputs", InputDescription{"", "", false, 10, {{DatatypeEnum::Buffer, true}}, false})),
      inputs(*ownInputs_) {
    initializeInputNames(properties.numInputs);
    initializeHostState();
}

Stitching::~Stitching() = default;

// Names the inputs by position, so a count of 3 gives input0, input1 and input2. Looking a name up
// in the map creates the input. The order of inputNames_ matters later: run identifies a mask's
// input by its index in this list.
void Stitching::initializeInputNames(std::size_t count) {
    inputNames_.reserve(count);
    for(std::size_t i = 0; i < count; ++i) {
        auto name = fmt::format("input{}", i);
        auto& input = inputs[name];
        input.setBlocking(false);
        input.setMaxSize(4);
        // The move comes last because the name is still needed as the map key above.
        inputNames_.push_back(std::move(name));
    }
}

std::shared_ptr<Stitching> Stitching::build(std::size_t count) {
    // A filled name list is the sign that the node was built, so a second build is refused before
    // it changes anything.
    if(!inputNames_.empty()) throw std::runtime_error("Stitching node was already built");
    if(count < 2) throw std::runtime_error(fmt::format("Stitching node needs at least two inputs, got {}", count));
    initializeInputNames(count);
    // Stored so that the constructor taking properties can create the same inputs again.
    properties.numInputs = static_cast<std::uint32_t>(count);
    return std::static_pointer_cast<Stitching>(shared_from_this());
}

std::shared_ptr<Stitching> Stitching::build(const std::vector<Output*>& sources) {
    // All sources are checked before the inputs are created. A null one therefore leaves the node
    // unbuilt, and build can be called again with a corrected list.
    for(std::size_t i = 0; i < sources.size(); ++i) {
        if(sources[i] == nullptr) throw std::runtime_error(fmt::format("Stitching source {} is null", i));
    }
    // Refuses a second build or fewer than two sources before the first link is made.
    build(sources.size());
    // Position decides the pairing: the first source goes to input0, the second to input1.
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
    // The sync child follows the node to the host or the device, so both run in the same place. A
    // node created from properties skips this.
    if(!isCreatedFromProperties()) sync->setRunOnHost(runOnHost);
}

void Stitching::setSyncThreshold(std::chrono::nanoseconds threshold) {
    sync->setSyncThreshold(threshold);
}

// The common path for the setters that change the properties. The change and the flag are made
// under one lock, and run copies the settings and clears the flag under the same lock. The loop
// therefore can't pick up new settings while keeping host state computed from the old ones.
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
    // As in the other checked setters, the test comes before changeSettings, so a refused value
    // leaves both the settings and the running host state alone. Only an exact zero vector is
    // refused; the normal need not have unit length.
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
    // Clears the stored view, so getView returns an empty optional until setView is called again.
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
    // Written as a negated comparison so that NaN is refused along with zero and negative ranges.
    if(!(range > 0.0f)) throw std::runtime_error(fmt::format("The maximum range must be positive, got {}", range));
    // Stored in centimetres; units without a factor of their own count as metres.
    const float centimetres = range * 100.0f / getLengthUnitFactor(unit);
    // The factor counts units per metre. With a factor of 1000, a range of 5000 becomes 5000 * 100
    // / 1000 = 500 centimetres.
    changeSettings([&](StitchingProperties& p) { p.maxRange = centimetres; });
}
float Stitching::getMaxRange(LengthUnit unit) const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    // The inverse of setMaxRange: with a factor of 1000, the stored 500 centimetres come back as
    // 500 * 1000 / 100 = 5000.
    return properties.maxRange * getLengthUnitFactor(unit) / 100.0f;
}

void Stitching::setMinIncidenceAngle(float degrees) {
    // Zero is allowed, 90 is not, and NaN fails both comparisons and is refused.
    if(!(degrees >= 0.0f && degrees < 90.0f)) throw std::runtime_error(fmt::format("The minimum incidence angle must be within [0, 90) degrees, got {}", degrees));
    changeSettings([&](StitchingProperties& p) { p.minIncidenceAngle = degrees; });
}
float Stitching::getMinIncidenceAngle() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return properties.minIncidenceAngle;
}

void Stitching::setCameraModel(CameraModel model) {
    // Lists the accepted models, so a camera model added to the enum later is refused until it is
    // named here.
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
    // This is the number of candidates in the best-of mode that run logs, so zero would leave
    // nothing to choose from.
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

// Changes no setting; it asks the loop to start over with the next group. The session isn't reset
// here because run may be using it at that moment.
void Stitching::resetTransform() {
    hostStateInvalid_ = true;
}

void Stitching::invalidateHostState() {
    hostStateInvalid_ = true;
}

void Stitching::initializeHostState() {
    hostState_ = std::make_shared<Impl>();
}

// Joins the sync child's output to the input that run reads, and hands the child the host choice
// made so far.
void Stitching::buildInternal() {
    initializeHostState();
    sync->out.link(inSync);
    sync->setRunOnHost(runOnHost_);
}

// The move to the host comes first because the mask check below asks where the node runs. On QEL2
// a node meant for the device therefore passes the host part of that check.
void Stitching::buildStage1() {
    const auto device = getDevice();
    if(device && device->getPlatform() == Platform::QEL2 && !runOnHost()) {
        // Goes through the setter rather than the field, so the sync child moves to the host too.
        setRunOnHost(true);
        logger->info("Stitching cannot run on-device on QEL2. Running on host.");
    }
    for(auto& [key, output] : outSourceMasks) {
        // A mask output can exist in the map without being connected. Such outputs are skipped and
        // put no demands on the mode.
        const bool used = !output.getConnections().empty() || !output.getQueueConnections().empty();
        if(!used) continue;
        bool calibratedPanorama = false;
        {
            // The lock covers just the two reads and is released before the test that may throw.
            std::lock_guard<std::mutex> lock(propertiesMutex_);
            calibratedPanorama = properties.mode == Mode::PANORAMA && properties.useInputCalibration;
        }
        if(!runOnHost() || !calibratedPanorama) throw std::invalid_argument("Stitching source masks require calibrated PANORAMA mode on the host");
        // The second part of the key names the input whose mask is wanted, so it must be one of
        // the names made by build, such as input0.
        if(std::find(inputNames_.begin(), inputNames_.end(), key.second) == inputNames_.end()) {
            throw std::invalid_argument("Stitching source mask key must match a stitched input");
        }
    }
}

namespace {

bool inUse(const Node::Output& output) {
    return !output.getConnections().empty() || !output.getQueueConnections().empty();
}

}  // namespace

// The host loop: wait for a synced group, copy the settings, reset the session if something
// changed, then let the session compose a frame and send it. The session belongs to this loop
// alone, so it is used without a lock.
void Stitching::run() {
    if(!hostState_) throw std::runtime_error("Stitching host state was not initialized");
    if(inputNames_.empty()) throw std::runtime_error("Stitching node was not built, call build() with the sources to stitch");
    // Pairs each connected mask output with the index of its input; a key naming input2 gives
    // index 2. The list is made once before the loop, so outputs connected later aren't served.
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
            // The inner block ends the input event as soon as a message arrives, so the time spent
            // stitching isn't counted as waiting for input.
            auto blocked = inputBlockEvent();
            message = inSync.get<ADatatype>();
        }
        const auto group = std::dynamic_pointer_cast<MessageGroup>(message);
        // Skips an empty message or one that isn't a group.
        if(!group) continue;

        StitchingProperties snapshot;
        bool invalid = false;
        {
            // Copies the settings and clears the flag in one step, then releases the lock so that
            // setters needn't wait for a whole panorama. A setter called during stitching takes
            // effect with the next group.
            std::lock_guard<std::mutex> lock(propertiesMutex_);
            snapshot = properties;
            // Reads and clears in one atomic step. resetTransform sets the flag without the lock,
            // and a separate read and write could lose its request.
            invalid = hostStateInvalid_.exchange(false);
        }
        if(invalid) state.session.reset();
        const bool calibratedPanorama = snapshot.mode == Mode::PANORAMA && snapshot.useInputCalibration;
        // buildStage1 checked this too, but the mode and the calibration setting can change while
        // the loop runs, so it is tested for each group.
        if(!maskOutputs.empty() && !calibratedPanorama) throw std::runtime_error("Stitching source masks require calibrated PANORAMA mode");
        // Logs the panorama variant once. The flag is set only in PANORAMA mode, so a node that
        // starts in another mode still logs when it is switched over.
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

        std::vector<std::size_t> maskInputs;
        for(const auto& entry : maskOutputs) maskInputs.push_back(entry.first);
        // Called by the session with an input index and its mask. The search goes on after a match
        // because keys that differ in their first part can name the same input, and each of those
        // outputs gets the mask.
        const auto sendMask = [&](std::size_t index, const std::shared_ptr<ImgFrame>& mask) {
            for(const auto& [position, output] : maskOutputs) {
                if(position != index) continue;
                auto blocked = outputBlockEvent();
                output->send(mask);
            }
        };
        const auto frame = state.session.process(*group, inputNames_, snapshot, maskInputs, sendMask, logger.get());
        // The session may return no frame for a group, as when best-of mode is still collecting
        // candidates. Nothing is sent then, and the loop waits for the next group.
        if(!frame) continue;
        auto blocked = outputBlockEvent();
        out.send(frame);
    }
}

}  // namespace node
}  // namespace zel
