// A device's usage reports (start, end and the firmware's own events), the startup notice, and the
// replay of recorded camera features.
#include <algorithm>
#include <thread>

#include "DeviceImpl.hpp"
#include "DeviceTelemetryEvent.hpp"
#include "utility/LibraryThreads.hpp"
#include "utility/TelemetryState.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/MockCameraFeatures.hpp"
#include "zelvio/utility/StartupNotifications.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isUsb(XLinkProtocol_t protocol) {
    return protocol == X_LINK_USB_VSC || protocol == X_LINK_USB_CDC || protocol == X_LINK_USB_EP;
}

}  // namespace

std::optional<std::string> DeviceBase::getActiveTelemetryPipelineId() const {
    std::lock_guard<std::mutex> lock(pimpl->telemetryPipelineIdMtx);
    if(pimpl->activeTelemetryPipelineId.empty()) return std::nullopt;
    return pimpl->activeTelemetryPipelineId;
}

void DeviceBase::setActiveTelemetryPipelineId(std::string id) {
    std::lock_guard<std::mutex> lock(pimpl->telemetryPipelineIdMtx);
    pimpl->activeTelemetryPipelineId = std::move(id);
}

std::string DeviceBase::getTemporaryTelemetryDeviceId() const {
    if(!pimpl->anonymousTelemetryId.empty()) return pimpl->anonymousTelemetryId;
    return utility::Telemetry::getTemporaryTelemetryDeviceId(getDeviceInfo().getDeviceId());
}

void DeviceBase::Impl::telemetryEvent(const std::string& name, nlohmann::json properties) const {
    utility::Telemetry::getInstance().event(self, name, std::move(properties));
}

// The facade's device form lives with the device core: the telemetry layer knows devices only by
// this declaration.
void utility::Telemetry::event(const DeviceBase& device, std::string name, nlohmann::json properties) {
    if(!isTelemetryEnabled()) return;
    telemetry::sanitizeProperties(properties);
    if(!properties.contains("device_id")) properties["device_id"] = device.getTemporaryTelemetryDeviceId();
    if(!properties.contains("pipeline_id")) {
        if(auto id = device.getActiveTelemetryPipelineId()) properties["pipeline_id"] = *id;
    }
    event(std::move(name), std::move(properties));
}

void DeviceBase::Impl::startTelemetryLifecycle(bool reconnect) {
    if(reconnect || dumpOnly || telemetryActive || !utility::Telemetry::isTelemetryEnabled()) return;
    telemetryStartTime = std::chrono::steady_clock::now();
    try {
        anonymousTelemetryId = rpcCallChecked<std::string>("getAnonymousTelemetryId");
    } catch(const std::exception& e) {
        logger->debug("Failed to get anonymous telemetry id from device: {}", e.what());
    }
    if(anonymousTelemetryId.empty()) anonymousTelemetryId = utility::Telemetry::getTemporaryTelemetryDeviceId(self.getDeviceInfo().getDeviceId());
    telemetryActive = true;
    try {
        const DeviceInfo info = self.getDeviceInfo();
        nlohmann::json properties = nlohmann::json::object();
        properties["device_model"] = lower(self.getProductName());
        properties["platform"] = lower(self.getPlatformAsString());
        properties["protocol"] = isUsb(info.protocol) ? "usb" : (info.protocol == X_LINK_TCP_IP || info.protocol == X_LINK_TCP_IP_OR_LOCAL_SHDMEM) ? "ethernet" : "unknown";
        const auto speed = static_cast<int>(self.getUsbSpeed());
        properties["protocol_speed"] = !isUsb(info.protocol) ? "unknown" : (speed >= 1 && speed <= 3) ? "usb2" : (speed == 4 || speed == 5) ? "usb3" : "unknown";
        properties["standalone"] = isLoopbackHost(info.name) || info.protocol == X_LINK_LOCAL_SHDMEM;
        properties["device_os_version"] = self.getOSVersion();
        telemetryEvent("zelvio_device_constructor", std::move(properties));
    } catch(const std::exception& e) {
        logger->debug("Failed to emit device constructor telemetry: {}", e.what());
    }
    telemetryRunning = true;
    telemetryThread = std::thread([this] {
        utility::markLibraryThread();
        telemetryEventLoop();
    });
}

std::optional<DeviceTelemetryEvent> readDeviceTelemetryEvent(const std::uint8_t* data, std::size_t size) {
    const auto value = nlohmann::json::parse(data, data + size, nullptr, true, false);
    if(!value.is_object()) return std::nullopt;
    DeviceTelemetryEvent event;
    if(value.contains("event")) event.name = value.at("event").get<std::string>();
    if(value.contains("properties") && value.at("properties").is_object()) event.properties = value.at("properties");
    return event;
}

void DeviceBase::Impl::telemetryEventLoop() {
    while(telemetryRunning) {
        std::shared_ptr<XLinkStream> stream;
        {
            std::lock_guard<std::mutex> lock(telemetryStreamMtx);
            stream = telemetryStream;
        }
        if(!stream) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        try {
            const auto packet = stream->read();
            if(!telemetryRunning) return;
            try {
                auto event = readDeviceTelemetryEvent(packet.data(), packet.size());
                if(!event) continue;
                logger->trace("Telemetry event from the device: {} {}", event->name, event->properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                telemetryEvent(event->name, std::move(event->properties));
            } catch(const std::exception& e) {
                logger->debug("Failed to parse telemetry event from device: {}", e.what());
            }
        } catch(const std::exception& e) {
            {
                std::lock_guard<std::mutex> lock(telemetryStreamMtx);
                if(telemetryStream == stream) telemetryStream.reset();
            }
            if(telemetryRunning) logger->debug("Telemetry event thread exception caught: {}", e.what());
        }
    }
}

void DeviceBase::Impl::stopTelemetryLifecycle() {
    if(!telemetryActive) return;
    telemetryRunning = false;
    joinUnlessSelf(telemetryThread);
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - telemetryStartTime).count() / 1000000;
    telemetryEvent("zelvio_device_destructor", {{"duration_ms", static_cast<std::int64_t>(duration)}});
    telemetryActive = false;
}

void DeviceBase::Impl::startupNotice(Platform platform, XLinkProtocol_t protocol) {
    try {
        if(closeRequested) return;
        const std::string os = rpcCallChecked<std::string>("getOSVersion");
        if(closeRequested) return;
        const std::string product = self.getProductName();
        if(closeRequested) return;
        utility::printStartupNotifications(LIBRARY_VERSION, platform, protocol, os, product, &closeRequested);
    } catch(const std::exception& e) {
        if(!closeRequested) logger->debug("Startup notification print failed: {}", e.what());
    }
}

void DeviceBase::mockCameraFeatures(const std::filesystem::path& replayPath) {
    if(replayPath.empty() || pimpl->cameraFeaturesMocked) return;
    pimpl->cameraFeaturesMocked = utility::mockCameraFeatures(*this, replayPath);
}

}  // namespace zel
