// The description of one reachable device, and the small vocabulary of platforms and allow-lists.
#pragma once

#include <string>

#include "zelvio/common/Platform.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {

struct DeviceInfo {
    DeviceInfo() = default;
    /// Name and serial up to their first NUL; state, protocol, platform and status copied.
    explicit DeviceInfo(const deviceDesc_t& desc);
    DeviceInfo(std::string name, std::string deviceId, XLinkDeviceState_t state, XLinkProtocol_t protocol, XLinkPlatform_t platform, XLinkError_t status);
    /// A text with a "." names the device (an IPv4 address also selects TCP/IP); any other text is
    /// its device id.
    explicit DeviceInfo(std::string nameOrDeviceId);

    /// The device reached over the local shared-memory link.
    static DeviceInfo local();

    /// The link-layer descriptor: zeroed, then name (at most 63 bytes) and id (at most 31) copied.
    deviceDesc_t getXLinkDeviceDesc() const;
    std::string getDeviceId() const;
    /// The same as getDeviceId, under its older name.
    std::string getMxId() const;
    std::string toString() const;

    std::string name;
    std::string deviceId;
    XLinkDeviceState_t state = X_LINK_ANY_STATE;
    XLinkProtocol_t protocol = X_LINK_ANY_PROTOCOL;
    XLinkPlatform_t platform = X_LINK_ANY_PLATFORM;
    XLinkError_t status = X_LINK_SUCCESS;
};

/// "QEL2", "QEL3" or "QEL4"; throws std::invalid_argument "Unknown platform" otherwise.
std::string platform2string(Platform platform);
/// Any letter case of the three names; throws std::invalid_argument "Unknown platform: <text>".
Platform string2platform(const std::string& platform);
/// Whether `value` equals one item of the comma-separated `list` (items trimmed, exact match).
bool isInCommaSeparatedVar(const std::string& list, const std::string& value);

}  // namespace zel
