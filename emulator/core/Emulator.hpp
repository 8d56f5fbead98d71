// One emulated camera, composed of its parts: the link server waits for a host and serves one at
// a time, the device settings and calibration areas answer their calls, the service streams run
// on each link, the pipeline host runs the host's pipeline, and the fault plan lets tests steer
// the device (call log, dropped links, stopped pings, delayed or refused calls, crashes).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "CallTable.hpp"
#include "Description.hpp"
#include "DeviceLock.hpp"
#include "DeviceSettings.hpp"
#include "FaultPlan.hpp"
#include "LinkServer.hpp"
#include "Options.hpp"
#include "PipelineHost.hpp"
#include "ServiceStreams.hpp"

namespace zel {
namespace emulator {

class Emulator {
   public:
    Emulator(Description description, Options options);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    /// Serves links one after the other; returns once quit() has been called (true), or, rebooting
    /// into the bootloader, once the first link has ended (false).
    bool run();
    void quit();

    /// One control request and its reply (the control channel's JSON protocol).
    nlohmann::json control(const nlohmann::json& request);

    /// Checks an image and, when it passes, comes up booted with its boot configuration. Throws
    /// ImageError when refused (the device stays as it was).
    void boot(const std::vector<std::uint8_t>& image);
    /// The gate started a session (the firmware comes up) or the session ended (the link goes).
    void gateSession(bool running);

    /// Answers one request (or nothing: a crash, or a call told never to answer).
    std::optional<std::vector<std::uint8_t>> handleRequest(const std::vector<std::uint8_t>& request);

   private:
    void registerCommands();
    nlohmann::json status();

    DeviceLock lock_;
    CallTable calls_;
    LinkServer link_;
    DeviceSettings settings_;
    FaultPlan faults_;
    ServiceStreams streams_;
    PipelineHost pipeline_;
};

}  // namespace emulator
}  // namespace zel
