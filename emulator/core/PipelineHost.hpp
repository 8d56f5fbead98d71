// The emulated device's pipeline start sequence: schema, asset map and asset storage in, then a
// runner builds, starts and (when the link ends) stops the nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CallTable.hpp"
#include "DeviceSettings.hpp"
#include "FaultPlan.hpp"
#include "LinkServer.hpp"
#include "PipelineRunner.hpp"
#include "ServiceStreams.hpp"

namespace zel {
namespace emulator {

class PipelineHost {
   public:
    PipelineHost(DeviceLock& lock, DeviceSettings& settings, const FaultPlan& faults, const LinkServer& link, ServiceStreams& streams, PipelineRunnerFactory factory);
    void registerCalls(CallTable& calls);
    /// Stops the running pipeline, if any, as its link has ended (no lock held).
    void stop();
    /// Freezes the running pipeline, if any, as a hung firmware would (no lock held).
    void halt();

    // With the lock held:
    void status(nlohmann::json& status) const;

   private:
    nlohmann::json readAssetStorage(const std::string& stream, std::uint64_t size);
    nlohmann::json build();
    nlohmann::json start();

    DeviceLock& lock_;
    DeviceSettings& settings_;
    const FaultPlan& faults_;
    const LinkServer& link_;
    ServiceStreams& streams_;
    PipelineRunnerFactory factory_;

    // Guarded by the device lock.
    std::optional<nlohmann::json> schema_;
    std::optional<nlohmann::json> assets_;
    std::shared_ptr<const std::vector<std::uint8_t>> assetStorage_;
    std::vector<std::uint64_t> assetPackets_;
    std::unique_ptr<PipelineRunner> runner_;
    bool built_ = false;
    bool running_ = false;
};

}  // namespace emulator
}  // namespace zel
