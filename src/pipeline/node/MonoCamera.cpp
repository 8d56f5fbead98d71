// Mono camera settings.
#include "zelvio/pipeline/node/MonoCamera.hpp"

#include "pipeline/node/CameraCommon.hpp"
#include "pipeline/node/host/camera/CameraGeometry.hpp"

namespace zel {
namespace node {

MonoCamera::MonoCamera() = default;

MonoCamera::MonoCamera(std::unique_ptr<MonoCameraProperties> props) : DeviceNodeCRTP(std::move(props)) {}

MonoCamera::~MonoCamera() = default;

void MonoCamera::setBoardSocket(CameraBoardSocket boardSocket) {
    properties.boardSocket = boardSocket;
}

CameraBoardSocket MonoCamera::getBoardSocket() const {
    return properties.boardSocket;
}

void MonoCamera::setCamera(std::string name) {
    properties.cameraName = std::move(name);
}

std::string MonoCamera::getCamera() const {
    return properties.cameraName;
}

void MonoCamera::setCamId(std::int64_t id) {
    properties.boardSocket = detail::socketFromCamId(id);
}

std::int64_t MonoCamera::getCamId() const {
    return static_cast<std::int64_t>(properties.boardSocket);
}

void MonoCamera::setImageOrientation(CameraImageOrientation orientation) {
    properties.imageOrientation = orientation;
}

CameraImageOrientation MonoCamera::getImageOrientation() const {
    return properties.imageOrientation;
}

void MonoCamera::setMockIspSize(int width, int height) {
    properties.mockIspWidth = width;
    properties.mockIspHeight = height;
}

void MonoCamera::setResolution(MonoCameraProperties::SensorResolution resolution) {
    properties.resolution = resolution;
}

MonoCameraProperties::SensorResolution MonoCamera::getResolution() const {
    return properties.resolution;
}

std::tuple<int, int> MonoCamera::getResolutionSize() const {
    return engine::monoSensorSize(properties.resolution);
}

int MonoCamera::getResolutionWidth() const {
    return std::get<0>(getResolutionSize());
}

int MonoCamera::getResolutionHeight() const {
    return std::get<1>(getResolutionSize());
}

void MonoCamera::setFrameEventFilter(const std::vector<FrameEvent>& events) {
    properties.eventFilter = events;
}

std::vector<FrameEvent> MonoCamera::getFrameEventFilter() const {
    return properties.eventFilter;
}

void MonoCamera::setFps(float fps) {
    properties.fps = fps;
}

float MonoCamera::getFps() const {
    if(properties.fps == 0.0f || properties.fps == -1.0f) return 30.0f;
    return properties.fps;
}

void MonoCamera::setIsp3aFps(int isp3aFps) {
    properties.isp3aFps = isp3aFps;
}

void MonoCamera::setNumFramesPool(int num) {
    properties.numFramesPool = num;
}

int MonoCamera::getNumFramesPool() const {
    return properties.numFramesPool;
}

void MonoCamera::setRawNumFramesPool(int num) {
    properties.numFramesPoolRaw = num;
}

int MonoCamera::getRawNumFramesPool() const {
    return properties.numFramesPoolRaw;
}

void MonoCamera::setRawOutputPacked(bool packed) {
    properties.rawPacked = packed;
}

MonoCameraProperties& MonoCamera::getProperties() {
    properties.initialControl = initialControl;
    return properties;
}

SourceNode::NodeRecordParams MonoCamera::getNodeRecordParams() const {
    return detail::cameraRecordParams(properties.boardSocket);
}

}  // namespace node
}  // namespace zel
