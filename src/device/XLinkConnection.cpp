// Device search with the environment filters, and the bring-up and close of one link.
#include "zelvio/device/XLinkConnection.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "NetworkAddress.hpp"
#include "utility/EnvironmentDetail.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Initialization.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/xlink/XLink.h"
#include "zelvio/xlink/XLinkConnectCancel.h"

namespace zel {

namespace {

using std::chrono::steady_clock;

constexpr unsigned MaxDevices = 64;
constexpr int ResetTimeoutMs = 2000;
constexpr auto WaitForResetDevice = std::chrono::seconds(5);

// The first value read for a name holds for the process.
std::string readEnvironmentText(const std::string& name, const std::string& defaultValue) {
    return utility::getEnvAs<std::string>(name, defaultValue, Logging::getInstance().logger, true);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

XLinkProtocol_t protocolFromEnvironment() {
    const auto given = readEnvironmentText("ZELVIO_PROTOCOL", "");
    const auto text = lower(given);
    if(text.empty() || text == "any") return X_LINK_ANY_PROTOCOL;
    if(text == "usb") return X_LINK_USB_VSC;
    if(text == "tcpip") return X_LINK_TCP_IP;
    if(text == "shdmem") return X_LINK_LOCAL_SHDMEM;
    if(text == "tcpshd") return X_LINK_TCP_IP_OR_LOCAL_SHDMEM;
    // The variable and its text, or a user cannot tell which setting was passed over.
    logger::warn("Unsupported protocol specified: ZELVIO_PROTOCOL is '{}' (any, usb, tcpip, shdmem or tcpshd); searching every protocol", given);
    return X_LINK_ANY_PROTOCOL;
}

XLinkPlatform_t platformFromEnvironment() {
    const auto given = readEnvironmentText("ZELVIO_PLATFORM", "");
    const auto text = lower(given);
    if(text.empty() || text == "any") return X_LINK_ANY_PLATFORM;
    if(text == "myriadx" || text == "qel2") return X_LINK_MYRIAD_X;
    if(text == "qel3") return X_LINK_QEL3;
    if(text == "qel4") return X_LINK_QEL4;
    spdlog::warn("Unsupported platform specified: ZELVIO_PLATFORM is '{}' (any, myriadx, qel2, qel3 or qel4); searching every platform", given);
    return X_LINK_ANY_PLATFORM;
}

void warnRefused(const DeviceInfo& device) {
    if(device.status == X_LINK_INSUFFICIENT_PERMISSIONS) {
        logger::warn("Insufficient permissions to communicate with {} device having name \"{}\". Make sure udev rules are set",
                     XLinkDeviceStateToStr(device.state),
                     device.name);
    } else {
        logger::warn("skipping {} device having name \"{}\" (status: {})", XLinkDeviceStateToStr(device.state), device.name, XLinkErrorToStr(device.status));
    }
}

// A time-out from the environment, in milliseconds. A value that is not a whole number (a word, a
// number with a unit) keeps the default with a warning. A number outside the 32-bit range fails the
// bring-up with the out-of-range error: the user asked for a time, and no default stands in for it.
std::chrono::milliseconds timeoutFromEnvironment(const char* name, std::chrono::milliseconds defaultValue) {
    const auto text = readEnvironmentText(name, "");
    if(text.empty()) return defaultValue;
    std::string reason;
    const auto value = utility::wholeNumber(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), reason);
    if(!value) {
        utility::refuseOutOfRange(name, text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "a time-out in milliseconds");
        logger::warn("{} value invalid: {}, should be a time-out in milliseconds; using {} ms", name, reason, defaultValue.count());
        return defaultValue;
    }
    return std::chrono::milliseconds(*value);
}

void copyName(deviceDesc_t& desc, const std::string& name) {
    std::memset(desc.name, 0, sizeof(desc.name));
    std::memcpy(desc.name, name.data(), std::min(name.size(), sizeof(desc.name) - 1));
}

// The link layer's search descriptor of a request. Discovery is asked at the address alone: a port
// in the name is the data link's, not the discovery responder's.
deviceDesc_t searchDescriptor(const DeviceInfo& request) {
    auto desc = request.getXLinkDeviceDesc();
    const auto address = parseNetworkAddress(request.name);
    if(address && !address->port.empty()) copyName(desc, address->host);
    return desc;
}

// A network device found by discovery goes by the sender's address alone; the port the request
// named is put back so that the connect reaches the link that listens there.
DeviceInfo foundAs(const deviceDesc_t& found, const DeviceInfo& request) {
    DeviceInfo device(found);
    if(device.protocol == X_LINK_TCP_IP) device.name = withAskedPort(device.name, request.name);
    return device;
}

// The calling thread's owner gave the connect up (XLinkSetConnectCancelFlag): its device is being
// closed, and waiting out the time-outs would only hold that close.
void throwIfGivenUp(const std::string& name) {
    if(XLinkConnectCancelled()) throw std::runtime_error(fmt::format("Connecting to the device with name \"{}\" was given up: it is being closed", name));
}

// The state the network device `device` answers discovery in at its address now, X_LINK_ANY_STATE
// when it does not answer (on its way from one state to another).
XLinkDeviceState_t stateAnsweredAt(const DeviceInfo& device) {
    auto desc = searchDescriptor(DeviceInfo(device.name, device.deviceId, X_LINK_ANY_STATE, X_LINK_TCP_IP, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS));
    desc.nameHintOnly = false;
    deviceDesc_t found;
    std::memset(&found, 0, sizeof(found));
    return XLinkFindFirstSuitableDevice(desc, &found) == X_LINK_SUCCESS ? found.state : X_LINK_ANY_STATE;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path, bool& opened) {
    std::ifstream stream(path, std::ios::binary);
    opened = stream.is_open();
    if(!opened) return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<DeviceInfo> filterDevices(const std::vector<DeviceInfo>& deviceInfos, bool skipInvalidDevices) {
    const auto mxIds = readEnvironmentText("ZELVIO_DEVICE_MXID_LIST", "");
    const auto ids = readEnvironmentText("ZELVIO_DEVICE_ID_LIST", "");
    const auto names = readEnvironmentText("ZELVIO_DEVICE_NAME_LIST", "");
    std::vector<DeviceInfo> out;
    for(const auto& device : deviceInfos) {
        const bool admitted = (mxIds.empty() || isInCommaSeparatedVar(mxIds, device.deviceId)) && (ids.empty() || isInCommaSeparatedVar(ids, device.deviceId))
                              && (names.empty() || isInCommaSeparatedVar(names, device.name));
        if(!admitted) {
            logger::info("Skipping device: {}", device.toString());
            continue;
        }
        logger::info("Adding device to the filtered list: {}", device.toString());
        if(skipInvalidDevices && device.status != X_LINK_SUCCESS) {
            warnRefused(device);
            continue;
        }
        out.push_back(device);
    }
    return out;
}

std::vector<DeviceInfo> XLinkConnection::getAllConnectedDevices(XLinkDeviceState_t state, bool skipInvalidDevices, int timeoutMs) {
    initialize();
    deviceDesc_t request;
    std::memset(&request, 0, sizeof(request));
    request.protocol = protocolFromEnvironment();
    request.platform = platformFromEnvironment();
    request.state = state;

    std::array<deviceDesc_t, MaxDevices> found{};
    unsigned count = 0;
    const auto status = XLinkFindAllSuitableDevices(request, found.data(), MaxDevices, &count, timeoutMs);
    if(status == X_LINK_DEVICE_NOT_FOUND) return {};
    if(status != X_LINK_SUCCESS) throw std::runtime_error(fmt::format("Couldn't retrieve all connected devices - status {}", static_cast<int>(status)));

    std::vector<DeviceInfo> devices;
    for(unsigned i = 0; i < std::min(count, MaxDevices); ++i) devices.emplace_back(found[i]);
    auto filtered = filterDevices(devices, skipInvalidDevices);

    const auto names = utility::splitList(readEnvironmentText("ZELVIO_DEVICE_NAME_LIST", ""), ",");
    if(names.empty()) return filtered;
    const bool allSeen = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.name == name; });
    });
    if(allSeen && !filtered.empty()) return filtered;

    // Devices that answer only when asked by name (for example behind a router) are searched one by one.
    // A name with the port of its data link ("address:port") is asked at its address, and the
    // devices found there keep the port, as a search for one device does: listed without it, the
    // device would be taken for one on the standard port (and the name list would not admit it).
    for(const auto& name : names) {
        // A listed name that cannot be an address finds nothing, and the listing would come back
        // without a word of why.
        if(const auto problem = networkAddressProblem(name); !problem.empty()) {
            throw std::runtime_error(fmt::format(
                "Couldn't retrieve all connected devices while searching by name: ZELVIO_DEVICE_NAME_LIST names '{}', which cannot be the address of a device: {}", name, problem));
        }
        DeviceInfo asked(request);
        asked.name = name;
        const auto byName = searchDescriptor(asked);
        unsigned n = 0;
        const auto result = XLinkFindAllSuitableDevices(byName, found.data(), MaxDevices, &n, timeoutMs);
        if(result != X_LINK_SUCCESS) throw std::runtime_error("Couldn't retrieve all connected devices while searching by name");
        for(unsigned i = 0; i < std::min(n, MaxDevices); ++i) {
            const DeviceInfo device = foundAs(found[i], asked);
            logger::debug("Found device by name: {}", device.toString());
            const bool known = std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.deviceId == device.deviceId; });
            if(!known) devices.push_back(device);
        }
    }
    return filterDevices(devices, skipInvalidDevices);
}

namespace {

std::tuple<bool, DeviceInfo> firstFound(const DeviceInfo& request, bool skipInvalidDevice) {
    deviceDesc_t found;
    std::memset(&found, 0, sizeof(found));
    if(XLinkFindFirstSuitableDevice(request.getXLinkDeviceDesc(), &found) != X_LINK_SUCCESS) return {false, DeviceInfo()};
    DeviceInfo device(found);
    if(skipInvalidDevice && device.status != X_LINK_SUCCESS) {
        warnRefused(device);
        return {false, DeviceInfo()};
    }
    return {true, device};
}

}  // namespace

std::tuple<bool, DeviceInfo> XLinkConnection::getFirstDevice(XLinkDeviceState_t state, bool skipInvalidDevice) {
    initialize();
    DeviceInfo request;
    request.protocol = protocolFromEnvironment();
    request.platform = platformFromEnvironment();
    request.state = state;
    return firstFound(request, skipInvalidDevice);
}

std::tuple<bool, DeviceInfo> XLinkConnection::getDeviceById(std::string deviceId, XLinkDeviceState_t state, bool skipInvalidDevice) {
    initialize();
    DeviceInfo request;
    request.deviceId = std::move(deviceId);
    request.state = state;
    return firstFound(request, skipInvalidDevice);
}

XLinkError_t XLinkConnection::findFirstSuitableDevice(const DeviceInfo& request, deviceDesc_t& out) {
    initialize();
    auto desc = searchDescriptor(request);
    const auto status = XLinkFindFirstSuitableDevice(desc, &out);
    if(status == X_LINK_SUCCESS) {
        copyName(out, foundAs(out, request).name);
        return status;
    }
    if(request.protocol != X_LINK_TCP_IP || !request.deviceId.empty() || !platform::isIPv4Address(request.name)) return status;
    logger::trace("No network device answered at \"{}\", retrying it as a USB port path", request.name);
    desc.protocol = X_LINK_USB_VSC;
    return XLinkFindFirstSuitableDevice(desc, &out);
}

bool XLinkConnection::bootAvailableDevice(const deviceDesc_t& deviceToBoot, const std::vector<std::uint8_t>& firmware) {
    return XLinkBootMemory(&deviceToBoot, firmware.data(), static_cast<unsigned long>(firmware.size())) == X_LINK_SUCCESS;
}

bool XLinkConnection::bootAvailableDevice(const deviceDesc_t& deviceToBoot, const std::filesystem::path& pathToFirmware) {
    bool opened = false;
    const auto firmware = readFile(pathToFirmware, opened);
    if(!opened) throw std::runtime_error(fmt::format("Cannot boot firmware, binary at path: {} doesn't exist", pathToFirmware.string()));
    return bootAvailableDevice(deviceToBoot, firmware);
}

DeviceInfo XLinkConnection::bootBootloader(const DeviceInfo& devInfo) {
    initialize();
    const auto desc = devInfo.getXLinkDeviceDesc();
    const auto booted = XLinkBootBootloader(&desc);
    if(booted != X_LINK_SUCCESS) throw std::runtime_error(fmt::format("Couldn't boot device to bootloader - {}", XLinkErrorToStr(booted)));

    DeviceInfo request(devInfo.name, devInfo.deviceId, X_LINK_BOOTLOADER, devInfo.protocol, devInfo.platform, devInfo.status);
    auto requestDesc = request.getXLinkDeviceDesc();
    requestDesc.nameHintOnly = true;
    const auto timeout = timeoutFromEnvironment("ZELVIO_BOOTUP_TIMEOUT", WAIT_FOR_BOOTUP_TIMEOUT);

    const auto start = steady_clock::now();
    XLinkError_t status = X_LINK_ERROR;
    do {
        deviceDesc_t found;
        std::memset(&found, 0, sizeof(found));
        status = XLinkFindFirstSuitableDevice(requestDesc, &found);
        if(status == X_LINK_SUCCESS) return DeviceInfo(found);
        std::this_thread::sleep_for(POLLING_DELAY_TIME);
    } while(steady_clock::now() - start < timeout);
    throw std::runtime_error(fmt::format("Failed to find device ({}), error message: {}", request.toString(), convertErrorCodeToString(status)));
}

std::string XLinkConnection::convertErrorCodeToString(XLinkError_t errorCode) {
    return XLinkErrorToStr(errorCode);
}

XLinkConnection::ProfilingData XLinkConnection::getGlobalProfilingData() {
    XLinkProfile_t profile{};
    if(XLinkGetGlobalProfilingData(&profile) != X_LINK_SUCCESS) throw std::runtime_error("Couldn't retrieve profiling data");
    return {profile.writeBytes, profile.readBytes};
}

XLinkConnection::XLinkConnection(const DeviceInfo& deviceDesc, std::vector<std::uint8_t> firmware, XLinkDeviceState_t expectedState)
    : bootWithPath(false), mvcmd(std::move(firmware)) {
    initialize();
    initDevice(deviceDesc, expectedState);
}

XLinkConnection::XLinkConnection(const DeviceInfo& deviceDesc, std::filesystem::path pathToFirmware, XLinkDeviceState_t expectedState)
    : bootWithPath(true), pathToMvcmd(std::move(pathToFirmware)) {
    initialize();
    if(!pathToMvcmd.empty() && !std::ifstream(pathToMvcmd, std::ios::binary).is_open()) {
        throw std::runtime_error("Error path doesn't exist. Note: Environment variables in path are not expanded. (E.g. '~', '$PATH').");
    }
    initDevice(deviceDesc, expectedState);
}

XLinkConnection::XLinkConnection(const DeviceInfo& deviceDesc, XLinkDeviceState_t expectedState) : bootDevice(false) {
    initialize();
    initDevice(deviceDesc, expectedState);
}

XLinkConnection::~XLinkConnection() {
    close();
}

void XLinkConnection::initDevice(const DeviceInfo& deviceToInit, XLinkDeviceState_t expectedState) {
    refuseImpossibleAddress(deviceToInit);
    bootDevice = deviceToInit.state == X_LINK_UNBOOTED;
    DeviceInfo working = deviceToInit;
    const auto connectTimeout = timeoutFromEnvironment("ZELVIO_CONNECT_TIMEOUT", WAIT_FOR_CONNECT_TIMEOUT);
    const auto bootupTimeout = timeoutFromEnvironment("ZELVIO_BOOTUP_TIMEOUT", WAIT_FOR_BOOTUP_TIMEOUT);

    if(bootDevice) {
        const DeviceInfo request(working.name, working.deviceId, X_LINK_UNBOOTED, working.protocol, working.platform, working.status);
        deviceDesc_t found;
        std::memset(&found, 0, sizeof(found));
        const auto start = steady_clock::now();
        for(;;) {
            const auto status = findFirstSuitableDevice(request, found);
            if(status == X_LINK_SUCCESS) break;
            throwIfGivenUp(request.name);
            std::this_thread::sleep_for(POLLING_DELAY_TIME);
            if(steady_clock::now() - start >= bootupTimeout) {
                throw std::runtime_error("Failed to find device (" + request.name + "), error message: " + convertErrorCodeToString(status));
            }
        }
        working = DeviceInfo(found);
        const bool booted = bootWithPath ? bootAvailableDevice(found, pathToMvcmd) : bootAvailableDevice(found, mvcmd);
        if(!booted) throw std::runtime_error("Failed to boot device!");
    }

    // The shared-memory link has no search of its own: it reports the one process-wide socket
    // whatever name was asked for. A description that names its socket is therefore connected at
    // that path as given; searching would swap in the process-wide socket (or find nothing).
    const bool namedLocalSocket = working.protocol == X_LINK_LOCAL_SHDMEM && !working.name.empty();
    if(expectedState != X_LINK_ANY_STATE && !namedLocalSocket) {
        const DeviceInfo request(working.name, working.deviceId, expectedState, working.protocol, working.platform, working.status);
        auto desc = searchDescriptor(request);
        // A USB device comes back from its boot at another port path, so its name is a hint only. A
        // network device keeps its address: asked there alone, so that another device answering the
        // broadcast is not taken for it (two devices opened by address, neither by its id).
        desc.nameHintOnly = !(request.protocol == X_LINK_TCP_IP && parseNetworkAddress(request.name));
        logger::debug("Searching for booted device: {}, name used {}", request.toString(), desc.nameHintOnly ? "as hint only" : "as its address");
        deviceDesc_t found;
        std::memset(&found, 0, sizeof(found));
        const auto start = steady_clock::now();
        for(;;) {
            const auto status = XLinkFindFirstSuitableDevice(desc, &found);
            if(status == X_LINK_SUCCESS) break;
            throwIfGivenUp(request.name);
            std::this_thread::sleep_for(POLLING_DELAY_TIME);
            if(steady_clock::now() - start >= bootupTimeout) {
                throw std::runtime_error("Failed to find device after booting, error message: " + convertErrorCodeToString(status));
            }
        }
        working = foundAs(found, request);
    }

    auto desc = working.getXLinkDeviceDesc();
    XLinkHandler_t handler{};
    handler.devicePath = desc.name;
    handler.devicePath2 = nullptr;
    handler.protocol = working.protocol;
    XLinkError_t status = X_LINK_ERROR;
    // A network device in its flash bootloader serves one host: while another host holds the
    // bootloader the connect is refused, and once that host has booted the firmware through it the
    // firmware takes the next link, which this host would take for the bootloader's (and the host
    // that booted it would find no link). So between attempts the device is asked what it runs: it
    // is linked to only while it answers as its bootloader, and is in use once it answers as booted.
    const bool bootloaderOnNetwork = expectedState == X_LINK_BOOTLOADER && working.protocol == X_LINK_TCP_IP && parseNetworkAddress(working.name);
    const auto start = steady_clock::now();
    for(bool first = true;; first = false) {
        const XLinkDeviceState_t answering = first || !bootloaderOnNetwork ? expectedState : stateAnsweredAt(working);
        if(bootloaderOnNetwork && (answering == X_LINK_BOOTED || answering == X_LINK_BOOTED_NON_EXCLUSIVE)) {
            status = X_LINK_DEVICE_ALREADY_IN_USE;
            break;
        }
        if(answering == expectedState) {
            status = XLinkConnect(&handler);
            if(status == X_LINK_SUCCESS) break;
        }
        throwIfGivenUp(desc.name);
        std::this_thread::sleep_for(POLLING_DELAY_TIME);
        if(steady_clock::now() - start >= connectTimeout) break;
    }
    if(status != X_LINK_SUCCESS) {
        const std::string name = desc.name;
        switch(status) {
            case X_LINK_INSUFFICIENT_PERMISSIONS:
                throw std::runtime_error(fmt::format("Insufficient permissions to communicate with {} device with name \"{}\". Make sure udev rules are set. Error: {}",
                                                     XLinkDeviceStateToStr(working.state),
                                                     name,
                                                     convertErrorCodeToString(status)));
            case X_LINK_DEVICE_ALREADY_IN_USE:
                throw std::runtime_error(
                    fmt::format("Cannot connect to device with name \"{}\", it is used by another process. Error: {}", name, convertErrorCodeToString(status)));
            default:
                throw std::runtime_error(fmt::format("Failed to connect to device with name \"{}\". Error: {}", name, convertErrorCodeToString(status)));
        }
    }
    deviceLinkId = handler.linkId;
    deviceInfo = DeviceInfo(working.name, working.deviceId, X_LINK_BOOTED, working.protocol, working.platform, working.status);
}

void XLinkConnection::close() {
    std::lock_guard<std::mutex> lock(closedMtx);
    if(closed) return;
    const int previousLinkId = deviceLinkId.load();
    if(previousLinkId != -1 && rebootOnDestruction) {
        const auto status = XLinkResetRemoteTimeout(static_cast<linkId_t>(previousLinkId), ResetTimeoutMs);
        if(status != X_LINK_SUCCESS) logger::debug("XLinkResetRemoteTimeout returned: {}", XLinkErrorToStr(status));
        deviceLinkId = -1;
        if(bootDevice) {
            // Each search takes its own search time, so no sleep is needed between them.
            const auto start = steady_clock::now();
            while(steady_clock::now() - start < WaitForResetDevice) {
                if(std::get<0>(getDeviceById(deviceInfo.getDeviceId(), X_LINK_ANY_STATE, false))) break;
            }
        }
        logger::debug("XLinkResetRemote of linkId: ({})", previousLinkId);
    }
    closed = true;
}

bool XLinkConnection::isClosed() const {
    std::lock_guard<std::mutex> lock(closedMtx);
    return closed;
}

void XLinkConnection::setRebootOnDestruction(bool reboot) {
    rebootOnDestruction = reboot;
}

bool XLinkConnection::getRebootOnDestruction() const {
    return rebootOnDestruction;
}

int XLinkConnection::getLinkId() const {
    return deviceLinkId.load();
}

DeviceInfo XLinkConnection::getDeviceInfo() const {
    return deviceInfo;
}

XLinkConnection::ProfilingData XLinkConnection::getProfilingData() const {
    XLinkProfile_t profile{};
    if(XLinkGetProfilingData(static_cast<linkId_t>(deviceLinkId.load()), &profile) != X_LINK_SUCCESS) throw std::runtime_error("Couldn't retrieve profiling data");
    return {profile.writeBytes, profile.readBytes};
}

}  // namespace zel
