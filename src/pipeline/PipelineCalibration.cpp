// Multi-device calibration in the pipeline: kept in the global properties, checked against each
// device's own calibration origin and pushed to the devices with a way back on refusal.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "PipelineDevices.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace beta {

// Turns one device's calibration into what validateLocalOrigin needs: whether a calibration
// exists, which cameras it holds and which socket is its origin. The platform picks the origin
// rule. Without a calibration the function returns early and neither callback is assigned, so
// calibrationAvailable must be read first.
LocalCalibrationOrigin describeLocalCalibration(const std::optional<EepromData>& calibration, Platform platform) {
    LocalCalibrationOrigin origin;
    origin.calibrationAvailable = calibration.has_value();
    if(!calibration) return origin;
    // Both lambdas share this one copy, so the returned origin stays usable after the caller's
    // calibration goes out of scope.
    auto data = std::make_shared<const EepromData>(*calibration);
    origin.hasCamera = [data](CameraBoardSocket socket) { return data->cameraData.count(socket) != 0; };
    if(platform == Platform::QEL2) {
        origin.ruleName = "lowest-id socket";
        // The socket argument is ignored, since under this rule the whole device has one origin.
        // Ids are compared as integers rather than relying on the container's order: cameras 2, 0
        // and 1 give 0.
        origin.originSocket = [data](CameraBoardSocket) {
            if(data->cameraData.empty()) throw std::runtime_error("No camera data available in the calibration data.");
            auto lowest = data->cameraData.begin()->first;
            for(const auto& entry : data->cameraData) {
                if(static_cast<int>(entry.first) < static_cast<int>(lowest)) lowest = entry.first;
            }
            return lowest;
        };
    } else {
        origin.ruleName = "extrinsics chain root";
        origin.originSocket = [data](CameraBoardSocket socket) {
            // The links come from the device's calibration record: a broken or looping chain has no
            // root, and saying so beats naming a camera that is not the origin.
            std::vector<CameraBoardSocket> visited;
            // Follows toCameraSocket until a camera links to AUTO, which marks the root. Links 2
            // to 1, 1 to 0 and 0 to AUTO give 0, while 2 to 1 and 1 to 2 throws as cyclic. A
            // starting socket without camera data throws as an invalid link.
            auto current = socket;
            while(true) {
                const auto it = data->cameraData.find(current);
                if(it == data->cameraData.end()) {
                    throw std::runtime_error("Invalid camera link detected at camera " + toString(current) + " in the calibration data.");
                }
                // Recorded before the next link is checked, so a camera linked to itself also
                // counts as a cycle.
                visited.push_back(current);
                const auto next = it->second.extrinsics.toCameraSocket;
                if(next == CameraBoardSocket::AUTO) return current;
                if(std::find(visited.begin(), visited.end(), next) != visited.end()) {
                    throw std::runtime_error("Cyclic extrinsics detected in device calibration data.");
                }
                current = next;
            }
        };
    }
    return origin;
}

}  // namespace beta

void PipelineImpl::setMultiDeviceCalibration(const std::vector<MultiDeviceExtrinsics>& calibration) {
    applyMultiDeviceCalibration(calibration);
}

// Passing nullopt skips the handler and its checks, unlike an empty vector, which still builds
// one.
void PipelineImpl::clearMultiDeviceCalibration() {
    applyMultiDeviceCalibration(std::nullopt);
}

std::optional<std::vector<MultiDeviceExtrinsics>> PipelineImpl::getMultiDeviceCalibration() const {
    std::lock_guard<std::mutex> lock(multiDeviceCalibrationMutex_);
    return globalProperties_.multiDeviceCalibration;
}

void PipelineImpl::applyMultiDeviceCalibration(const std::optional<std::vector<MultiDeviceExtrinsics>>& calibration) {
    std::optional<beta::MultiDeviceCalibrationHandler> handler;
    // Built before the lock and before any state changes, so an exception from the handler leaves
    // properties and devices as they were.
    if(calibration) handler.emplace(*calibration);
    // Held through the device calls as well, so getMultiDeviceCalibration waits for the outcome
    // and never returns a value that is still being pushed.
    std::lock_guard<std::mutex> lock(multiDeviceCalibrationMutex_);
    if(!isBuilt()) {
        globalProperties_.multiDeviceCalibration = calibration;
        return;
    }
    const auto devices = getAllAssignedDevices();
    std::vector<std::string> ids;
    for(const auto& device : devices) ids.push_back(pipeline_devices::deviceId(*device));
    if(handler) {
        for(std::size_t i = 0; i < devices.size(); ++i) {
            // Devices the calibration does not mention skip the origin check, yet they still
            // receive the calibration in the loop below.
            if(!handler->getDeviceSocket(ids[i])) continue;
            std::optional<EepromData> local;
            if(isCalibrationDataAvailable(devices[i])) local = getCalibrationData(devices[i]).getEepromData();
            handler->validateLocalOrigin(ids[i], beta::describeLocalCalibration(local, pipeline_devices::platform(*devices[i])));
        }
    }
    const auto previous = globalProperties_.multiDeviceCalibration;
    for(std::size_t i = 0; i < devices.size(); ++i) {
        try {
            pipeline_devices::setMultiDeviceCalibration(*devices[i], calibration);
        } catch(const std::exception& e) {
            std::string suffix;
            // The range includes device i, because it may have taken the new value before it
            // threw. With three devices and a failure at index 1, devices 0 and 1 are restored and
            // 2 was never touched.
            for(std::size_t j = 0; j <= i; ++j) {
                try {
                    pipeline_devices::setMultiDeviceCalibration(*devices[j], previous);
                } catch(const std::exception& e2) {
                    // A failed restore does not stop the others. Only the device that caused the
                    // failure changes the final error text; earlier ones appear just in the log.
                    logger::warn("Failed to restore previous multi-device calibration on device '{}': {}", ids[j], e2.what());
                    if(j == i) suffix = " (its multi-device calibration state could not be confirmed)";
                }
            }
            throw std::runtime_error(fmt::format("Failed to set multi-device calibration on device '{}': {}{}", ids[i], e.what(), suffix));
        }
    }
    // Reached only once no device has refused, so after a failure the global properties still hold
    // the previous calibration.
    globalProperties_.multiDeviceCalibration = calibration;
}

}  // namespace zel
