// The thermal camera node: socket choice among the device's cameras, and its initial settings.
#include "zelvio/pipeline/node/Thermal.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

namespace {
// Chooses the socket of a thermal camera from the device's feature list and stores it with the
// frame rate. The short build fetches that list and hands it to the long one, which marks the node
// built only after selectSocket has succeeded, so a failed build can be tried again. A camera
// qualifies if THERMAL is among its supported types, even beside others.
bool hasThermalSensor(const CameraFeatures& camera) {
    return std::find(camera.supportedTypes.begin(), camera.supportedTypes.end(), CameraSensorType::THERMAL) != camera.supportedTypes.end();
}
}  // namespace

Thermal::~Thermal() = default;

CameraBoardSocket Thermal::selectSocket(const std::vector<CameraFeatures>& cameras, CameraBoardSocket boardSocket) {
    // AUTO considers CAM_E alone: a thermal camera on another socket has to be asked for by name.
    if(boardSocket == CameraBoardSocket::AUTO) {
        const bool found = std::any_of(cameras.begin(), cameras.end(), [](const CameraFeatures& camera) {
            return camera.socket == CameraBoardSocket::CAM_E && hasThermalSensor(camera);
        });
        if(!found) throw std::runtime_error("Camera socket not found on the connected device");
        return CameraBoardSocket::CAM_E;
    }
    const auto camera = std::find_if(cameras.begin(), cameras.end(), [boardSocket](const CameraFeatures& c) { return c.socket == boardSocket; });
    if(camera == cameras.end()) throw std::runtime_error("Camera socket not found on the connected device");
    // Kept apart from the previous check, so the error tells a missing camera from one of the
    // wrong kind.
    if(!hasThermalSensor(*camera)) throw std::runtime_error(fmt::format("Camera on socket {} doesn't have a thermal sensor.", static_cast<int>(boardSocket)));
    return boardSocket;
}

std::shared_ptr<Thermal> Thermal::build(const std::vector<CameraFeatures>& cameras, CameraBoardSocket boardSocket, float fps) {
    if(isBuilt_) throw std::runtime_error("Thermal node is already built");
    const auto socket = selectSocket(cameras, boardSocket);
    properties.boardSocket = socket;
    properties.fps = fps;
    isBuilt_ = true;
    return std::static_pointer_cast<Thermal>(shared_from_this());
}

std::shared_ptr<Thermal> Thermal::build(CameraBoardSocket boardSocket, float fps) {
    // Tested here as well, so a second build fails for this reason before the device is queried.
    if(isBuilt_) throw std::runtime_error("Thermal node is already built");
    const auto device = getDevice();
    if(!device) throw std::runtime_error("Device pointer is not valid");
    return build(device->getConnectedCameraFeatures(), boardSocket, fps);
}

CameraBoardSocket Thermal::getBoardSocket() const {
    if(!isBuilt_) throw std::runtime_error("Thermal node must be built before calling getBoardSocket()");
    return properties.boardSocket;
}

// A build after this call overwrites the value with its own fps.
void Thermal::setFps(float fps) {
    properties.fps = fps;
}

ThermalProperties& Thermal::getProperties() {
    // Copied on each call, so later edits to initialConfig show up only after the next call.
    properties.initialConfig = *initialConfig;
    return properties;
}

}  // namespace node
}  // namespace zel
