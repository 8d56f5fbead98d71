// Device descriptions and their link-layer descriptors.
#include "zelvio/device/DeviceInfo.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "NetworkAddress.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {

namespace {

std::string fixedText(const char* field, std::size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

}  // namespace

DeviceInfo::DeviceInfo(const deviceDesc_t& desc)
    : name(fixedText(desc.name, sizeof(desc.name))),
      deviceId(fixedText(desc.mxid, sizeof(desc.mxid))),
      state(desc.state),
      protocol(desc.protocol),
      platform(desc.platform),
      status(desc.status) {}

DeviceInfo::DeviceInfo(std::string name, std::string deviceId, XLinkDeviceState_t state, XLinkProtocol_t protocol, XLinkPlatform_t platform, XLinkError_t status)
    : name(std::move(name)), deviceId(std::move(deviceId)), state(state), protocol(protocol), platform(platform), status(status) {}

DeviceInfo::DeviceInfo(std::string nameOrDeviceId) {
    if(nameOrDeviceId.find('.') != std::string::npos) {
        // A deep USB port path such as 1.2.3.4 also reads as an address; the search retries it as a port path.
        // An address followed by the port of its link ("127.0.0.1:11500") names a network device too.
        if(parseNetworkAddress(nameOrDeviceId)) protocol = X_LINK_TCP_IP;
        name = std::move(nameOrDeviceId);
    } else {
        deviceId = std::move(nameOrDeviceId);
    }
}

DeviceInfo DeviceInfo::local() {
    return DeviceInfo("", "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
}

deviceDesc_t DeviceInfo::getXLinkDeviceDesc() const {
    deviceDesc_t desc;
    std::memset(&desc, 0, sizeof(desc));
    std::memcpy(desc.name, name.data(), std::min(name.size(), sizeof(desc.name) - 1));
    std::memcpy(desc.mxid, deviceId.data(), std::min(deviceId.size(), sizeof(desc.mxid) - 1));
    desc.protocol = protocol;
    desc.platform = platform;
    desc.state = state;
    desc.status = status;
    desc.nameHintOnly = false;
    return desc;
}

std::string DeviceInfo::getDeviceId() const {
    return deviceId;
}

std::string DeviceInfo::getMxId() const {
    return deviceId;
}

std::string DeviceInfo::toString() const {
    return fmt::format("DeviceInfo(name={}, deviceId={}, {}, {}, {}, {})",
                       name,
                       deviceId,
                       XLinkDeviceStateToStr(state),
                       XLinkProtocolToStr(protocol),
                       XLinkPlatformToStr(platform),
                       XLinkErrorToStr(status));
}

std::string platform2string(Platform platform) {
    switch(platform) {
        case Platform::QEL2:
            return "QEL2";
        case Platform::QEL3:
            return "QEL3";
        case Platform::QEL4:
            return "QEL4";
    }
    throw std::invalid_argument("Unknown platform");
}

Platform string2platform(const std::string& platform) {
    std::string lower = platform;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if(lower == "qel2") return Platform::QEL2;
    if(lower == "qel3") return Platform::QEL3;
    if(lower == "qel4") return Platform::QEL4;
    throw std::invalid_argument("Unknown platform: " + platform);
}

bool isInCommaSeparatedVar(const std::string& list, const std::string& value) {
    for(const auto& item : utility::splitList(list, ",")) {
        if(item == value) return true;
    }
    return false;
}

}  // namespace zel
