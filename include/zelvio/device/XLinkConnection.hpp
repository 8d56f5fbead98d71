// One link to one device: search, boot and connect with time-outs; close with an optional reset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {

/// Keeps only the devices the environment allow-lists admit (ZELVIO_DEVICE_MXID_LIST,
/// ZELVIO_DEVICE_ID_LIST, ZELVIO_DEVICE_NAME_LIST) and, with `skipInvalidDevices`, whose search
/// status is success; input order is kept.
std::vector<DeviceInfo> filterDevices(const std::vector<DeviceInfo>& deviceInfos, bool skipInvalidDevices = true);

class XLinkConnection {
   public:
    static constexpr std::chrono::milliseconds WAIT_FOR_BOOTUP_TIMEOUT{15000};
    static constexpr std::chrono::milliseconds WAIT_FOR_CONNECT_TIMEOUT{5000};
    static constexpr std::chrono::milliseconds POLLING_DELAY_TIME{10};

    struct ProfilingData {
        std::uint64_t bytesWritten = 0;
        std::uint64_t bytesRead = 0;
    };

    /// Every device the link layer finds (protocol and platform from ZELVIO_PROTOCOL and
    /// ZELVIO_PLATFORM), filtered by the allow-lists; names in ZELVIO_DEVICE_NAME_LIST that the
    /// plain search missed are searched one by one.
    static std::vector<DeviceInfo> getAllConnectedDevices(XLinkDeviceState_t state = X_LINK_ANY_STATE,
                                                          bool skipInvalidDevices = true,
                                                          int timeoutMs = 500);
    static std::tuple<bool, DeviceInfo> getFirstDevice(XLinkDeviceState_t state = X_LINK_ANY_STATE, bool skipInvalidDevice = true);
    static std::tuple<bool, DeviceInfo> getDeviceById(std::string deviceId, XLinkDeviceState_t state = X_LINK_ANY_STATE, bool skipInvalidDevice = true);
    /// A TCP/IP request by an address that nobody answers is retried as a USB port path.
    static XLinkError_t findFirstSuitableDevice(const DeviceInfo& request, deviceDesc_t& out);

    static bool bootAvailableDevice(const deviceDesc_t& deviceToBoot, const std::vector<std::uint8_t>& firmware);
    static bool bootAvailableDevice(const deviceDesc_t& deviceToBoot, const std::filesystem::path& pathToFirmware);
    /// Sends the device to its bootloader and returns it as found in that state.
    static DeviceInfo bootBootloader(const DeviceInfo& devInfo);
    static std::string convertErrorCodeToString(XLinkError_t errorCode);
    static ProfilingData getGlobalProfilingData();

    /// Boots the device with `firmware` when it is unbooted, then connects.
    XLinkConnection(const DeviceInfo& deviceDesc, std::vector<std::uint8_t> firmware, XLinkDeviceState_t expectedState = X_LINK_BOOTED);
    /// Boots from the file at `pathToFirmware` (checked before anything else) when needed, then connects.
    XLinkConnection(const DeviceInfo& deviceDesc, std::filesystem::path pathToFirmware, XLinkDeviceState_t expectedState = X_LINK_BOOTED);
    /// Connects to a device that is already booted.
    explicit XLinkConnection(const DeviceInfo& deviceDesc, XLinkDeviceState_t expectedState = X_LINK_BOOTED);
    ~XLinkConnection();

    XLinkConnection(const XLinkConnection&) = delete;
    XLinkConnection& operator=(const XLinkConnection&) = delete;
    XLinkConnection(XLinkConnection&&) = delete;
    XLinkConnection& operator=(XLinkConnection&&) = delete;

    /// Once: resets the device when reboot-on-destruction is set (and, if this connection booted
    /// it, waits up to 5 s for it to be listed again); then marks the connection closed.
    void close();
    bool isClosed() const;
    void setRebootOnDestruction(bool reboot);
    bool getRebootOnDestruction() const;
    int getLinkId() const;
    DeviceInfo getDeviceInfo() const;
    ProfilingData getProfilingData() const;

   private:
    void initDevice(const DeviceInfo& deviceToInit, XLinkDeviceState_t expectedState);

    bool bootDevice = true;
    bool bootWithPath = true;
    std::filesystem::path pathToMvcmd;
    std::vector<std::uint8_t> mvcmd;
    bool rebootOnDestruction = true;
    // Read without the close lock by threads that open streams while the connection closes.
    std::atomic<int> deviceLinkId{-1};
    DeviceInfo deviceInfo;
    mutable std::mutex closedMtx;
    bool closed = false;
};

}  // namespace zel
