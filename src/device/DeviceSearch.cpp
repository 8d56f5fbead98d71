// Listing and picking devices by link state, id or name, before a device object connects to one.
#include <map>
#include <thread>

#include "DeviceImpl.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

constexpr int kSearchTimeoutMs = 500;

// The last resort of a search for any device: one that already runs its firmware. The first such
// device to answer may be one the user's id and name lists leave out, and then another is taken
// from the listing those lists narrow.
std::tuple<bool, DeviceInfo> firstAdmittedBootedDevice() {
    const auto first = XLinkConnection::getFirstDevice(X_LINK_BOOTED, true);
    if(!std::get<0>(first) || !filterDevices({std::get<1>(first)}, true).empty()) return first;
    try {
        for(const auto& info : XLinkConnection::getAllConnectedDevices(X_LINK_BOOTED, true, kSearchTimeoutMs)) {
            if(info.state == X_LINK_BOOTED) return {true, info};
        }
    } catch(const std::runtime_error& e) {
        // A listed name that nothing answers to fails the listing: no admitted device was found.
        logger::debug("No device the lists admit runs its firmware: {}", e.what());
    }
    return {false, DeviceInfo()};
}

}  // namespace

std::vector<DeviceInfo> DeviceBase::getAllConnectedDevices() {
    return XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, kSearchTimeoutMs);
}

std::vector<DeviceInfo> DeviceBase::getAllAvailableDevices() {
    std::vector<DeviceInfo> available;
    for(const auto& info : XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, kSearchTimeoutMs)) {
        if(info.state != X_LINK_BOOTED) available.push_back(info);
    }
    return available;
}

std::tuple<bool, DeviceInfo> DeviceBase::getFirstAvailableDevice(bool skipInvalidDevice) {
    const auto devices = XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, skipInvalidDevice, kSearchTimeoutMs);
    for(const auto state : {X_LINK_UNBOOTED, X_LINK_BOOTLOADER, X_LINK_BOOTED_NON_EXCLUSIVE, X_LINK_GATE, X_LINK_GATE_SETUP}) {
        for(const auto& info : devices) {
            if(info.state == state) return {true, info};
        }
    }
    return {false, DeviceInfo()};
}

std::tuple<bool, DeviceInfo> DeviceBase::getAnyAvailableDevice(std::chrono::milliseconds timeout, const std::function<void()>& callback) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    bool found = false;
    DeviceInfo result;
    std::map<std::string, DeviceInfo> unusable;
    int searchTimeout = 30;
    const XLinkDeviceState_t order[] = {X_LINK_UNBOOTED, X_LINK_BOOTLOADER, X_LINK_BOOTED_NON_EXCLUSIVE, X_LINK_GATE, X_LINK_GATE_SETUP, X_LINK_BOOTED};
    while(true) {
        const auto devices = XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, false, searchTimeout);
        for(const auto state : order) {
            for(const auto& info : devices) {
                const bool match = info.state == state && (state != X_LINK_BOOTED || info.protocol == X_LINK_LOCAL_SHDMEM);
                if(!match) continue;
                if(info.status == X_LINK_SUCCESS) {
                    result = info;
                    found = true;
                    break;
                }
                unusable[info.name] = info;
            }
            if(found) break;
        }
        if(found) break;
        if(callback) callback();
        if(timeout < milliseconds(100)) {
            if(timeout > milliseconds(0)) std::this_thread::sleep_for(timeout);
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
        if(steady_clock::now() - start >= timeout) break;
        searchTimeout = kSearchTimeoutMs;
    }
    for(const auto& entry : unusable) {
        const auto& info = entry.second;
        if(info.status == X_LINK_INSUFFICIENT_PERMISSIONS) {
            logger::warn("Insufficient permissions to communicate with {} device with name \"{}\". Make sure udev rules are set",
                         XLinkDeviceStateToStr(info.state),
                         info.name);
        } else {
            logger::warn("Skipping {} device with name \"{}\" ({})", XLinkDeviceStateToStr(info.state), info.name, info.deviceId);
        }
    }
    if(!found) return firstAdmittedBootedDevice();
    return {found, result};
}

std::tuple<bool, DeviceInfo> DeviceBase::getAnyAvailableDevice(std::chrono::milliseconds timeout) {
    return getAnyAvailableDevice(timeout, {});
}

std::tuple<bool, DeviceInfo> DeviceBase::getAnyAvailableDevice() {
    return getAnyAvailableDevice(getDefaultSearchTime(), {});
}

std::tuple<bool, DeviceInfo> DeviceBase::getDeviceById(const std::string& deviceId) {
    for(const auto state : {X_LINK_UNBOOTED, X_LINK_BOOTLOADER, X_LINK_GATE, X_LINK_GATE_SETUP}) {
        auto result = XLinkConnection::getDeviceById(deviceId, state, true);
        if(std::get<0>(result)) return result;
    }
    return {false, DeviceInfo()};
}

std::tuple<bool, DeviceInfo> DeviceBase::getDeviceByIdOrName(const std::string& idOrName) {
    DeviceInfo key(idOrName);
    for(const auto state : {X_LINK_UNBOOTED, X_LINK_BOOTLOADER, X_LINK_GATE, X_LINK_GATE_SETUP}) {
        key.state = state;
        deviceDesc_t desc{};
        if(XLinkConnection::findFirstSuitableDevice(key, desc) != X_LINK_SUCCESS) continue;
        DeviceInfo found(desc);
        if(found.status == X_LINK_SUCCESS) return {true, found};
        logger::warn("skipping {} device having name \"{}\" (status: {})", XLinkDeviceStateToStr(found.state), found.name, XLinkErrorToStr(found.status));
    }
    return {false, DeviceInfo()};
}

std::optional<bool> DeviceBase::isInSetupMode(const std::string& idOrName) {
    const auto [found, info] = getDeviceByIdOrName(idOrName);
    if(!found) return std::nullopt;
    logger::debug("isInSetupMode() resolved device info: {}", info.toString());
    return info.state == X_LINK_GATE_SETUP;
}

void DeviceBase::tryGetDevice() {
    auto [found, info] = getAnyAvailableDevice();
    pimpl->deviceInfo = info;
    if(!found) {
        const auto count = getAllAvailableDevices().size();
        if(count == 0) throw std::runtime_error("No available devices");
        throw std::runtime_error(fmt::format("No available devices ({} connected, but in use)", count));
    }
}

}  // namespace zel
