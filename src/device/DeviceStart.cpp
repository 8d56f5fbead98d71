// Constructing a device is connecting to it: search, boot by link state, streams, RPC client, service
// threads and the first calls; and closing it again in a fixed order.
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "DeviceImpl.hpp"
#include "NetworkAddress.hpp"
#include "utility/LibraryThreads.hpp"
#include "zelvio/device/BoardConfig.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Initialization.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Resources.hpp"
#include "zelvio/xlink/XLinkConnectCancel.h"

namespace zel {

thread_local std::optional<std::uint32_t> rpcReadTimeoutOverride;

namespace {

constexpr std::size_t kServiceStreamMaxWrite = 5 * 1024 * 1024;

spdlog::logger& libraryLogger() {
    return Logging::getInstance().logger;
}

bool isTcpIp(XLinkProtocol_t protocol) {
    return protocol == X_LINK_TCP_IP || protocol == X_LINK_TCP_IP_OR_LOCAL_SHDMEM;
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for(auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Runs the second half of a constructor; a start that fails after starting threads releases them
// before the exception leaves, so no joinable thread is ever destroyed.
template <typename Start>
void startOrRelease(DeviceBase::Impl& impl, Start&& start) {
    try {
        start();
    } catch(...) {
        impl.startFailed = true;
        impl.releaseAfterFailedStart();
        throw;
    }
}

// The state the connection searches the device in once it is booted. A booted device at a network
// address is connected there at once (no search): searching it again needs discovery answers, which
// a device may have switched off, and would lose the port its name gives. The connect itself fails
// in its own time when nothing listens there.
XLinkDeviceState_t stateSearchedAfterBoot(const DeviceInfo& info) {
    const bool atAddress = info.state == X_LINK_BOOTED && info.protocol == X_LINK_TCP_IP && parseNetworkAddress(info.name).has_value();
    return atAddress ? X_LINK_ANY_STATE : X_LINK_BOOTED;
}

}  // namespace

bool DeviceBase::Impl::onOwnThread() const {
    const auto current = std::this_thread::get_id();
    for(const auto* thread : {&monitorThread, &watchdogThread, &timesyncThread, &loggingThread, &profilingThread, &startupNoticeThread, &telemetryThread}) {
        if(thread->get_id() == current) return true;
    }
    return false;
}

DeviceInfo DeviceBase::Impl::currentDeviceInfo() const {
    std::lock_guard<std::mutex> lock(deviceInfoMtx);
    return deviceInfo;
}

void joinUnlessSelf(std::thread& thread) {
    if(thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

std::uint32_t getRPCReadTimeout() {
    if(rpcReadTimeoutOverride) return *rpcReadTimeoutOverride;
    const char* raw = std::getenv("ZELVIO_RPC_READ_TIMEOUT");
    if((raw == nullptr || *raw == '\0') && utility::getEnvAs<bool>("ZELVIO_DEBUGGER", false, libraryLogger(), true)) return 0;
    return utility::getEnvAs<std::uint32_t>("ZELVIO_RPC_READ_TIMEOUT", 10000, libraryLogger(), true);
}

std::uint32_t getRPCWriteTimeout() {
    return utility::getEnvAs<std::uint32_t>("ZELVIO_RPC_WRITE_TIMEOUT", 0, libraryLogger(), true);
}

DeviceBase::Impl::Impl(DeviceBase& owner)
    : self(owner),
      consoleSink(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic)),
      logger(std::make_shared<DeviceLogger>("host", consoleSink)) {
    logger->set_level(spdlog::level::info);
}

// ---- constructors ----

DeviceBase::DeviceBase(NoStart) : pimpl(std::make_unique<Impl>(*this)) {}

DeviceBase::DeviceBase() : DeviceBase(NoStart{}) {
    startOrRelease(*pimpl, [&] { init(); });
}

DeviceBase::DeviceBase(UsbSpeed maxUsbSpeed) : DeviceBase(NoStart{}) {
    startOrRelease(*pimpl, [&] { init(maxUsbSpeed); });
}

DeviceBase::DeviceBase(const DeviceInfo& devInfo) : DeviceBase(devInfo, DEFAULT_USB_SPEED) {}

DeviceBase::DeviceBase(const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) : DeviceBase(NoStart{}) {
    pimpl->deviceInfo = devInfo;
    startOrRelease(*pimpl, [&] { init(maxUsbSpeed, std::filesystem::path{}); });
}

DeviceBase::DeviceBase(std::string nameOrDeviceId) : DeviceBase(DeviceInfo(std::move(nameOrDeviceId))) {}

DeviceBase::DeviceBase(std::string nameOrDeviceId, UsbSpeed maxUsbSpeed) : DeviceBase(DeviceInfo(std::move(nameOrDeviceId)), maxUsbSpeed) {}

DeviceBase::DeviceBase(const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath) : DeviceBase(NoStart{}) {
    pimpl->deviceInfo = devInfo;
    startOrRelease(*pimpl, [&] { pimpl->init2(Config{}, firmwarePath, false, false); });
}

DeviceBase::DeviceBase(const Config& config) : DeviceBase(NoStart{}) {
    startOrRelease(*pimpl, [&] {
        tryGetDevice();
        pimpl->init2(config, {}, false, false);
    });
}

DeviceBase::DeviceBase(const Config& config, const std::filesystem::path& firmwarePath) : DeviceBase(NoStart{}) {
    startOrRelease(*pimpl, [&] { init(config, firmwarePath); });
}

DeviceBase::DeviceBase(const Config& config, const DeviceInfo& devInfo) : DeviceBase(NoStart{}) {
    pimpl->deviceInfo = devInfo;
    startOrRelease(*pimpl, [&] { pimpl->init2(config, {}, false, false); });
}

DeviceBase::DeviceBase(const Config& config, UsbSpeed maxUsbSpeed) : DeviceBase(NoStart{}) {
    startOrRelease(*pimpl, [&] { init(config, maxUsbSpeed); });
}

DeviceBase::DeviceBase(const Config& config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) : DeviceBase(NoStart{}) {
    pimpl->deviceInfo = devInfo;
    startOrRelease(*pimpl, [&] { init(config, maxUsbSpeed, std::filesystem::path{}); });
}

DeviceBase::DeviceBase(const Config& config, const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath, bool dumpOnly)
    : DeviceBase(NoStart{}) {
    pimpl->deviceInfo = devInfo;
    pimpl->dumpOnly = dumpOnly;
    startOrRelease(*pimpl, [&] { pimpl->init2(config, firmwarePath, false, false); });
}

// ---- init forms ----

void DeviceBase::init() {
    tryGetDevice();
    pimpl->init2(Config{}, {}, false, false);
}

void DeviceBase::init(const std::filesystem::path& firmwarePath) {
    tryGetDevice();
    pimpl->init2(Config{}, firmwarePath, false, false);
}

void DeviceBase::init(const Config& config, const std::filesystem::path& firmwarePath) {
    tryGetDevice();
    pimpl->init2(config, firmwarePath, false, false);
}

void DeviceBase::init(const Config& config, const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath) {
    pimpl->deviceInfo = devInfo;
    pimpl->init2(config, firmwarePath, false, false);
}

void DeviceBase::init(UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath) {
    Config config;
    config.board.usb.maxSpeed = maxUsbSpeed;
    pimpl->init2(config, firmwarePath, false, false);
}

void DeviceBase::init(UsbSpeed maxUsbSpeed) {
    tryGetDevice();
    init(maxUsbSpeed, std::filesystem::path{});
}

void DeviceBase::init(const DevicePipeline& pipeline, UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath) {
    Config config = pipeline.getDeviceConfig();
    config.board.usb.maxSpeed = maxUsbSpeed;
    pimpl->init2(config, firmwarePath, true, false);
}

void DeviceBase::init(const Config& config, UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath) {
    Config copy = config;
    copy.board.usb.maxSpeed = maxUsbSpeed;
    pimpl->init2(copy, firmwarePath, false, false);
}

void DeviceBase::init(const Config& config, UsbSpeed maxUsbSpeed) {
    tryGetDevice();
    init(config, maxUsbSpeed, std::filesystem::path{});
}

void DeviceBase::init(const Config& config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed) {
    pimpl->deviceInfo = devInfo;
    init(config, maxUsbSpeed, std::filesystem::path{});
}

std::vector<std::uint8_t> DeviceBase::getEmbeddedDeviceBinary(bool usb2Mode, OpenVINO::Version version) {
    return Resources::getInstance().getDeviceFirmware(usb2Mode, version);
}

std::vector<std::uint8_t> DeviceBase::getEmbeddedDeviceBinary(Config config) {
    return Resources::getInstance().getDeviceFirmware(config, std::filesystem::path{});
}

std::chrono::milliseconds DeviceBase::getDefaultSearchTime() {
    constexpr int DefaultMs = 10000;
    const auto value = envNumber("ZELVIO_SEARCH_TIMEOUT",
                                 utility::getEnvAs("ZELVIO_SEARCH_TIMEOUT", std::string(), true),
                                 libraryLogger(),
                                 fmt::format(", should be the search time in milliseconds; using {} ms", DefaultMs));
    return std::chrono::milliseconds(value.value_or(DefaultMs));
}

std::optional<int> envNumber(const char* name, const std::string& text, spdlog::logger& logger, const std::string& hint) {
    if(text.empty()) return std::nullopt;
    std::string reason;
    const auto value = utility::wholeNumber(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), reason);
    // Out-of-range numbers and numbers with a unit are as unusable as words.
    if(!value) logger.warn("{} value invalid: {}{}", name, reason, hint);
    return value;
}

// ---- the start sequence ----

namespace {

// A network device serves one host at a time: when it still answers discovery as running its
// firmware but takes no link, another program holds it.
bool answersAsBooted(const DeviceInfo& info) {
    if(info.protocol != X_LINK_TCP_IP || info.name.empty()) return false;
    const DeviceInfo request(info.name, "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
    deviceDesc_t found{};
    return XLinkConnection::findFirstSuitableDevice(request, found) == X_LINK_SUCCESS;
}

// ": no device answered as name '127.0.0.1' over TCP_IP within 10000 ms (...)".
std::string notFoundDetail(const DeviceInfo& info, std::chrono::milliseconds searchTime) {
    std::string asked;
    if(!info.name.empty()) asked = fmt::format("name '{}'", info.name);
    if(!info.deviceId.empty()) asked += fmt::format("{}device id '{}'", asked.empty() ? "" : " and ", info.deviceId);
    if(asked.empty()) asked = "any device";
    const std::string over = info.protocol == X_LINK_ANY_PROTOCOL ? std::string("any link") : XLinkProtocolToStr(info.protocol);
    return fmt::format(": no device answered as {} over {} within {} ms (ZELVIO_SEARCH_TIMEOUT sets the search time in ms)",
                       asked, over, searchTime.count());
}

}  // namespace

void DeviceBase::Impl::init2(Config cfg, const std::filesystem::path& fwPath, bool startedWithPipeline, bool reconnecting) {
    if(!dumpOnly) initialize();
    const PrevInfo prev = takeStartSettings(std::move(cfg), fwPath, startedWithPipeline);
    // What was searched for and how long, for the error a user meets when nothing answers.
    std::string searched;
    const bool searchedFor = prev.deviceInfo.state == X_LINK_ANY_STATE || prev.deviceInfo.protocol == X_LINK_ANY_PROTOCOL;
    refuseImpossibleAddress(prev.deviceInfo);
    const DeviceInfo info = findDevice(searched);
    logger->debug("Device - {}OpenVINO version: {}", startedWithPipeline ? "pipeline serialized, " : "", OpenVINO::getVersionName(config.version));
    setPattern(fmt::format("[{}] [{}] {}", info.deviceId, info.name, "[%E.%e] [%n] [%^%l%$] %v"));
    const auto watchdogTimeout = applyEnvironmentOverrides(info);
    connect(info, fwPath, searched);
    letGoOfLinkIfClosing();
    openRpc();
    if(searchedFor && info.protocol == X_LINK_LOCAL_SHDMEM && !prev.deviceInfo.deviceId.empty()) confirmAskedIdOfLocalDevice(prev.deviceInfo.deviceId, searched);
    startWatchdog(watchdogTimeout, prev, reconnecting);
    if(prev.deviceInfo.deviceId.empty()) takeDeviceIdFromDevice();
    if(dumpOnly) return;
    applyStartSettings();
    startServiceThreads();
    makeFirstCalls();
    checkEthernetLinkSpeed();
    startTelemetryLifecycle(reconnecting);
    if(!reconnecting) startStartupNotice();
}

// A device opened by its name or address alone has the id of whichever device answered the search
// at that address, or none at all when it was opened by its description without a search; the
// pipeline, the reconnection and the device's log lines know a device by its id, so the device's own
// answer is taken (two devices opened by address would otherwise share an empty id or take each
// other's).
void DeviceBase::Impl::takeDeviceIdFromDevice() {
    std::string id;
    try {
        id = rpcCallChecked<std::string>("getMxId");
    } catch(const std::exception& e) {
        logger->debug("The device did not tell its id: {}", e.what());
        return;
    }
    if(id.empty()) return;
    DeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(deviceInfoMtx);
        if(!deviceInfo.deviceId.empty() && deviceInfo.deviceId != id) {
            logger->debug("The device at \"{}\" is {}, not {} as the search answered", deviceInfo.name, id, deviceInfo.deviceId);
        }
        deviceInfo.deviceId = id;
        info = deviceInfo;
    }
    setPattern(fmt::format("[{}] [{}] {}", info.deviceId, info.name, "[%E.%e] [%n] [%^%l%$] %v"));
}

// The shared-memory socket answers a search for any id with that id: it cannot tell which device
// serves it. A search by id that found nothing else found the socket, so the device behind it is
// asked; one that tells another id is not the device asked for, and taking it would run the user's
// pipeline on another camera under the asked id.
void DeviceBase::Impl::confirmAskedIdOfLocalDevice(const std::string& askedId, const std::string& searched) {
    std::string id;
    try {
        id = rpcCallChecked<std::string>("getMxId");
    } catch(const std::exception& e) {
        logger->debug("The local device did not tell its id: {}", e.what());
        return;
    }
    if(id.empty() || id == askedId) return;
    throw std::runtime_error(fmt::format("Cannot find any device with given deviceInfo{}; the local device on \"{}\" is {}", searched, self.getDeviceInfo().name, id));
}

DeviceBase::Impl::PrevInfo DeviceBase::Impl::takeStartSettings(Config cfg, const std::filesystem::path& fwPath, bool startedWithPipeline) {
    PrevInfo prev;
    {
        std::lock_guard<std::mutex> lock(deviceInfoMtx);
        prev.deviceInfo = deviceInfo;
    }
    prev.config = cfg;
    prev.firmwarePath = fwPath;
    prev.startedWithPipeline = startedWithPipeline;

    config = std::move(cfg);
    firmwarePath = fwPath;
    crashDumpCollected = false;
    config.board.nonExclusiveMode = config.nonExclusiveMode;

    if(const auto set = levelsSetByApplication().output) {
        setLogLevel(*set);
    } else if(config.outputLogLevel) {
        setLogLevel(*config.outputLogLevel);
    } else if(config.logLevel) {
        setLogLevel(*config.logLevel);
    } else {
        setLogLevel(spdlogLevelToLogLevel(libraryLogger().level(), LogLevel::OFF));
    }
    return prev;
}

DeviceInfo DeviceBase::Impl::findDevice(std::string& searched) {
    using namespace std::chrono;
    DeviceInfo info = self.getDeviceInfo();
    if(info.state != X_LINK_ANY_STATE && info.protocol != X_LINK_ANY_PROTOCOL) return info;
    const auto searchTime = getDefaultSearchTime();
    searched = notFoundDetail(info, searchTime);
    const auto start = steady_clock::now();
    while(true) {
        deviceDesc_t desc{};
        if(XLinkConnection::findFirstSuitableDevice(info, desc) == X_LINK_SUCCESS) {
            logger->trace("Found device by given DeviceInfo: {}", info.toString());
            {
                std::lock_guard<std::mutex> lock(deviceInfoMtx);
                deviceInfo = DeviceInfo(desc);
                info = deviceInfo;
            }
            logger->debug("Found an actual device by given DeviceInfo: {}", info.toString());
            return info;
        }
        if(searchTime < milliseconds(100)) {
            if(searchTime > milliseconds(0)) std::this_thread::sleep_for(searchTime);
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
        if(steady_clock::now() - start >= searchTime) break;
    }
    {
        std::lock_guard<std::mutex> lock(deviceInfoMtx);
        deviceInfo.state = X_LINK_ANY_STATE;
        info = deviceInfo;
    }
    logger->error("Searched, but no actual device found by given DeviceInfo: {}", info.toString());
    return info;
}

std::chrono::milliseconds DeviceBase::Impl::applyEnvironmentOverrides(const DeviceInfo& info) {
    using namespace std::chrono;
    milliseconds watchdogTimeout(isTcpIp(info.protocol) ? 4000 : 1500);
    const std::string watchdogText = utility::getEnvAs("ZELVIO_WATCHDOG", std::string(), true);
    auto watchdog = envNumber("ZELVIO_WATCHDOG",
                              watchdogText,
                              *logger,
                              fmt::format(", should be a number of milliseconds (0 disables the watchdog); the default of {} ms is kept", watchdogTimeout.count()));
    if(watchdogText.empty() && utility::getEnvAs<bool>("ZELVIO_DEBUGGER", false, libraryLogger(), true)) watchdog = 0;
    if(watchdog) {
        // A negative time-out means "off" like 0; the board configuration cannot carry it.
        config.board.watchdogTimeoutMs = static_cast<std::uint32_t>(std::max(*watchdog, 0));
        watchdogTimeout = milliseconds(*watchdog);
        // A time-out below 0 switches the watchdog off as 0 does: saying it is used would be wrong.
        if(*watchdog <= 0) {
            logger->warn("Watchdog disabled! In case of unclean exit, the device needs reset or power-cycle for next run");
        } else {
            logger->warn("Using a custom watchdog value of {}", watchdogTimeout);
        }
    }
    if(const auto delay = envNumber("ZELVIO_WATCHDOG_INITIAL_DELAY",
                                     utility::getEnvAs("ZELVIO_WATCHDOG_INITIAL_DELAY", std::string(), true),
                                     *logger,
                                     ", should be a number of milliseconds; the device's own delay is kept")) {
        config.board.watchdogInitialDelayMs = static_cast<std::uint32_t>(std::max(*delay, 0));
        logger->warn("Watchdog initial delay set to {}", milliseconds(*delay));
    }
    if(const auto debug = envNumber("ZELVIO_DEBUG", utility::getEnvAs("ZELVIO_DEBUG", std::string(), true), *logger, std::string(kNonZeroToEnable) + "; device prints stay as they were")) {
        config.board.logDevicePrints = *debug != 0;
    }
    if(getLogLevel() <= LogLevel::DEBUG) {
        nlohmann::json boardJson = config.board;
        logger->debug("Device - BoardConfig: {} \nlibnop:{}", boardJson.dump(-1, ' ', false), toHex(utility::serializeBoardConfig(config.board)));
    }
    return watchdogTimeout;
}

void DeviceBase::Impl::connect(const DeviceInfo& info, const std::filesystem::path& fwPath, const std::string& searched) {
    switch(info.state) {
        case X_LINK_UNBOOTED:
        case X_LINK_BOOTED: {
            auto image = Resources::getInstance().getDeviceFirmware(config, fwPath);
            try {
                std::atomic_store(&connection, std::make_shared<XLinkConnection>(info, std::move(image), stateSearchedAfterBoot(info)));
            } catch(const std::runtime_error& e) {
                if(info.state != X_LINK_BOOTED || XLinkConnectCancelled() || !answersAsBooted(info)) throw;
                // Discovery answers from the address alone and tells no port: a device at that address
                // that serves another port answers it too, so a port nothing serves looks the same.
                const auto address = parseNetworkAddress(info.name);
                throw std::runtime_error(fmt::format("Cannot connect to device with name \"{}\", it is used by another process or no device serves port {} "
                                                     "there: the device at {} answers as running its firmware but takes no new link (it serves "
                                                     "one host at a time; close the program that holds it, or name the port it serves). {}",
                                                     info.name,
                                                     address && !address->port.empty() ? address->port : "11490",
                                                     address ? address->host : info.name,
                                                     e.what()));
            }
            break;
        }
        case X_LINK_BOOTLOADER:
        case X_LINK_BOOTED_NON_EXCLUSIVE: connectThroughBootloader(info, fwPath); break;
        case X_LINK_GATE:
        case X_LINK_GATE_BOOTED:
        case X_LINK_GATE_SETUP: connectThroughGate(info); break;
        default:
            throw std::runtime_error("Cannot find any device with given deviceInfo" + searched);
    }
    std::lock_guard<std::mutex> lock(deviceInfoMtx);
    deviceInfo.state = config.nonExclusiveMode ? X_LINK_BOOTED_NON_EXCLUSIVE : X_LINK_BOOTED;
    deviceInfo.protocol = connection->getDeviceInfo().protocol;
}

void DeviceBase::Impl::connectThroughBootloader(const DeviceInfo& info, const std::filesystem::path& fwPath) {
    auto image = Resources::getInstance().getDeviceFirmware(config, fwPath);
    DeviceInfo next;
    {
        DeviceBootloader bootloader(info);
        bootloaderVersion = bootloader.getVersion();
        next = bootloader.getDeviceInfo();
        // Bootloaders before 0.0.12 cannot boot from memory: they go back to the USB boot ROM.
        if(*bootloaderVersion < Version(0, 0, 12)) {
            bootloader.bootUsbRomBootloader();
            next.state = X_LINK_UNBOOTED;
        } else {
            bootloader.bootMemory(image);
            next.state = X_LINK_BOOTED;
        }
    }
    if(next.state == X_LINK_UNBOOTED) {
        std::atomic_store(&connection, std::make_shared<XLinkConnection>(next, std::move(image), X_LINK_BOOTED));
    } else {
        std::atomic_store(&connection, std::make_shared<XLinkConnection>(next, X_LINK_BOOTED));
    }
}

void DeviceBase::Impl::connectThroughGate(const DeviceInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(gateMtx);
    // A reconnection that loses the race with close must not open a session that close has
    // already passed by: it would stay open on the device.
    if(closeRequested) throw std::runtime_error("The device is closing; no new gate session is started");
    // A reconnection keeps the client of the lost session until its attempt succeeds.
    if(gate && !gateOfLostSession) gateOfLostSession = std::move(gate);
    gate = std::make_unique<DeviceGate>(info);
    if(spdlog::default_logger()->should_log(spdlog::level::debug)) {
        const auto versions = gate->getAllVersion();
        spdlog::debug("OS version: {}, Gate version: {}", versions.os, versions.gate);
    }
    // A failed creation does not end the start: the gate may already hold a session it can start
    // (one left by an earlier run), so only a failed start is fatal.
    std::string createError;
    if(!gate->createSession(true)) {
        createError = gate->getLastError();
        spdlog::error("Could not create the session on gate!");
    }
    if(!gate->startSession()) {
        const std::string startError = gate->getLastError();
        const std::string reason = createError.empty() ? startError : createError + "; " + startError;
        throw std::runtime_error(fmt::format("Device '{}' is reachable, but its gate could not start the Zelvio firmware session ({}). ", info.name, reason));
    }
    DeviceInfo session = info;
    session.state = X_LINK_GATE_BOOTED;
    std::atomic_store(&connection, std::make_shared<XLinkConnection>(session, X_LINK_GATE_BOOTED));
}

void DeviceBase::Impl::letGoOfLinkIfClosing() {
    // The close sets its flag before it takes the link to close, and the link is stored before the
    // flag is read here: one of the two sees the new link.
    if(!closeRequested) return;
    if(auto link = std::atomic_load(&connection)) link->close();
    throw std::runtime_error("The device is being closed; the link that came up is let go");
}

void DeviceBase::Impl::endGateSession(bool waitForGate) {
    std::lock_guard<std::recursive_mutex> lock(gateMtx);
    if(!gate) return;
    if(waitForGate) {
        // The firmware no longer answers: the session ends by itself, and a crashed one leaves a dump.
        waitForGateAndCollectCrashDump(nullptr);
        return;
    }
    try {
        // A destroy the gate refused, or that found no gate to answer, takes no session down: the
        // gate's own error says so, and nothing is left to wait for.
        if(!gate->destroySession()) return;
        // The gate takes the session down in its own time; a bounded wait keeps close from hanging.
        constexpr auto Bound = std::chrono::milliseconds(5000);
        const auto deadline = std::chrono::steady_clock::now() + Bound;
        for(;;) {
            const auto state = gate->getState();
            // A gate that stops answering meanwhile will not tell when the session is gone.
            if(state == DeviceGate::SessionState::DESTROYED || state == DeviceGate::SessionState::ERROR_STATE) break;
            if(std::chrono::steady_clock::now() >= deadline) {
                logger->warn("Destroyed gate session did not end within {} ms", Bound.count());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch(const std::exception& e) {
        logger->debug("Ending the gate session failed: {}", e.what());
    }
}

void DeviceBase::Impl::openRpc() {
    rpcStream = std::make_shared<XLinkStream>(connection, "__rpc_main", kServiceStreamMaxWrite);
    {
        std::lock_guard<std::mutex> lock(telemetryStreamMtx);
        telemetryStream = std::make_shared<XLinkStream>(connection, "__telemetry", kServiceStreamMaxWrite);
    }
    auto stream = rpcStream;
    auto link = connection;
    auto client = std::make_shared<rpc::Client>([this, stream, link](std::vector<std::uint8_t> request) {
        try {
            return rpcExchange(std::move(request), stream);
        } catch(const std::system_error&) {
            // Whatever went wrong between request and reply, a late reply could still arrive and be
            // read as the answer to the next call. The channel is dead: drop the link so that no
            // further exchange uses it, and let the monitor reconnect.
            try {
                link->close();
            } catch(const std::exception& e) {
                logger->debug("Closing the link after an RPC failure failed: {}", e.what());
            }
            throw;
        }
    });
    std::atomic_store(&rpcClient, client);
}

void DeviceBase::Impl::startWatchdog(std::chrono::milliseconds watchdogTimeout, const PrevInfo& prev, bool reconnecting) {
    using namespace std::chrono;
    if(watchdogTimeout > milliseconds(0)) {
        {
            std::lock_guard<std::mutex> lock(lastWatchdogPingTimeMtx);
            lastWatchdogPingTime = steady_clock::now() + seconds(5);
        }
        watchLinkDown();
        watchedLinkId = std::atomic_load(&connection)->getLinkId();
        watchdogThread = std::thread([this, watchdogTimeout] {
            utility::markLibraryThread();
            watchdogLoop(watchdogTimeout);
        });
        if(!reconnecting) {
            monitorThread = std::thread([this, watchdogTimeout, prev] {
                // Runs the pipeline's and the application's state callbacks.
                utility::markLibraryThread();
                monitorCallback(watchdogTimeout, prev);
            });
        }
    } else {
        watchdogRunning = true;
    }
}

void DeviceBase::Impl::applyStartSettings() {
    // Levels the application set before a reconnection hold on the device that came back.
    const auto set = levelsSetByApplication();
    rpcCallCheckedVoid("setLogLevel", set.device ? *set.device : config.logLevel ? *config.logLevel : spdlogLevelToLogLevel(libraryLogger().level(), LogLevel::OFF));
    for(const auto& [nodeId, level] : set.nodes) rpcCallCheckedVoid("setNodeLogLevel", nodeId, level);
    if(config.dangerousIrPowerOverride) {
        if(self.getPlatform() != Platform::QEL2) throw std::invalid_argument("dangerousIrPowerOverride is only supported on QEL2");
        rpcCallCheckedVoid("enableDangerousIrPowerOverride");
        logger->warn("DANGEROUS: IR dot/flood shared power budget disabled. Full power can cause power instability and device crashes.");
    }
    self.setSystemInformationLoggingRate(DEFAULT_SYSTEM_INFORMATION_LOGGING_RATE_HZ);

    cameraFeaturesMocked = false;
    // A ZELVIO_REPLAY that is no recording (another kind of file, a recording whose camera
    // information is not JSON) leaves the device as it is: the device opens, and the pipeline's
    // replay says why it does not replay.
    const std::filesystem::path replayPath(utility::getEnvAs("ZELVIO_REPLAY", std::string(), true));
    try {
        self.mockCameraFeatures(replayPath);
    } catch(const std::exception& e) {
        logger->warn("ZELVIO_REPLAY {}: the recorded camera information could not be read: {}", replayPath.string(), e.what());
    }
}

void DeviceBase::Impl::startServiceThreads() {
    timesyncThread = std::thread([this] {
        utility::markLibraryThread();
        timesyncLoop();
    });
    loggingThread = std::thread([this] {
        // Runs the application's log callbacks.
        utility::markLibraryThread();
        loggingLoop();
    });
    if(utility::getEnvAs("ZELVIO_PROFILING", std::string(), true) == "1") {
        profilingThread = std::thread([this] {
            utility::markLibraryThread();
            profilingLoop();
        });
    }
}

void DeviceBase::Impl::makeFirstCalls() {
    rpcCallCheckedVoid("enableCrashDump", isCrashDumpCollectionEnabled());
    self.setTimesync(DEFAULT_TIMESYNC_PERIOD, DEFAULT_TIMESYNC_NUM_SAMPLES, DEFAULT_TIMESYNC_RANDOM);
    rpcCallCheckedVoid("onInit");
}

void DeviceBase::Impl::checkEthernetLinkSpeed() {
    const DeviceInfo linkInfo = connection->getDeviceInfo();
    if(linkInfo.protocol == X_LINK_TCP_IP && !isLoopbackHost(linkInfo.name)) {
        try {
            const int speed = rpcCallChecked<int>("getEthernetLinkSpeed", linkInfo.name);
            logger->trace("Ethernet link speed is {} Mbit/s", speed);
            if(speed >= 1 && speed <= 100) {
                logger->warn(
                    "Ethernet link speed is {} Mbit/s (100 Mbit/s or below). Large transfers may cause delays and disconnect the device. Check the "
                    "Ethernet cable and switch port.",
                    speed);
            }
        } catch(const std::exception& e) {
            logger->warn("Could not determine Ethernet link speed: {}", e.what());
        }
    }
}

void DeviceBase::Impl::startStartupNotice() {
    try {
        const std::string disable = utility::getEnvAs("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", std::string(), true);
        if(disable == "1" || disable == "true") return;
        const Platform platform = self.getPlatform();
        const XLinkProtocol_t protocol = self.getProtocol();
        startupNoticeThread = std::thread([this, platform, protocol] {
            utility::markLibraryThread();
            startupNotice(platform, protocol);
        });
    } catch(const std::exception& e) {
        logger->debug("Startup notification print failed: {}", e.what());
    }
}

std::vector<std::uint8_t> DeviceBase::Impl::rpcExchange(std::vector<std::uint8_t> request, const std::shared_ptr<XLinkStream>& stream) {
    std::lock_guard<std::mutex> lock(rpcMtx);
    if(getLogLevel() == LogLevel::TRACE) {
        const auto value = nlohmann::json::from_msgpack(request, true, true);
        logger->trace("RPC: {}", value.dump(-1, ' ', false));
    }
    const std::uint32_t writeTimeout = getRPCWriteTimeout();
    bool writeTimedOut = false;
    try {
        if(writeTimeout != 0) {
            if(!stream->write(request, std::chrono::milliseconds(writeTimeout))) {
                writeTimedOut = true;
                throw std::runtime_error(fmt::format("RPC write timed out in {}ms", writeTimeout));
            }
        } else {
            stream->write(span<const std::uint8_t>(request.data(), request.size()));
        }
        const std::uint32_t readTimeout = getRPCReadTimeout();
        if(readTimeout != 0) return stream->read(std::chrono::milliseconds(readTimeout));
        libraryLogger().trace("Endless wait for RPC client.");
        return stream->read();
    } catch(const std::exception& e) {
        logger->debug("RPC error: {}", e.what());
        if(writeTimedOut) throw std::system_error(std::error_code(110, std::generic_category()), e.what());
        throw std::system_error(std::error_code(5, std::generic_category()), "Device already closed or disconnected");
    }
}

void DeviceBase::Impl::releaseAfterFailedStart() noexcept {
    try {
        closeRequested = true;
        if(auto link = std::atomic_load(&connection)) link->close();
        {
            std::lock_guard<std::mutex> lock(watchdogMtx);
            watchdogRunning = false;
        }
        watchdogCondVar.notify_all();
        if(monitorThread.joinable() && monitorThread.get_id() == std::this_thread::get_id()) {
            // The object dies under its own monitor (the last owner let go in a state callback): the
            // monitor's remaining work after its report touches nothing but its own locals.
            monitorThread.detach();
        }
        joinUnlessSelf(monitorThread);
        joinUnlessSelf(watchdogThread);
        unwatchLinkDown();
        timesyncRunning = false;
        loggingRunning = false;
        profilingRunning = false;
        joinUnlessSelf(timesyncThread);
        joinUnlessSelf(loggingThread);
        joinUnlessSelf(profilingThread);
        joinUnlessSelf(startupNoticeThread);
        telemetryRunning = false;
        joinUnlessSelf(telemetryThread);
        std::atomic_store(&rpcClient, std::shared_ptr<rpc::Client>());
        rpcStream.reset();
        std::lock_guard<std::mutex> lock(telemetryStreamMtx);
        telemetryStream.reset();
    } catch(const std::exception& e) {
        logger->debug("Releasing a device after its start failed: {}", e.what());
    } catch(...) {
    }
}

// ---- close ----

DeviceBase::~DeviceBase() {
    try {
        close();
    } catch(const std::exception& e) {
        pimpl->logger->warn("Closing the device failed: {}", e.what());
    } catch(...) {
        pimpl->logger->warn("Closing the device failed");
    }
    if(pimpl->onOwnThread()) {
        // The last owner let go in a callback one of the device's threads runs (a log, state or
        // reconnection callback): that thread goes on with the device's state once the callback
        // returns, and cannot join itself. The state is reclaimed elsewhere after its threads end.
        std::shared_ptr<Impl> state(std::move(pimpl));
        utility::reclaimElsewhere([state] { state->releaseAfterFailedStart(); });
        return;
    }
    // Whatever close left running is stopped and joined before the members go.
    pimpl->releaseAfterFailedStart();
}

bool DeviceBase::isClosed() const {
    std::lock_guard<std::mutex> lock(pimpl->closedMtx);
    return pimpl->closed || !pimpl->watchdogRunning || pimpl->deviceState == DeviceState::GONE;
}

void DeviceBase::close() {
    std::lock_guard<std::mutex> lock(pimpl->closedMtx);
    if(pimpl->closed) return;
    if(pimpl->telemetryActive) pimpl->telemetryRunning = false;
    try {
        closeImpl();
    } catch(...) {
        // The teardown itself never throws, so a failure here comes from the crash follow-up after
        // it: the device is closed all the same.
        try {
            pimpl->stopTelemetryLifecycle();
        } catch(...) {
        }
        pimpl->closed = true;
        throw;
    }
    pimpl->stopTelemetryLifecycle();
    pimpl->closed = true;
}

void DeviceBase::closeImpl() {
    using namespace std::chrono;
    auto& d = *pimpl;
    d.closeRequested = true;
    const auto start = steady_clock::now();
    const DeviceInfo info = getDeviceInfo();
    const int crashTimeout = getCrashdumpTimeout(info.protocol);
    const bool collect = isCrashDumpCollectionEnabled();
    const bool isQEL2 = info.platform == X_LINK_MYRIAD_X;
    // The monitor may be replacing the link in a reconnection right now.
    const auto link = std::atomic_load(&d.connection);
    // The monitor is handling a lost link: there is no link to ask, and a failed question would be
    // taken for a crash. It had the crash dump's chances (a dump is fetched when the device comes
    // back); what is left is to look once whether the device is listed as rebooted, as a crashed
    // one comes back.
    const bool lostBeforeClose = d.linkLost;
    // Without a watchdog no monitor runs to report the close to the pipeline.
    const bool monitored = d.monitorThread.joinable();
    bool waitForReboot = false;
    bool lookForReboot = false;
    bool waitForGate = false;

    // A device whose start never brought a link up (another host holds it, nothing answered) has
    // nothing to ask and gave no sign of a crash: it is not waited for as one.
    if(isQEL2 && !link) {
        d.logger->debug("The device was never connected - no crash dump to look for");
    } else if(isQEL2 && (lostBeforeClose || d.startFailed) && !d.dumpOnly) {
        d.logger->debug("{} - the device is not asked whether it crashed",
                        lostBeforeClose ? "The link was lost before the close" : "The device's start failed after it was connected");
        lookForReboot = collect && !d.crashDumpCollected;
    } else if(isQEL2 && collect && !d.dumpOnly && !d.crashDumpCollected) {
        d.logger->debug("Crash dump collection enabled - first try to extract an existing crash dump");
        try {
            d.crashed = hasCrashDump();
            if(d.crashed) {
                if(link) link->setRebootOnDestruction(true);
                d.collectAndLogCrashDump(nullptr);
            } else {
                const bool running = d.rpcCallChecked<bool>("isRunning");
                waitForReboot = !running;
                if(link) link->setRebootOnDestruction(waitForReboot || link->getRebootOnDestruction());
                d.logger->debug("Shutdown {}", running ? "OK" : "error");
            }
        } catch(const std::exception& e) {
            d.logger->debug("shutdown call error: {}", e.what());
            waitForReboot = true;
        }
    } else if(isQEL2) {
        if(!d.dumpOnly) d.logger->debug("Crash dump collection disabled - skipping existing crash dump extraction");
    } else {
        try {
            {
                std::lock_guard<std::recursive_mutex> lock(d.gateMtx);
                if(d.gate) {
                    const auto state = d.gate->getState();
                    if(state == DeviceGate::SessionState::CRASHED || state == DeviceGate::SessionState::DESTROYED) d.crashed = true;
                }
            }
            if(lostBeforeClose || d.startFailed) {
                // No link to ask: the gate alone says whether the session crashed (its dump is then
                // waited for); otherwise the session is ended at once.
                waitForGate = d.crashed;
            } else {
                const bool running = d.rpcCallChecked<bool>("isRunning");
                waitForGate = !running;
            }
            d.logger->debug("Will wait for gate: {}", waitForGate);
        } catch(const std::exception& e) {
            d.logger->debug("isRunning call error: {}", e.what());
            waitForGate = true;
        }
    }
    try {
        if(link) link->close();
    } catch(const std::exception& e) {
        d.logger->debug("Closing the link failed: {}", e.what());
    }

    d.endGateSession(waitForGate);

    {
        std::lock_guard<std::mutex> lock(d.watchdogMtx);
        d.watchdogRunning = false;
    }
    d.watchdogCondVar.notify_all();
    joinUnlessSelf(d.monitorThread);
    // A reconnection that brought a link up before it saw the close left that link to the close.
    if(auto current = std::atomic_load(&d.connection); current && current != link) {
        try {
            current->close();
        } catch(const std::exception& e) {
            d.logger->debug("Closing the link failed: {}", e.what());
        }
    }
    joinUnlessSelf(d.watchdogThread);
    d.stopServiceThreads();
    joinUnlessSelf(d.startupNoticeThread);

    d.rpcStream.reset();
    std::atomic_store(&d.rpcClient, std::shared_ptr<rpc::Client>());
    {
        std::lock_guard<std::mutex> lock(d.telemetryStreamMtx);
        d.telemetryStream.reset();
    }

    if(d.dumpOnly) return;

    if(!monitored && link) {
        // The pipeline's stream readers would wait for the link to come back, and the application's
        // reads of their queues with them, for ever.
        try {
            d.notifyPipelineDeviceState(DeviceState::GONE);
        } catch(const std::exception& e) {
            d.logger->debug("Reporting the close to the pipeline failed: {}", e.what());
        }
    }

    if(waitForReboot && !d.crashDumpCollected) {
        if(collect) {
            d.logger->debug("Getting crash dump...");
            d.waitForRebootAndCollectCrashDump();
        } else {
            d.logger->warn("Device crashed. Crash dump retrieval disabled.");
        }
    } else if(lookForReboot && !d.crashDumpCollected) {
        d.waitForRebootAndCollectCrashDump(true);
    } else if(crashTimeout == 0) {
        d.logger->debug("Crash dump collection disabled, skip device reconnection");
    }
    d.logger->debug("Device closed, {}", duration_cast<milliseconds>(steady_clock::now() - start).count());
}

Device::~Device() {
    try {
        close();
    } catch(const std::exception&) {
        // the base destructor reports and releases what is left
    }
}

void Device::closeImpl() {
    DeviceBase::closeImpl();
}

}  // namespace zel
