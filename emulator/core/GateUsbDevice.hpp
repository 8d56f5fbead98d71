// The emulated gate on the fake USB bus: interface 2 with bulk endpoints 0x03 and 0x83, 8-byte
// request and reply headers, answered by the same gate logic as the HTTP interface.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Gate.hpp"
#include "xlink/testing/FakeUsbBus.hpp"

namespace zel {
namespace emulator {

class GateUsbDevice final : public xlink::testing::FakeUsbDeviceModel {
   public:
    /// `serial` and the platform word (3 or 4) answer the host's identity query.
    GateUsbDevice(GateService& service, std::string serial, int platformWord);

    /// The description of a gate device: its link interface and the gate interface 2.
    static xlink::testing::FakeUsbDeviceSpec spec(std::string serial);

    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) override;
    void shutdown() override;

    /// Forgets replies the host has not read (what a broken exchange left behind).
    void clearReplies();
    /// Every transfer's bytes as the device saw them, host to device, in order.
    std::vector<std::vector<std::uint8_t>> received() const;

   private:
    void requestComplete();
    void reply(const GateReply& reply, bool withBody, const std::string& body);

    GateService& service_;
    const std::string serial_;
    const int platformWord_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool down_ = false;
    std::vector<std::uint8_t> header_;
    std::vector<std::uint8_t> payload_;
    std::uint32_t expected_ = 0;
    bool inPayload_ = false;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::vector<std::vector<std::uint8_t>> received_;
};

}  // namespace emulator
}  // namespace zel
