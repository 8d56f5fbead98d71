// The time-of-flight block: sensor choice among the device's cameras and the pipeline's other
// users of a socket, and the configuration it starts with.
#include "zelvio/pipeline/node/ToFBase.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/ParentPipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace node {

// Settles which time-of-flight sensor the node uses, the requested one or the first free one, and
// stores it with the profile and the frame rate. The short build gets the camera list from the
// device for the long one, which asks socketUsedInPipeline about the other nodes. isBuilt_ is set
// after all checks, so a failed build leaves the node unbuilt and claiming no socket.
ToFBase::~ToFBase() = default;

bool ToFBase::socketUsedInPipeline(CameraBoardSocket socket) const {
    const auto pipeline = getParentPipelineImpl();
    std::vector<std::shared_ptr<Node>> nodes;
    for(const auto& node : pipeline->getTopLevelNodes()) {
        nodes.push_back(node);
        // Nodes inside groups count too, such as the camera that a ToF group creates for itself.
        for(const auto& child : node->getAllNodes()) nodes.push_back(child);
    }
    for(const auto& node : nodes) {
        if(node.get() == this) continue;
        // A node that is not built yet holds no socket: its getBoardSocket throws and is skipped.
        try {
            // Only cameras and other blocks of this class can occupy a socket; other kinds of node
            // fail both casts and are passed over.
            if(const auto* camera = dynamic_cast<const Camera*>(node.get())) {
                if(camera->getBoardSocket() == socket) return true;
            } else if(const auto* block = dynamic_cast<const ToFBase*>(node.get())) {
                if(block->getBoardSocket() == socket) return true;
            }
        } catch(const std::exception&) {
        }
    }
    return false;
}

std::shared_ptr<ToFBase> ToFBase::build(const std::vector<CameraFeatures>& cameras, CameraBoardSocket boardSocket, ToFConfig::Profile profile, std::optional<float> fps) {
    if(isBuilt_) throw std::runtime_error("ToF node is already built");
    std::vector<CameraBoardSocket> tofSockets;
    for(const auto& camera : cameras) {
        // Keeps the order of the device's list, which decides what AUTO picks: with two sensors
        // and the first one taken by a Camera, the second is chosen.
        if(std::find(camera.supportedTypes.begin(), camera.supportedTypes.end(), CameraSensorType::TOF) != camera.supportedTypes.end()) tofSockets.push_back(camera.socket);
    }
    if(tofSockets.empty()) throw std::runtime_error("No ToF sensors found on the connected device.");

    CameraBoardSocket chosen = boardSocket;
    if(boardSocket == CameraBoardSocket::AUTO) {
        const auto free = std::find_if(tofSockets.begin(), tofSockets.end(), [this](CameraBoardSocket socket) { return !socketUsedInPipeline(socket); });
        if(free == tofSockets.end()) throw std::runtime_error("All ToF-capable sensors are already used by other Camera or ToF nodes in this pipeline.");
        chosen = *free;
    } else {
        // Comes before the capability check, so a socket that is both taken and without a ToF
        // sensor is reported as taken.
        if(socketUsedInPipeline(boardSocket)) {
            throw std::runtime_error(fmt::format("Camera socket {} is already used by another Camera node in this pipeline.", static_cast<int>(boardSocket)));
        }
        if(std::find(tofSockets.begin(), tofSockets.end(), boardSocket) == tofSockets.end()) {
            throw std::runtime_error(fmt::format("Camera socket {} is not a ToF-capable socket on the connected device.", static_cast<int>(boardSocket)));
        }
    }

    properties.boardSocket = chosen;
    initialConfig->setProfilePreset(profile);
    // 0 means that no rate was given; the ToF group passes a rate to its camera only if this is
    // above 0.
    properties.fps = fps.value_or(0.0f);
    isBuilt_ = true;
    return std::static_pointer_cast<ToFBase>(shared_from_this());
}

std::shared_ptr<ToFBase> ToFBase::build(CameraBoardSocket boardSocket, ToFConfig::Profile profile, std::optional<float> fps) {
    if(isBuilt_) throw std::runtime_error("ToF node is already built");
    const auto device = getDevice();
    if(!device) throw std::runtime_error("Device pointer is not valid");
    return build(device->getConnectedCameraFeatures(), boardSocket, profile, fps);
}

CameraBoardSocket ToFBase::getBoardSocket() const {
    // socketUsedInPipeline relies on this exception to tell that a node holds no socket yet.
    if(!isBuilt_) throw std::runtime_error("ToF node must be built before calling getBoardSocket()");
    return properties.boardSocket;
}

std::shared_ptr<ToFBase> ToFBase::setOutputUndistortion(bool enable) {
    properties.enableUndistortion = enable;
    return std::static_pointer_cast<ToFBase>(shared_from_this());
}

ToFProperties& ToFBase::getProperties() {
    // Brings the profile preset and any direct edits of initialConfig into the returned
    // properties; edits made later need another call.
    properties.initialConfig = *initialConfig;
    return properties;
}

}  // namespace node
}  // namespace zel
