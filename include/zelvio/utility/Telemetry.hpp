// The process-wide usage-telemetry facade that the library reports its events through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zel {
class DeviceBase;
class PipelineImpl;
namespace utility {

/// Anonymous usage events: each is written to a small file in the cache folder ("telemetry") and
/// posted to the capture address by a background thread. The capture address is a build setting
/// (ZELVIO_TELEMETRY_ADDRESS) or ZELVIO_TELEMETRY_URL; with neither, telemetry is off and nothing is
/// written or sent.
class Telemetry {
   public:
    /// Created on first use, destroyed at process exit.
    static Telemetry& getInstance();

    /// Starts the ping thread and queues the load event once per process; safe to call more than
    /// once and from any thread.
    void init();

    /// False when ZELVIO_TELEMETRY is "0", "no", "off" or "false" (trimmed, any letter case);
    /// read on every call.
    static bool isTelemetryEnabled();

    /// Reported in the load event; takes effect when set before `init`.
    static void setTelemetryUsesPython(bool usesPython);

    /// Queues a usage event. Properties that are not a JSON object are replaced by an empty one
    /// with a warning.
    void event(std::string name, nlohmann::json properties = nlohmann::json::object());
    /// Queues a usage event for `device`: "device_id" becomes the device's temporary telemetry id
    /// and "pipeline_id" the id of the pipeline it runs, unless the properties hold them already.
    /// With telemetry off it returns at once, without asking the device anything.
    void event(const DeviceBase& device, std::string name, nlohmann::json properties = nlohmann::json::object());
    /// Queues a usage event for `pipeline`: "pipeline_id" becomes the pipeline's telemetry id and
    /// "device_id" the temporary id of its default device, unless the properties hold them already.
    /// With telemetry off it returns at once, without asking the pipeline or its device anything.
    void event(const PipelineImpl& pipeline, std::string name, nlohmann::json properties = nlohmann::json::object());

    /// Registers a callback that adds properties to every periodic ping; 0 for an empty callable.
    std::uint64_t addAggregateMetrics(std::function<void(nlohmann::json&)> callback);
    /// Unregisters the callback with that id; 0 and unknown ids do nothing.
    void removeAggregateMetrics(std::uint64_t id);

    /// A random id that stands for `deviceId` in events, shared through the cache folder by every
    /// process and replaced after 24 hours. Without a capture address nothing is written: the id is
    /// kept in this process only.
    static std::string getTemporaryTelemetryDeviceId(const std::string& deviceId);

    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

   private:
    Telemetry();
    struct Impl;
    std::unique_ptr<Impl> pimpl;
};

}  // namespace utility
}  // namespace zel
