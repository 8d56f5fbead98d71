// The client of a QEL3 or QEL4 device's session service (the gate): create, start, watch, stop and
// destroy one firmware session, and fetch its core dump, over HTTP or the USB gate endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/Version.hpp"

namespace zel {

class DeviceGate {
   public:
    enum class SessionState : std::int32_t { NOT_CREATED = 0, CREATED, RUNNING, STOPPED, STOPPING, CRASHED, DESTROYED, ERROR_STATE };

    struct VersionInfo {
        std::string gate;
        std::string os;
    };

    struct CrashDumpFile {
        std::vector<std::uint8_t> data;
        std::string filename;
    };

    /// The transport: HTTP to the device's address, or the USB gate endpoint.
    class GateImpl;
    class HTTPImpl;
    class USBImpl;

    /// Throws std::invalid_argument for a device that is in no free gate state or is no QEL3/QEL4.
    explicit DeviceGate(const DeviceInfo& deviceInfo);
    ~DeviceGate();
    DeviceGate(const DeviceGate&) = delete;
    DeviceGate& operator=(const DeviceGate&) = delete;

    bool isOkay();
    Version getVersion();
    VersionInfo getAllVersion();
    /// Creates the session, uploading the library's firmware package when the gate lacks it.
    bool createSession(bool isProtected);
    bool startSession();
    std::string getLastError() const;
    SessionState getState();
    bool stopSession();
    bool destroySession();
    bool deleteSession();
    std::optional<std::vector<std::uint8_t>> getFile(const std::string& path, std::string& filename);
    /// Polls once a second until the session stopped, crashed, was destroyed or cannot be queried.
    void waitForSessionEnd();
    std::optional<CrashDumpFile> getCrashDump();

   private:
    std::shared_ptr<GateImpl> impl;
    DeviceInfo deviceInfo;
    std::atomic<bool> sessionCreated{false};
    XLinkPlatform_t platform = X_LINK_ANY_PLATFORM;
    std::string fwpVersion;
    std::string sessionId;
};

}  // namespace zel
