// Collects the crash dump a device holds, as the record of the device's generation, stamped with
// the library's build identity, the host system, the device id and the time of collection.
#pragma once

#include <memory>

#include "zelvio/device/CrashDump.hpp"

namespace zel {

class DeviceBase;

class CrashDumpManager {
   public:
    /// Borrows `device`, which must outlive every call; throws std::invalid_argument "Device pointer
    /// cannot be null".
    explicit CrashDumpManager(DeviceBase* device);
    CrashDumpManager(CrashDumpManager&& other) noexcept;
    CrashDumpManager& operator=(CrashDumpManager&& other) noexcept;
    CrashDumpManager(const CrashDumpManager&) = delete;
    CrashDumpManager& operator=(const CrashDumpManager&) = delete;

    /// The device's answer to "hasCrashDump".
    bool hasCrashDump();
    /// A new record of the device's generation with its metadata set; never null. QEL2: the
    /// device's reports (deleted on the device when `clearCrashDump` is set), an empty collection
    /// when it holds none. QEL4: the gate's core dump, empty when the gate has none. Throws "QEL3
    /// crash dumps are not supported!" and "Unsupported platform".
    std::unique_ptr<CrashDump> collectCrashDump(bool clearCrashDump);
    /// The QEL2 payload alone, metadata not set.
    std::unique_ptr<CrashDumpQEL2> collectDumpQEL2(bool clearCrashDump);
    /// The QEL4 payload alone, metadata not set; throws "QEL4 device has no gate, cannot collect
    /// crashdump" for a device not started through a gate session.
    std::unique_ptr<CrashDumpQEL4> collectDumpQEL4();

   private:
    DeviceBase* device_;
};

}  // namespace zel
