// The process-wide usage-telemetry facade that the library reports its events through.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zel {
namespace utility {

/// This build has no upload target: no cloud address is configured, so no event ever leaves the
/// process. Events are checked and dropped.
class Telemetry {
   public:
    /// Created on first use, destroyed at process exit.
    static Telemetry& getInstance();

    /// Starts the shared telemetry state; safe to call more than once and from any thread.
    void init();

    /// False when ZELVIO_TELEMETRY is "0", "no", "off" or "false" (trimmed, any letter case);
    /// read on every call.
    static bool isTelemetryEnabled();

    /// Queues a usage event. Properties that are not a JSON object are replaced by an empty one
    /// with a warning.
    void event(std::string name, nlohmann::json properties = nlohmann::json::object());

    /// A random id that stands for `deviceId` in events; the same id for the same device for an
    /// hour, then a new one.
    static std::string getTemporaryTelemetryDeviceId(const std::string& deviceId);

    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

   private:
    Telemetry() = default;
};

}  // namespace utility
}  // namespace zel
