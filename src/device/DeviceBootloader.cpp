// Connecting to the flash bootloader: device lookup, bringing the device into bootloader state,
// the version query, the keep-alive and monitor threads, boot from memory and close.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "DeviceBootloaderImpl.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Resources.hpp"

namespace zel {

using namespace bootloader;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kFlashUtilityPath = "zelvio-core/utilities/flash_network_bootloader";
constexpr const char* kBootloaderDocumentation = "the bootloader chapter of the zelvio documentation";

const Version kFirstWithType{0, 0, 12};
const Version kFirstWithCommit{0, 0, 18};
const Version kFirstWithUserBootloader{0, 0, 21};

// The sizes and offsets every bootloader expects.
static_assert(sizeof(request::UsbRomBoot) == 4 && sizeof(request::UpdateFlash) == 16 && sizeof(request::GetBootloaderVersion) == 4);
static_assert(sizeof(request::BootMemory) == 12 && sizeof(request::UpdateFlashEx2) == 20 && sizeof(request::GetBootloaderType) == 4);
static_assert(sizeof(request::SetBootloaderConfig) == 32 && offsetof(request::SetBootloaderConfig, offset) == 8
              && offsetof(request::SetBootloaderConfig, clearConfig) == 16 && offsetof(request::SetBootloaderConfig, numPackets) == 24);
static_assert(sizeof(request::GetBootloaderConfig) == 24 && offsetof(request::GetBootloaderConfig, maxSize) == 16);
static_assert(sizeof(request::GetBootloaderCommit) == 4);
static_assert(sizeof(request::UpdateFlashBootHeader) == 40 && offsetof(request::UpdateFlashBootHeader, setting4) == 8
              && offsetof(request::UpdateFlashBootHeader, setting2) == 16 && offsetof(request::UpdateFlashBootHeader, setting3) == 24
              && offsetof(request::UpdateFlashBootHeader, setting1) == 28 && offsetof(request::UpdateFlashBootHeader, gpioMode) == 32);
static_assert(sizeof(request::ReadFlash) == 16 && sizeof(request::GetApplicationDetails) == 8 && sizeof(request::GetMemoryDetails) == 8);
static_assert(sizeof(request::IsUserBootloader) == 4);
static_assert(sizeof(response::FlashComplete) == 72 && offsetof(response::FlashComplete, errorMsg) == 8);
static_assert(sizeof(response::FlashStatusUpdate) == 8 && sizeof(response::BootloaderVersion) == 16 && sizeof(response::BootloaderType) == 8);
static_assert(sizeof(response::GetBootloaderConfig) == 80 && offsetof(response::GetBootloaderConfig, totalSize) == 72);
static_assert(sizeof(response::BootloaderCommit) == 68);
static_assert(sizeof(response::ReadFlash) == 80 && offsetof(response::ReadFlash, numPackets) == 76);
static_assert(sizeof(response::ApplicationDetails) == 4436 && offsetof(response::ApplicationDetails, firmwareVersion) == 84
              && offsetof(response::ApplicationDetails, applicationName) == 340);
static_assert(sizeof(response::MemoryDetails) == 536 && offsetof(response::MemoryDetails, memorySize) == 16
              && offsetof(response::MemoryDetails, memoryInfo) == 24);
static_assert(sizeof(response::IsUserBootloader) == 8);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the structures are the wire's little-endian bytes");

const char* const kWrongState = "Device not in UNBOOTED, BOOTLOADER or FLASH_BOOTED state";
const char* const kConnectError = "Error trying to connect to device";

}  // namespace

spdlog::logger& bootloaderLogger() {
    return Logging::getInstance().logger;
}

std::uint32_t bootloaderPacketCount(std::size_t size) {
    const auto total = static_cast<std::uint32_t>(size);
    const auto chunk = static_cast<std::uint32_t>(kBootloaderStreamMaxWrite);
    return total / chunk + (total % chunk != 0 ? 1 : 0);
}

std::chrono::milliseconds DeviceBootloader::Impl::answerTimeout() {
    const char* text = std::getenv("ZELVIO_BOOTLOADER_TIMEOUT");
    if(text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if(end != text && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
        bootloaderLogger().warn("ZELVIO_BOOTLOADER_TIMEOUT '{}' is no positive number of milliseconds; using 60000", text);
    }
    return std::chrono::seconds(60);
}

bool DeviceBootloader::Impl::receiveResponseData(std::vector<std::uint8_t>& data) {
    if(!bootloaderStream) return false;
    if(!bootloaderStream->read(data, answerTimeout())) {
        // The answer may still come; the link goes down so it is never read as the next one.
        closeConnection();
        throw XLinkReadError(X_LINK_TIMEOUT, kBootloaderStreamName);
    }
    return true;
}

void DeviceBootloader::Impl::closeConnection() {
    if(auto c = std::atomic_load(&connection)) c->close();
}

void DeviceBootloader::Impl::openStream() {
    bootloaderStream = std::make_unique<XLinkStream>(connection, kBootloaderStreamName, kBootloaderStreamMaxWrite);
}

// ---- Set-up --------------------------------------------------------------------------------------

DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo) : DeviceBootloader(devInfo, Setup{true, {}, std::nullopt, false}) {}

DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo, Type type, bool allowFlashingBootloader)
    : DeviceBootloader(devInfo, Setup{true, {}, type, allowFlashingBootloader}) {}

DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo, const std::filesystem::path& pathToBootloader, bool allowFlashingBootloader)
    : DeviceBootloader(devInfo, Setup{false, pathToBootloader, std::nullopt, allowFlashingBootloader}) {}

DeviceBootloader::DeviceBootloader(std::string nameOrDeviceId, bool allowFlashingBootloader)
    : DeviceBootloader(DeviceInfo(std::move(nameOrDeviceId)), Setup{true, {}, std::nullopt, allowFlashingBootloader}) {}

DeviceBootloader::DeviceBootloader(const DeviceInfo& devInfo, const Setup& setup) : pimpl(std::make_unique<Impl>()) {
    pimpl->deviceInfo = devInfo;
    pimpl->init(setup);
}

DeviceBootloader::~DeviceBootloader() {
    try {
        close();
    } catch(const std::exception& e) {
        bootloaderLogger().debug("Closing the bootloader failed: {}", e.what());
    }
}

void DeviceBootloader::Impl::init(const Setup& setup) {
    bootloaderStream.reset();
    runningType = setup.requestedType ? *setup.requestedType : DEFAULT_TYPE;
    allowFlashingBootloader = setup.allowFlashingBootloader;

    // Device lookup.
    bool lookUp = false;
    if(deviceInfo.state == X_LINK_ANY_STATE) {
        if(deviceInfo.name.empty() && deviceInfo.deviceId.empty()) throw std::runtime_error(kWrongState);
        lookUp = true;
    } else if(deviceInfo.protocol == X_LINK_ANY_PROTOCOL && (!deviceInfo.name.empty() || !deviceInfo.deviceId.empty())) {
        lookUp = true;
    }
    if(lookUp) {
        deviceDesc_t found{};
        if(XLinkConnection::findFirstSuitableDevice(deviceInfo, found) != X_LINK_SUCCESS) throw std::runtime_error("Specified device not found");
        deviceInfo = DeviceInfo(found);
        bootloaderLogger().debug("Found an actual device by given DeviceInfo: {}", deviceInfo.toString());
    }

    auto imageOf = [&](Type type) {
        return setup.useEmbeddedImage ? Resources::getInstance().getBootloaderFirmware(type) : std::vector<std::uint8_t>();
    };
    // Boots an unbooted (or ROM-booted) device with a bootloader image and connects to it.
    auto bootFromRom = [&](Type type) {
        if(setup.useEmbeddedImage) {
            connection = std::make_shared<XLinkConnection>(deviceInfo, imageOf(type), X_LINK_BOOTLOADER);
        } else {
            connection = std::make_shared<XLinkConnection>(deviceInfo, setup.imagePath, X_LINK_BOOTLOADER);
        }
    };
    // Reconnects to the device in bootloader state after it left its old link.
    auto reconnect = [&] {
        DeviceInfo request = deviceInfo;
        request.state = X_LINK_BOOTLOADER;
        connection = std::make_shared<XLinkConnection>(request, X_LINK_BOOTLOADER);
    };
    auto dropLink = [&] {
        bootloaderStream.reset();
        destroyWatchdog();
        connection->close();
    };

    try {
        switch(deviceInfo.state) {
            case X_LINK_UNBOOTED:
                bootFromRom(runningType);
                openStream();
                createWatchdog();
                runningVersion = requestVersion();
                bootedFromImage = true;
                break;
            case X_LINK_BOOTED_NON_EXCLUSIVE:
                deviceInfo = XLinkConnection::bootBootloader(deviceInfo);
                // The device now waits in its bootloader.
                [[fallthrough]];
            case X_LINK_BOOTLOADER: {
                connection = std::make_shared<XLinkConnection>(deviceInfo, X_LINK_BOOTLOADER);
                createWatchdog();
                openStream();
                runningVersion = requestVersion();
                if(runningVersion < kFirstWithType) {
                    Type bootType = Type::USB;
                    if(setup.requestedType && *setup.requestedType != Type::USB) {
                        bootType = *setup.requestedType;
                    } else if(!allowFlashingBootloader) {
                        runningType = Type::USB;
                        bootedFromImage = false;
                        break;
                    }
                    if(!sendRequest(request::UsbRomBoot{})) throw std::runtime_error(kConnectError);
                    dropLink();
                    DeviceInfo rom = deviceInfo;
                    rom.state = X_LINK_UNBOOTED;
                    deviceInfo = rom;
                    bootFromRom(bootType);
                    createWatchdog();
                    openStream();
                    runningVersion = requestVersion();
                    bootedFromImage = true;
                    runningType = bootType;
                    break;
                }
                if(!sendRequest(request::GetBootloaderType{})) throw std::runtime_error(kConnectError);
                std::vector<std::uint8_t> data;
                if(!receiveResponseData(data) || !recognised<response::BootloaderType>(data)) throw std::runtime_error(kConnectError);
                response::BootloaderType reported;
                copyInto(data, reported);
                runningType = reported.type;

                Type bootType = reported.type;
                if(setup.requestedType && *setup.requestedType != reported.type) {
                    bootType = *setup.requestedType;
                } else if(!allowFlashingBootloader) {
                    bootedFromImage = false;
                    break;
                }
                // Replace the running bootloader by the library's image, booted from memory.
                const auto image = Resources::getInstance().getBootloaderFirmware(bootType);
                request::BootMemory boot;
                boot.totalSize = static_cast<std::uint32_t>(image.size());
                boot.numPackets = bootloaderPacketCount(image.size());
                if(!sendRequest(boot)) throw std::runtime_error(kConnectError);
                bootloaderStream->writeSplit(image, kBootloaderStreamMaxWrite);
                dropLink();
                reconnect();
                createWatchdog();
                openStream();
                runningVersion = requestVersion();
                bootedFromImage = true;
                runningType = bootType;
                break;
            }
            default: throw std::runtime_error(kWrongState);
        }
    } catch(...) {
        destroyWatchdog();
        throw;
    }

    deviceInfo.state = X_LINK_BOOTLOADER;
    bootloaderLogger().debug("Connected bootloader version {}", runningVersion.toString());
    if(runningType == Type::NETWORK && runningVersion < getEmbeddedBootloaderVersion()) {
        bootloaderLogger().warn(
            "An optional NETWORK bootloader update is available (installed: {}, available: {}). Updating is recommended to improve device "
            "discoverability. Run 'zelvio --flash' or '{}', or see {} for more information.",
            runningVersion.toString(),
            getEmbeddedBootloaderVersion().toString(),
            kFlashUtilityPath,
            kBootloaderDocumentation);
    }
}

Version DeviceBootloader::Impl::requestVersion() {
    if(!sendRequest(request::GetBootloaderVersion{})) throw std::runtime_error("Couldn't get bootloader version");
    std::vector<std::uint8_t> data;
    if(!receiveResponseData(data) || !recognised<response::BootloaderVersion>(data)) throw std::runtime_error("Couldn't parse version response");
    response::BootloaderVersion reply;
    copyInto(data, reply);
    const Version version(reply.major, reply.minor, reply.patch);
    if(version < kFirstWithCommit) return version;
    // Sent without the version gate: the gate still holds the version before this query.
    const request::GetBootloaderCommit commitRequest;
    bootloaderStream->write(&commitRequest, sizeof(commitRequest));
    response::BootloaderCommit commit;
    if(!receiveResponse(commit)) throw std::runtime_error("Couldn't get bootloader commit");
    return Version(reply.major, reply.minor, reply.patch, Version::PreReleaseType::NONE, std::nullopt, fixedText(commit.commit));
}

// ---- Watchdog ------------------------------------------------------------------------------------

namespace {

// The "__watchdog" stream of one connection, opened on the keep-alive thread.
class WatchdogStream final : public BootloaderWatchdogLink {
   public:
    WatchdogStream(std::shared_ptr<XLinkConnection> connection, DeviceInfo device, std::chrono::milliseconds answerTimeout)
        : connection_(std::move(connection)), device_(std::move(device)), answerTimeout_(answerTimeout) {}

    void open() override {
        stream_ = std::make_unique<XLinkStream>(connection_, kWatchdogStreamName, kWatchdogStreamMaxWrite);
    }
    void keepAlive() override {
        stream_->write(&kWatchdogKeepAlive, sizeof(kWatchdogKeepAlive));
    }
    void finish() override {
        try {
            stream_->write(&kWatchdogReset, sizeof(kWatchdogReset));
            std::vector<std::uint8_t> reply;
            stream_->read(reply, answerTimeout_);
        } catch(const std::exception&) {
            // The device may already be gone.
        }
        stream_.reset();
    }
    void missed() override {
        bootloaderLogger().warn("Monitor thread (device: {} [{}]) - ping was missed, closing the device connection", device_.deviceId, device_.name);
        connection_->close();
    }

   private:
    std::shared_ptr<XLinkConnection> connection_;
    DeviceInfo device_;
    std::chrono::milliseconds answerTimeout_;
    std::unique_ptr<XLinkStream> stream_;
};

}  // namespace

void DeviceBootloader::Impl::createWatchdog() {
    watchdog.start(std::make_shared<WatchdogStream>(std::atomic_load(&connection), deviceInfo, answerTimeout()));
}

void DeviceBootloader::Impl::destroyWatchdog() {
    watchdog.stop();
}

// ---- Queries and simple requests -----------------------------------------------------------------

Version DeviceBootloader::getVersion() const {
    return pimpl->runningVersion;
}

Type DeviceBootloader::getType() const {
    return pimpl->runningType;
}

bool DeviceBootloader::isEmbeddedVersion() const {
    return pimpl->bootedFromImage;
}

bool DeviceBootloader::isAllowedFlashingBootloader() const {
    return pimpl->allowFlashingBootloader;
}

bool DeviceBootloader::isUserBootloaderSupported() const {
    return getType() == Type::NETWORK && getVersion() >= kFirstWithUserBootloader;
}

bool DeviceBootloader::isClosed() const {
    return pimpl->closedFlag || !pimpl->watchdog.active();
}

DeviceInfo DeviceBootloader::getDeviceInfo() const {
    return pimpl->deviceInfo;
}

void DeviceBootloader::bootMemory(const std::vector<std::uint8_t>& package) {
    request::BootMemory boot;
    boot.totalSize = static_cast<std::uint32_t>(package.size());
    boot.numPackets = bootloaderPacketCount(package.size());
    if(!pimpl->sendRequest(boot)) throw std::runtime_error(kConnectError);
    pimpl->bootloaderStream->writeSplit(package, kBootloaderStreamMaxWrite);
    try {
        std::vector<std::uint8_t> ignored;
        pimpl->receiveResponseData(ignored);
    } catch(const std::exception&) {
        // The device leaves its bootloader; the link usually goes with it.
    }
}

void DeviceBootloader::bootUsbRomBootloader() {
    if(!pimpl->sendRequest(request::UsbRomBoot{})) throw std::runtime_error(kConnectError);
    try {
        std::vector<std::uint8_t> ignored;
        pimpl->receiveResponseData(ignored);
    } catch(const std::exception&) {
        // The device reboots; the link goes with it.
    }
}

void DeviceBootloader::close() {
    if(pimpl->closedFlag.exchange(true)) return;
    const auto start = Clock::now();
    bootloaderLogger().debug("DeviceBootloader about to be closed...");
    pimpl->closeConnection();
    pimpl->destroyWatchdog();
    pimpl->bootloaderStream.reset();
    bootloaderLogger().debug("DeviceBootloader closed, {}", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::tuple<bool, DeviceInfo> DeviceBootloader::getFirstAvailableDevice() {
    const auto devices = XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, 500);
    for(const auto state : {X_LINK_UNBOOTED, X_LINK_BOOTLOADER, X_LINK_BOOTED_NON_EXCLUSIVE}) {
        const auto it = std::find_if(devices.begin(), devices.end(), [state](const DeviceInfo& d) { return d.state == state; });
        if(it != devices.end()) return {true, *it};
    }
    return {false, DeviceInfo()};
}

std::vector<DeviceInfo> DeviceBootloader::getAllAvailableDevices() {
    std::vector<DeviceInfo> out;
    for(const auto& d : XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, 500)) {
        if(d.state != X_LINK_BOOTED) out.push_back(d);
    }
    return out;
}

Version DeviceBootloader::getEmbeddedBootloaderVersion() {
    return Version(0, 0, 29);
}

std::vector<std::uint8_t> DeviceBootloader::getEmbeddedBootloaderBinary(Type type) {
    return Resources::getInstance().getBootloaderFirmware(type);
}

}  // namespace zel
