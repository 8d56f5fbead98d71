// The time-of-flight group: children per device generation, the profile check before any change,
// and the build-time checks of what each generation supports.
#include "zelvio/pipeline/node/ToF.hpp"

#include <stdexcept>

#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

namespace {
// Combines the time-of-flight block with one helper that depends on the device generation: image
// filters on QEL2, a camera on QEL4. The constructor binds the outputs to whichever child delivers
// them, build sets up the block, then the camera, then the filters, and postBuildStage checks the
// finished links against what the generation supports. Without a device there is no platform, and
// the steps tied to a generation are skipped.
std::optional<Platform> platformOf(const std::shared_ptr<Device>& device) {
    if(!device) return std::nullopt;
    return device->getPlatform();
}

bool isPlatform(const std::shared_ptr<Device>& device, Platform platform) {
    const auto actual = platformOf(device);
    return actual && *actual == platform;
}

// Profiles and filter presets are cast into each other by number, so both enums must agree on the
// values 0 to 2.
bool isKnownProfile(std::uint32_t value) {
    return value <= 2;
}
}  // namespace

// Members are initialised in the order of their declaration, not of this list, so imageFilter has
// to be declared before the members that test it. On QEL2 depth is the filtered output and
// rawDepth the block's own; elsewhere depth is the block's own and rawDepth a placeholder. Without
// filters both filter pointers are null.
ToF::ToF(const std::shared_ptr<Device>& device)
    : DeviceNodeGroup(device),
      imageFilter(isPlatform(device, Platform::QEL2) ? std::make_unique<Subnode<ImageFilters>>(*this, "imageFilter") : nullptr),
      autoCamera(isPlatform(device, Platform::QEL4) ? std::make_unique<Subnode<Camera>>(*this, "autoCamera") : nullptr),
      rawDepth(isPlatform(device, Platform::QEL2) ? tofBase->depth : rawDepthPlaceholder_),
      depth(imageFilter ? (*imageFilter)->output : tofBase->depth),
      amplitude(tofBase->amplitude),
      intensity(tofBase->intensity),
      confidence(tofBase->confidence),
      phase(tofBase->phase),
      raw(tofBase->raw),
      tofBaseInputConfig(tofBase->inputConfig),
      inputConfig(tofBase->inputConfig),
      imageFiltersInputConfig(imageFilter ? &(*imageFilter)->inputConfig : nullptr),
      tofBaseNode(*tofBase),
      imageFilterNode(imageFilter ? imageFilter->operator->() : nullptr) {}

ToF::~ToF() = default;

std::optional<Platform> ToF::platform() const {
    return platformOf(getDevice());
}

void ToF::buildInternal() {
    // Feeds the filters from the same output that rawDepth exposes, so both versions are
    // available.
    if(platform() == Platform::QEL2 && imageFilter) tofBase->depth.link((*imageFilter)->input);
}

std::shared_ptr<ToF> ToF::build(CameraBoardSocket boardSocket, ToFConfig::Profile profile, std::optional<float> fps) {
    // The block and the camera are built before the profile is checked: an unknown profile leaves
    // them built, and a second build of the group is refused by the block.
    tofBase->build(boardSocket, profile, fps);
    // Has to follow the block's build: it reads the chosen socket, and getBoardSocket throws until
    // then.
    buildAutoCamera();
    if(!isKnownProfile(static_cast<std::uint32_t>(profile))) throw std::runtime_error("Unknown ToF profile");
    if(platform() == Platform::QEL2 && imageFilter) (*imageFilter)->build(static_cast<ImageFiltersPresetMode>(profile));
    return std::static_pointer_cast<ToF>(shared_from_this());
}

std::shared_ptr<ToF> ToF::build(CameraBoardSocket boardSocket, ImageFiltersPresetMode presetMode, std::optional<float> fps) {
    const auto value = static_cast<std::uint32_t>(presetMode);
    // Checked before anything is built: a preset of 3 throws here and leaves the group untouched.
    if(!isKnownProfile(value)) throw std::runtime_error("Unknown ImageFilters preset mode");
    return build(boardSocket, static_cast<ToFConfig::Profile>(value), fps);
}

void ToF::buildAutoCamera() {
    if(platform() != Platform::QEL4) return;
    // Covers a group whose constructor didn't see a QEL4 device.
    if(!autoCamera) autoCamera = std::make_unique<Subnode<Camera>>(*this, "autoCamera");
    auto& camera = **autoCamera;
    camera.properties.sensorType = CameraSensorType::TOF;
    std::optional<float> fps;
    // The block stores a missing rate as 0, which becomes an empty optional again here.
    if(tofBase->properties.fps > 0.0f) fps = tofBase->properties.fps;
    // The size the camera is asked for to deliver the sensor's raw frames.
    camera.build(tofBase->getBoardSocket(), std::make_pair(1344u, 7244u), fps);
    camera.raw.link(tofBase->rawInput);
}

std::shared_ptr<ToF> ToF::setOutputUndistortion(bool enable) {
    tofBase->setOutputUndistortion(enable);
    return std::static_pointer_cast<ToF>(shared_from_this());
}

void ToF::postBuildStage() {
    const auto generation = platform();
    if(!generation) return;
    if(*generation == Platform::QEL2) {
        if(tofBase->properties.enableUndistortion) logger->warn("ToF output undistortion is not supported on QEL2.");
        if(!confidence.getConnections().empty()) logger->warn("Confidence is not supported on this platform and will stream amplitude instead.");
    } else if(*generation == Platform::QEL4) {
        // Links and queues are both checked, since either would be attached to the placeholder,
        // which the block doesn't feed.
        if(!rawDepth.getConnections().empty() || !rawDepth.getQueueConnections().empty()) throw std::runtime_error("ToF on QEL4 does not support rawDepth output.");
    }
}

}  // namespace node
}  // namespace zel
