// Getting crash dumps out of a device: on close, after a reconnection and after a reboot, handed to
// the application's callback and kept on disk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "DeviceImpl.hpp"
#include "utility/AtomicFile.hpp"
#include "zelvio/device/CrashDumpManager.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/device/LogCollection.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {

int getCrashdumpTimeout(XLinkProtocol_t protocol) {
    const int fallback = protocol == X_LINK_TCP_IP || protocol == X_LINK_TCP_IP_OR_LOCAL_SHDMEM ? 13000 : 10500;
    return utility::getEnvAs<std::int32_t>("ZELVIO_CRASHDUMP_TIMEOUT", fallback, Logging::getInstance().logger, false);
}

bool isCrashDumpCollectionEnabled() {
    if(utility::getEnvAs("ZELVIO_CRASHDUMP", std::string(), false) == "0") return false;
    return utility::getEnvAs<std::int32_t>("ZELVIO_CRASHDUMP_TIMEOUT", 1, Logging::getInstance().logger, false) > 0;
}

void DeviceBase::registerCrashdumpCallback(std::function<void(std::shared_ptr<CrashDump>)> callback) {
    if(!isCrashDumpCollectionEnabled()) {
        throw std::runtime_error(
            "Automatic crash dump collection is disabled. Enable it by setting ZELVIO_CRASHDUMP to a directory/default value and "
            "ZELVIO_CRASHDUMP_TIMEOUT to a non-zero value.");
    }
    std::lock_guard<std::mutex> lock(pimpl->crashdumpCallbackMtx);
    pimpl->crashdumpCallback = std::move(callback);
}

void DeviceBase::removeCrashdumpCallback() {
    std::lock_guard<std::mutex> lock(pimpl->crashdumpCallbackMtx);
    pimpl->crashdumpCallback = nullptr;
}

std::unique_ptr<CrashDump> DeviceBase::getCrashDump(bool clearCrashDump) {
    return CrashDumpManager(this).collectCrashDump(clearCrashDump);
}

bool DeviceBase::hasCrashDump() {
    return pimpl->rpcCallChecked<bool>("hasCrashDump");
}

bool DeviceBase::hasCrashed() const {
    return pimpl->crashed;
}

CrashDumpQEL2::CrashReportCollection DeviceBase::getCrashReportCollectionQEL2(bool clearCrashDump) {
    return pimpl->rpcCall("getCrashDump", clearCrashDump).as<nlohmann::json>().get<CrashDumpQEL2::CrashReportCollection>();
}

void DeviceBase::crashDevice() {
    isClosed();
    if(utility::getEnvAs("ZELVIO_CRASH_DEVICE", std::string(), true) != "1") {
        pimpl->logger->error("Crashing the device is disabled. Set ZELVIO_CRASH_DEVICE=1 to enable.");
        return;
    }
    try {
        pimpl->rpcCallCheckedVoid("crashDevice");
    } catch(const std::system_error& e) {
        pimpl->logger->debug("Crash device threw an exception: {} (expected)", e.what());
    }
}

void DeviceBase::Impl::collectAndLogCrashDump(DeviceBase* device) {
    DeviceBase& source = device != nullptr ? *device : self;
    if(!isCrashDumpCollectionEnabled()) {
        source.pimpl->logger->debug("Crash dump collection disabled, skipping automatic crash dump retrieval");
        return;
    }
    // A QEL4 dump lives in the gate session: a device reached without a gate has none to give.
    if(source.getPlatform() == Platform::QEL4) {
        std::lock_guard<std::recursive_mutex> lock(source.pimpl->gateMtx);
        if(!source.pimpl->gate) return;
    }
    auto collected = CrashDumpManager(&source).collectCrashDump(true);
    std::shared_ptr<CrashDump> dump = std::move(collected);
    const auto* qel2 = dynamic_cast<const CrashDumpQEL2*>(dump.get());
    const auto* qel4 = dynamic_cast<const CrashDumpQEL4*>(dump.get());
    if((qel2 != nullptr && qel2->crashReports.crashReports.empty()) || (qel4 != nullptr && qel4->data.empty())) {
        logger->warn("Device crashed, but no crash dump payload could be extracted.");
        return;
    }
    crashDumpCollected = true;
    std::function<void(std::shared_ptr<CrashDump>)> callback;
    {
        std::lock_guard<std::mutex> lock(crashdumpCallbackMtx);
        callback = crashdumpCallback;
    }
    if(callback) callback(dump);
    if(utility::getEnvAs("ZELVIO_CRASHDUMP", std::string(), false) == "0") {
        logger->warn("Firmware crashed but ZELVIO_CRASHDUMP is set to 0, the crash dump will not be saved nor uploaded to the Marovan servers.");
        return;
    }
    std::optional<PipelineSchema> schema;
    {
        std::lock_guard<std::mutex> lock(lastPipelineSchemaMtx);
        schema = lastPipelineSchema;
    }
    // On the monitor thread the upload gives way as soon as close begins; on the close path itself
    // (the flag already set) only its time-out bounds it.
    logCollection::logCrashDump(schema, *dump, self.getDeviceInfo(), closeRequested ? nullptr : &closeRequested);
}

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `until` in steps that notice `cancel`; false when cancelled.
bool sleepUntil(Clock::time_point until, const std::atomic<bool>* cancel) {
    while(Clock::now() < until) {
        if(cancel != nullptr && cancel->load()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
    }
    return cancel == nullptr || !cancel->load();
}

bool crashedState(DeviceGate::SessionState state) {
    return state == DeviceGate::SessionState::CRASHED || state == DeviceGate::SessionState::DESTROYED;
}

// The session's end as the gate reports it, asked once a second. Bounded: a session that still runs
// when `deadline` passes (its firmware alive behind a broken link) is not waited for any longer.
void waitForGateSessionEnd(DeviceGate& gate, Clock::time_point deadline, const std::atomic<bool>* cancel) {
    for(;;) {
        switch(gate.getState()) {
            case DeviceGate::SessionState::CREATED:
            case DeviceGate::SessionState::RUNNING:
            case DeviceGate::SessionState::STOPPING: break;
            case DeviceGate::SessionState::ERROR_STATE: spdlog::error("DeviceGate session state is in error state - exiting"); return;
            default: return;
        }
        if(Clock::now() >= deadline || !sleepUntil(std::min(deadline, Clock::now() + std::chrono::seconds(1)), cancel)) return;
    }
}

}  // namespace

bool DeviceBase::Impl::hasGateSession() {
    std::lock_guard<std::recursive_mutex> lock(gateMtx);
    return gate != nullptr;
}

void DeviceBase::Impl::waitForGateAndCollectCrashDump(const std::atomic<bool>* cancel) {
    std::lock_guard<std::recursive_mutex> lock(gateMtx);
    if(!gate) return;
    const auto timeout = std::chrono::milliseconds(std::max(getCrashdumpTimeout(self.getDeviceInfo().protocol), 0));
    waitForGateSessionEnd(*gate, Clock::now() + timeout, cancel);
    try {
        if(crashedState(gate->getState())) crashed = true;
    } catch(const std::exception& e) {
        logger->debug("Failed to query gate state after session end: {}", e.what());
    }
    if(!crashed || crashDumpCollected || !isCrashDumpCollectionEnabled()) return;

    logger->warn("FW crashed - trying to get out the crash dump");
    if(!sleepUntil(Clock::now() + std::chrono::seconds(5), cancel)) return;
    logger->warn("Getting the crash dump out - this can take up to a minute, because it first needs to be compressed.");
    const auto deadline = Clock::now() + timeout;
    for(;;) {
        try {
            collectAndLogCrashDump(nullptr);
        } catch(const std::exception& e) {
            if(crashDumpCollected) {
                logger->warn("Crash dump was retrieved, but callback delivery or archive persistence failed: {}", e.what());
                return;
            }
            logger->debug("Crash dump retrieval attempt failed: {}", e.what());
        }
        if(crashDumpCollected || !isCrashDumpCollectionEnabled()) return;
        if(Clock::now() >= deadline) break;
        if(!sleepUntil(std::min(deadline, Clock::now() + std::chrono::seconds(1)), cancel)) return;
        if(Clock::now() >= deadline) break;
    }
    logger->warn("Crash dump was not available before the collection timeout");
}

void DeviceBase::Impl::waitForRebootAndCollectCrashDump(bool lookOnce) {
    using namespace std::chrono;
    if(!isCrashDumpCollectionEnabled()) {
        logger->debug("Crash dump collection disabled, skipping automatic reboot wait for crash dump retrieval");
        return;
    }
    // The monitor looked for it after the loss for its whole time-out: a device that rebooted was
    // found there (and its dump collected), so waiting again ends only in a false "likely crashed".
    if(lostForGood) {
        logger->debug("The device was given up after its link was lost - no reboot to wait for");
        return;
    }
    const DeviceInfo info = self.getDeviceInfo();
    // A device behind a local socket never comes back as a boot ROM: whatever answers there is a
    // booted device, which ends the wait below without a dump. Looking it up by id would also ask the
    // process-wide socket rather than the one this device was opened on.
    if(info.protocol == X_LINK_LOCAL_SHDMEM) {
        if(lookOnce) {
            logger->debug("The link was lost before the close - a device on a local socket shows no reboot to look for");
        } else {
            logger->error("Device likely crashed but did not reboot in time to get the crash dump");
        }
        return;
    }
    const milliseconds timeout(lookOnce ? 0 : getCrashdumpTimeout(info.protocol));
    const auto start = steady_clock::now();
    do {
        const auto [found, rebooted] = XLinkConnection::getDeviceById(info.getDeviceId(), X_LINK_ANY_STATE, false);
        if(found) {
            if(rebooted.state != X_LINK_UNBOOTED && rebooted.state != X_LINK_BOOTLOADER) break;
            logger->trace("Found rebooting device in {}ns", duration_cast<nanoseconds>(steady_clock::now() - start).count());
            DeviceBase dumpDevice(config, rebooted, firmwarePath, true);
            crashed = dumpDevice.hasCrashDump();
            if(crashed && !crashDumpCollected) {
                collectAndLogCrashDump(&dumpDevice);
            } else {
                logger->warn("Device crashed, but no crash dump could be extracted.");
            }
            if(crashDumpCollected) return;
            break;
        }
        if(lookOnce) {
            // Not rebooted (yet): nothing says that it crashed, and the user who closes it while it
            // is away waits for nothing.
            logger->debug("The link was lost before the close and the device is not listed as rebooted - no crash dump to collect");
            return;
        }
        // Look again about ten times a second instead of flooding the link layer with searches.
        std::this_thread::sleep_for(milliseconds(100));
    } while(steady_clock::now() - start < timeout);
    if(lookOnce && !crashed) {
        logger->debug("The link was lost before the close and the device answers as running - no crash dump to collect");
        return;
    }
    logger->error("Device likely crashed but did not reboot in time to get the crash dump");
}

std::optional<std::string> saveFileToTemporaryDirectory(std::vector<std::uint8_t> data, std::string fileName, std::filesystem::path folder) {
    if(folder.empty()) folder = platform::getTempPath();
    const auto path = platform::joinPaths(folder, fileName);
    // The file is written beside its target and renamed over it, so a failed write leaves no torn file.
    std::optional<utility::AtomicFile> file;
    try {
        file.emplace(path);
    } catch(const std::system_error& e) {
        spdlog::error("Couldn't open file {} for writing", path.string());
        spdlog::debug("{}", e.what());
        return std::nullopt;
    }
    try {
        file->write(data.data(), data.size());
        file->commit();
    } catch(const std::system_error& e) {
        spdlog::error("Couldn't write to file {}", path.string());
        spdlog::debug("{}", e.what());
        return std::nullopt;
    }
    spdlog::debug("Saved file {} to {}", fileName, path.string());
    return path.string();
}

}  // namespace zel
