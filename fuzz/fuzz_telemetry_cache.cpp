// Feeds the two things the telemetry layer reads that it did not write in this run: with a first
// byte of 0 the rest is a usage event as a device sends it on its telemetry stream (read, then
// queued through the facade to the on-disk queue as the device's telemetry thread does); with 1
// the rest is the shared identity file another process (or another version) left in the cache
// folder, read, pruned, written back and read again. Telemetry is on, with a cache folder of the
// target's own and no upload address. A failure is an exception the callers catch; a crash or
// undefined behaviour (a number from the file taken as it came) is a fault, and so is an identity
// file that does not read back as written.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/DeviceTelemetryEvent.hpp"
#include "support/Oracle.hpp"
#include "utility/TelemetryState.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zel::utility::telemetry;

const fs::path& cacheFolder() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir scratch("zelvio-fuzz-telemetry");
    static const fs::path folder = [] {
        const fs::path& made = scratch.path();
        setenv("ZELVIO_CACHE_DIR", made.c_str(), 1);
        setenv("ZELVIO_TELEMETRY", "1", 1);
        unsetenv("ZELVIO_TELEMETRY_URL");
        return made;
    }();
    return folder;
}

void deviceEvent(const std::uint8_t* data, std::size_t size) {
    std::optional<zel::DeviceTelemetryEvent> event;
    try {
        event = zel::readDeviceTelemetryEvent(data, size);
    } catch(const std::exception&) {
        return;
    }
    if(!event) return;
    sanitizeProperties(event->properties);
    zel::utility::Telemetry::getInstance().event(event->name, std::move(event->properties));
}

bool sameState(const TmpIdsState& a, const TmpIdsState& b) {
    if(a.hostId != b.hostId || a.hostIdExpiresAtMs != b.hostIdExpiresAtMs || a.rateLimitExpiresAtMs != b.rateLimitExpiresAtMs
       || a.rateLimitCount != b.rateLimitCount || a.rateLimitTriggered != b.rateLimitTriggered || a.deviceIds.size() != b.deviceIds.size()) {
        return false;
    }
    for(std::size_t i = 0; i < a.deviceIds.size(); ++i) {
        if(a.deviceIds[i].mxid != b.deviceIds[i].mxid || a.deviceIds[i].tmpDeviceId != b.deviceIds[i].tmpDeviceId
           || a.deviceIds[i].expiresAtMs != b.deviceIds[i].expiresAtMs) {
            return false;
        }
    }
    return true;
}

void identityFile(const std::uint8_t* data, std::size_t size) {
    const fs::path path = cacheFolder() / "fuzz-tmpIds.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    TmpIdsState state;
    try {
        state = loadTmpIds(path);
    } catch(const std::exception&) {
        return;
    }
    bool changed = false;
    pruneDeviceIds(state, nowMs(), changed);
    try {
        saveTmpIds(path, state);
    } catch(const std::exception&) {
        // A text that is not UTF-8 cannot be written back; the caller keeps going without it.
        return;
    }
    if(!sameState(loadTmpIds(path), state)) {
        std::fprintf(stderr, "fuzz_telemetry_cache: the identity file does not read back as written\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    (void)cacheFolder();
    if(data[0] == 0) {
        deviceEvent(data + 1, size - 1);
    } else if(data[0] == 1) {
        identityFile(data + 1, size - 1);
    }
    return 0;
}
