// Collects the crash dump a device holds, as the record of the device's platform.
#pragma once

#include <memory>

#include "zelvio/device/CrashDump.hpp"

namespace zel {

class DeviceBase;

class CrashDumpManager {
   public:
    explicit CrashDumpManager(DeviceBase& device) : device_(device) {}

    /// QEL2: the device's crash reports (cleared on the device when `clearCrashDump` is set), with
    /// the metadata filled. QEL4: nothing while this build has no gate client. Throws for QEL3
    /// ("QEL3 crash dumps are not supported!") and unknown platforms ("Unsupported platform").
    std::unique_ptr<CrashDump> collectCrashDump(bool clearCrashDump);

   private:
    DeviceBase& device_;
};

}  // namespace zel
