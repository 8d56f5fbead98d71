// The Camera node: binding to a connected sensor, pools, output requests and their checks.
#include "zelvio/pipeline/node/Camera.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "pipeline/node/CameraCommon.hpp"
#include "pipeline/node/CameraImpl.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/utility/InternalError.hpp"
#include "zelvio/utility/VideoSize.hpp"

namespace zel {
namespace node {

namespace {

constexpr const char* NotBuiltForRequests = "Camera node must be built before requesting outputs from it";

// The full-resolution choice skips modes above what the device's ISP can take in one pass.
constexpr int MaxFullResolutionWidth = 5000;
constexpr int MaxFullResolutionHeight = 4000;

}  // namespace

// ---- Camera::Impl -------------------------------------------------------------------------------

void Camera::Impl::build(Camera& camera,
                         const std::vector<CameraFeatures>& connected,
                         CameraBoardSocket boardSocket,
                         const std::optional<std::pair<std::uint32_t, std::uint32_t>>& sensorResolution,
                         std::optional<float> sensorFps) {
    if(camera.isBuilt_) throw std::runtime_error("Camera node is already built");
    auto has = [&connected](CameraBoardSocket socket) {
        return std::any_of(connected.begin(), connected.end(), [socket](const CameraFeatures& f) { return f.socket == socket; });
    };
    if(boardSocket == CameraBoardSocket::AUTO) {
        for(auto candidate : {CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C}) {
            if(has(candidate)) {
                boardSocket = candidate;
                break;
            }
        }
    }
    const auto found = std::find_if(connected.begin(), connected.end(), [boardSocket](const CameraFeatures& f) { return f.socket == boardSocket; });
    if(found == connected.end()) throw std::runtime_error("Camera socket not found on the connected device");
    camera.cameraFeatures_ = *found;
    const auto& features = camera.cameraFeatures_;
    auto& properties = camera.properties;

    const float fps = sensorFps.value_or(-1.0f);
    if(sensorResolution) {
        const auto width = static_cast<std::int32_t>(sensorResolution->first);
        const auto height = static_cast<std::int32_t>(sensorResolution->second);
        if(width > features.width || height > features.height)
            throw std::runtime_error(fmt::format("Invalid sensor resolution specified, maximum supported resolution is {}x{}", features.width, features.height));
        const auto mode = std::find_if(features.configs.begin(), features.configs.end(), [width, height](const CameraSensorConfig& c) {
            return c.width == width && c.height == height;
        });
        if(mode == features.configs.end())
            throw std::runtime_error(
                "Invalid sensor resolution specified - check the supported resolutions for the connected device with device.getConnectedCameraFeatures()");
        properties.resolutionWidth = width;
        properties.resolutionHeight = height;
        // Written as "not inside the range" so that a NaN rate is refused as well.
        if(fps != -1.0f && !(fps >= mode->minFps && fps <= mode->maxFps))
            throw std::runtime_error(fmt::format("Invalid sensor FPS specified, supported range is {:f} - {:f}", mode->minFps, mode->maxFps));
        if(fps != -1.0f) properties.fps = fps;
    } else if(fps != -1.0f) {
        properties.fps = fps;
    }
    properties.boardSocket = boardSocket;
    camera.isBuilt_ = true;
}

std::pair<std::uint32_t, std::uint32_t> Camera::Impl::fullResolutionSize(const CameraFeatures& features, bool useHighestResolution) {
    if(useHighestResolution) return {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
    const int sensorWidth = features.width;
    const int sensorHeight = features.height;
    int bestWidth = 0;
    int bestHeight = 0;
    for(const auto& mode : features.configs) {
        auto fov = mode.fov;
        if(fov.isNormalized()) {
            fov.x = std::round(fov.x * static_cast<float>(sensorWidth));
            fov.width = std::round(fov.width * static_cast<float>(sensorWidth));
            fov.y = std::round(fov.y * static_cast<float>(sensorHeight));
            fov.height = std::round(fov.height * static_cast<float>(sensorHeight));
        }
        // Only modes that see the whole sensor count as full resolution.
        const bool fullField = fov.x == 0.0f && fov.y == 0.0f && static_cast<int>(fov.width) == sensorWidth && static_cast<int>(fov.height) == sensorHeight;
        if(!fullField) continue;
        if(mode.width > MaxFullResolutionWidth || mode.height > MaxFullResolutionHeight) continue;
        if(mode.width > bestWidth || mode.height > bestHeight) {
            bestWidth = mode.width;
            bestHeight = mode.height;
        }
    }
    if(bestWidth == 0 || bestHeight == 0) throw std::runtime_error("No valid full resolution configuration found for the connected camera");
    return {static_cast<std::uint32_t>(bestWidth), static_cast<std::uint32_t>(bestHeight)};
}

void Camera::Impl::buildStage1(Camera& camera) {
    int unlinked = 0;
    for(const auto& request : camera.impl_->requests) {
        auto& output = camera.dynamicOutputs[std::to_string(request.index)];
        if(output.getQueueConnections().empty() && output.getConnections().empty()) ++unlinked;
    }
    if(unlinked > 0)
        throw std::runtime_error(fmt::format("Always call output->createOutputQueue() or output->link(*) after calling zel::node::Camera::requestOutput(). There "
                                             "is(are) {} requested Camera output(s) with no connected inputs or created output queues.",
                                             unlinked));
}

Node::Output* Camera::Impl::registerRequest(Camera& camera, const ImgFrameCapability& capability, bool onHost) {
    const auto index = nextRequestId;
    requests.push_back({index, capability, onHost});
    ++nextRequestId;
    camera.properties.outputRequests.push_back(capability);
    return &camera.dynamicOutputs[std::to_string(index)];
}

// ---- Camera -------------------------------------------------------------------------------------

Camera::Camera(std::shared_ptr<Device>& device) : DeviceNodeCRTP(device), impl_(makePimpl<Impl>()) {}

Camera::Camera() : impl_(makePimpl<Impl>()) {}

Camera::Camera(std::unique_ptr<CameraProperties> props)
    : DeviceNodeCRTP(std::move(props)), initialControl(properties.initialControl), impl_(makePimpl<Impl>()) {}

Camera::~Camera() = default;

std::shared_ptr<Camera> Camera::self() {
    return std::static_pointer_cast<Camera>(shared_from_this());
}

void Camera::requireBuilt(const char* operation) const {
    if(!isBuilt_) throw std::runtime_error(fmt::format("Camera node must be built before calling {}", operation));
}

std::shared_ptr<Camera> Camera::build(CameraBoardSocket boardSocket,
                                      const std::optional<std::pair<std::uint32_t, std::uint32_t>>& sensorResolution,
                                      std::optional<float> sensorFps) {
    if(isBuilt_) throw std::runtime_error("Camera node is already built");
    const auto device = getDevice();
    if(!device) throw std::runtime_error("Device pointer is not valid");
    Impl::build(*this, device->getConnectedCameraFeatures(), boardSocket, sensorResolution, sensorFps);
    return self();
}

std::shared_ptr<Camera> Camera::build(CameraBoardSocket boardSocket, ReplayVideo& replay) {
    auto node = build(boardSocket, std::nullopt, std::nullopt);
    node->setMockIsp(replay);
    return node;
}

std::shared_ptr<Camera> Camera::build(ReplayVideo& replay) {
    return build(CameraBoardSocket::AUTO, replay);
}

CameraBoardSocket Camera::getBoardSocket() const {
    requireBuilt("getBoardSocket()");
    return properties.boardSocket;
}

int Camera::getMaxWidth() const {
    requireBuilt("getMaxWidth()");
    return properties.resolutionWidth > 0 ? properties.resolutionWidth : cameraFeatures_.width;
}

int Camera::getMaxHeight() const {
    requireBuilt("getMaxHeight()");
    return properties.resolutionHeight > 0 ? properties.resolutionHeight : cameraFeatures_.height;
}

float Camera::getMaxRequestedFps() const {
    float maxFps = 0.0f;
    for(const auto& request : impl_->requests) {
        const auto& value = request.capability.fps.value;
        if(!value) continue;
        if(value->valueless_by_exception()) throw std::runtime_error("Unsupported fps value");
        float fps = 0.0f;
        if(const auto* single = std::get_if<float>(&*value)) {
            fps = *single;
        } else if(const auto* range = std::get_if<std::pair<float, float>>(&*value)) {
            fps = range->second;
        } else {
            const auto& list = std::get<std::vector<float>>(*value);
            if(list.empty()) throw std::runtime_error("When passing a vector to ImgFrameCapability->fps, please pass a non empty vector!");
            fps = list.front();
        }
        maxFps = std::max(maxFps, fps);
    }
    return maxFps == 0.0f ? 30.0f : maxFps;
}

std::uint32_t Camera::getMaxRequestedWidth() const {
    std::uint32_t maxWidth = 0;
    for(const auto& request : impl_->requests) {
        const auto& value = request.capability.size.value;
        if(!value) continue;
        const auto* single = std::get_if<std::pair<std::uint32_t, std::uint32_t>>(&*value);
        // Every request operation stores single sizes; anything else was put there by hand.
        if(single == nullptr) throw utility::internalError("src/pipeline/node/Camera.cpp", __LINE__);
        maxWidth = std::max(maxWidth, single->first);
    }
    return maxWidth == 0 ? static_cast<std::uint32_t>(getMaxWidth()) : maxWidth;
}

std::uint32_t Camera::getMaxRequestedHeight() const {
    std::uint32_t maxHeight = 0;
    for(const auto& request : impl_->requests) {
        const auto& value = request.capability.size.value;
        if(!value) continue;
        const auto* single = std::get_if<std::pair<std::uint32_t, std::uint32_t>>(&*value);
        if(single == nullptr) throw utility::internalError("src/pipeline/node/Camera.cpp", __LINE__);
        maxHeight = std::max(maxHeight, single->second);
    }
    return maxHeight == 0 ? static_cast<std::uint32_t>(getMaxHeight()) : maxHeight;
}

std::shared_ptr<Camera> Camera::setRawNumFramesPool(int num) {
    properties.numFramesPoolRaw = num;
    return self();
}

int Camera::getRawNumFramesPool() const {
    return properties.numFramesPoolRaw;
}

std::shared_ptr<Camera> Camera::setMaxSizePoolRaw(int size) {
    properties.maxSizePoolRaw = size;
    return self();
}

int Camera::getMaxSizePoolRaw() const {
    return properties.maxSizePoolRaw;
}

std::shared_ptr<Camera> Camera::setIspNumFramesPool(int num) {
    properties.numFramesPoolIsp = num;
    return self();
}

int Camera::getIspNumFramesPool() const {
    return properties.numFramesPoolIsp;
}

std::shared_ptr<Camera> Camera::setMaxSizePoolIsp(int size) {
    properties.maxSizePoolIsp = size;
    return self();
}

int Camera::getMaxSizePoolIsp() const {
    return properties.maxSizePoolIsp;
}

std::shared_ptr<Camera> Camera::setOutputsNumFramesPool(int num) {
    properties.numFramesPoolOutputs = num;
    return self();
}

std::optional<int> Camera::getOutputsNumFramesPool() const {
    return properties.numFramesPoolOutputs;
}

std::shared_ptr<Camera> Camera::setOutputsMaxSizePool(int size) {
    properties.maxSizePoolOutputs = size;
    return self();
}

std::optional<int> Camera::getOutputsMaxSizePool() const {
    return properties.maxSizePoolOutputs;
}

std::shared_ptr<Camera> Camera::setNumFramesPools(int raw, int isp, int outputs) {
    properties.numFramesPoolRaw = raw;
    properties.numFramesPoolIsp = isp;
    properties.numFramesPoolOutputs = outputs;
    return self();
}

std::shared_ptr<Camera> Camera::setMaxSizePools(int raw, int isp, int outputs) {
    properties.maxSizePoolRaw = raw;
    properties.maxSizePoolIsp = isp;
    properties.maxSizePoolOutputs = outputs;
    return self();
}

std::shared_ptr<Camera> Camera::setImageOrientation(CameraImageOrientation orientation) {
    properties.imageOrientation = orientation;
    return self();
}

CameraImageOrientation Camera::getImageOrientation() const {
    return properties.imageOrientation;
}

Node::Output* Camera::requestOutput(const std::pair<std::uint32_t, std::uint32_t>& size,
                                    std::optional<ImgFrame::Type> type,
                                    ImgResizeMode resizeMode,
                                    std::optional<float> fps,
                                    std::optional<bool> enableUndistortion,
                                    std::optional<float> alphaScaling) {
    if(alphaScaling && !(*alphaScaling >= 0.0f && *alphaScaling <= 1.0f)) throw std::runtime_error("alphaScaling must be between 0.0 and 1.0");
    if(!isBuilt_) throw std::runtime_error(NotBuiltForRequests);
    ImgFrameCapability capability;
    capability.size.value = size;
    if(fps) capability.fps.value = *fps;
    capability.type = type;
    capability.resizeMode = resizeMode;
    capability.enableUndistortion = alphaScaling ? std::optional<bool>(true) : enableUndistortion;
    capability.alphaScaling = alphaScaling;
    return impl_->registerRequest(*this, capability, false);
}

Node::Output* Camera::requestOutput(const Capability& capability, bool onHost) {
    if(!isBuilt_) throw std::runtime_error(NotBuiltForRequests);
    if(std::string(capability.getName()) != ImgFrameCapability::NAME) return nullptr;
    const auto* image = dynamic_cast<const ImgFrameCapability*>(&capability);
    // Another type may answer the same name; only a real image-frame capability can be stored.
    if(image == nullptr) return nullptr;
    return impl_->registerRequest(*this, *image, onHost);
}

Node::Output* Camera::requestFullResolutionOutput(std::optional<ImgFrame::Type> type, std::optional<float> fps, bool useHighestResolution) {
    if(!isBuilt_) throw std::runtime_error(NotBuiltForRequests);
    if(!getDevice()) throw std::runtime_error("Invalid device pointer");
    ImgFrameCapability capability;
    capability.size.value = Impl::fullResolutionSize(cameraFeatures_, useHighestResolution);
    if(fps) capability.fps.value = *fps;
    capability.type = type;
    capability.resizeMode = ImgResizeMode::CROP;
    return impl_->registerRequest(*this, capability, false);
}

Node::Output* Camera::requestIspOutput(std::optional<float> fps) {
    if(!isBuilt_) throw std::runtime_error(NotBuiltForRequests);
    ImgFrameCapability capability;
    if(fps) capability.fps.value = *fps;
    capability.resizeMode = ImgResizeMode::CROP;
    capability.enableUndistortion = false;
    capability.ispOutput = true;
    return impl_->registerRequest(*this, capability, false);
}

Camera& Camera::setMockIsp(ReplayVideo& replay) {
    const auto path = replay.getReplayVideoFile();
    if(path.empty()) throw std::runtime_error("ReplayVideo video path not set");
    auto [width, height] = replay.getSize();
    float fps = replay.getFps();
    if(width <= 0 || height <= 0) {
        const auto [fileWidth, fileHeight, fileFps] = utility::getVideoSize(path);
        width = static_cast<int>(fileWidth);
        height = static_cast<int>(fileHeight);
        fps = static_cast<float>(fileFps);
    }
    properties.mockIspWidth = width;
    properties.mockIspHeight = height;
    properties.mockIspFps = fps;
    auto device = getDevice();
    if(!device) {
        const auto pipeline = std::dynamic_pointer_cast<PipelineImpl>(getParentPipelineImpl());
        if(pipeline) device = pipeline->getDefaultDevice();
    }
    // The oldest platform's ISP takes planar YUV; the others take NV12.
    if(device) replay.setOutFrameType(device->getPlatform() == Platform::QEL2 ? ImgFrame::Type::YUV420p : ImgFrame::Type::NV12);
    replay.out.link(mockIsp);
    return *this;
}

void Camera::buildStage1() {
    Impl::buildStage1(*this);
}

CameraProperties& Camera::getProperties() {
    properties.initialControl = initialControl;
    return properties;
}

SourceNode::NodeRecordParams Camera::getNodeRecordParams() const {
    return detail::cameraRecordParams(properties.boardSocket);
}

}  // namespace node
}  // namespace zel
