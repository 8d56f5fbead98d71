// The faults the emulated device can be told to show (refused, delayed or unanswered calls,
// unread pings, held RPC packets, crashes and a halted firmware), its crash dumps and the log of
// the calls it received.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CallTable.hpp"
#include "DeviceSettings.hpp"
#include "LinkServer.hpp"

namespace zel {
namespace emulator {

class FaultPlan {
   public:
    /// What to do to one call.
    struct Fault {
        std::optional<std::string> refusal;
        bool statusFailure = false;
        /// Wait this long before answering; negative: never answer (until the link ends).
        std::int64_t delayMs = 0;
    };

    FaultPlan(DeviceLock& lock, const DeviceSettings& settings, LinkServer& link);
    void registerCalls(CallTable& calls);

    /// Records a crash dump; with `drop` the link goes down as the firmware dies.
    void crash(bool drop = true);

    // With the lock held:
    /// Logs a received call (its decoded form) and returns the fault planned for it.
    Fault admit(const std::string& name, nlohmann::json entry);
    /// The text a call is refused with, if it is: the firmware's own use of what the call does
    /// fails the same way.
    std::optional<std::string> refusalOf(const std::string& name) const;
    /// A halted firmware reads no pings either, so the host's watchdog finds it.
    bool readsPings() const {
        return readPings_ && !halted_;
    }
    /// The firmware stops: from now on "isRunning" answers false and no ping is read.
    void halt();
    bool holdsRpcPackets() const {
        return holdRpcPackets_;
    }
    /// A halted firmware's reboot: the halt ends and a crash dump is held. Returns whether the
    /// firmware was halted.
    bool rebootHalted();
    void status(nlohmann::json& status) const;

   private:
    nlohmann::json crashCollection() const;

    DeviceLock& lock_;
    const DeviceSettings& settings_;
    LinkServer& link_;

    // Guarded by the device lock.
    nlohmann::json calls_ = nlohmann::json::array();
    std::map<std::string, Fault> faults_;
    bool readPings_ = true;
    // RPC requests are answered but their packets stay unreleased, so the host runs out of room
    // on the stream (its writes then wait, as behind a device that stopped draining it).
    bool holdRpcPackets_ = false;
    std::optional<nlohmann::json> heldCrash_;
    std::uint32_t crashes_ = 0;
    // The firmware has stopped ("isRunning" answers false, pings stay unread and the pipeline's
    // streams move nothing); when its link next ends it reboots into
    // the unbooted state holding a crash dump, as a device whose firmware died reappears for a new
    // boot. A boot that comes first ends the halt the same way, minus the unbooted state.
    bool halted_ = false;
};

}  // namespace emulator
}  // namespace zel
