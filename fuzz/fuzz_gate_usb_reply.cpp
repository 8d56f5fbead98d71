// Feeds replies to the device gate client over USB, as a gate device on the bus would answer it:
// the first byte picks a run of gate calls (status, versions, a session's life, the crash dump),
// every other byte is what the device's gate endpoint sends back, one bulk transfer per piece split
// by "\n@@\n" (a read beyond them finds nothing and times out at once). The device answers the
// identity query itself, so that the search finds it. The gate client reports every failure
// through its return values: an exception out of a call, a crash or undefined behaviour is a fault.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "GateRuns.hpp"
#include "xlink/testing/FakeUsbBus.hpp"
#include "zelvio/device/DeviceGate.hpp"
#include "zelvio/device/XLinkConnection.hpp"

namespace {

using zel::DeviceGate;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kGateOut = 0x03;
constexpr std::uint8_t kGateIn = 0x83;
constexpr std::uint32_t kIdentityCommand = 12;
constexpr char kSerial[] = "GATEUSBFUZZ";

void putLe32(Bytes& out, std::uint32_t v) {
    for(int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The gate interface of a device whose replies are scripted. Only the identity query is answered
// by the device itself.
class ScriptedGate final : public zel::xlink::testing::FakeUsbDeviceModel {
   public:
    void script(std::deque<Bytes> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_ = std::move(replies);
    }

    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned) override {
        transferred = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if(endpoint == kGateOut) {
            // An 8-byte header whose command is the identity query: answered as the device does.
            if(length == 8 && static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24) == kIdentityCommand) identity();
            transferred = length;
            return 0;
        }
        if(endpoint != kGateIn) return LIBUSB_ERROR_PIPE;
        if(replies_.empty()) return LIBUSB_ERROR_TIMEOUT;
        const Bytes next = std::move(replies_.front());
        replies_.pop_front();
        const int n = std::min(length, static_cast<int>(next.size()));
        if(n > 0) std::memcpy(data, next.data(), static_cast<std::size_t>(n));
        transferred = n;
        return 0;
    }

   private:
    // Serial, a NUL, then state, protocol and platform words, behind an 8-byte header.
    void identity() {
        Bytes body(kSerial, kSerial + sizeof(kSerial));
        putLe32(body, X_LINK_GATE);
        putLe32(body, X_LINK_USB_EP);
        putLe32(body, 4);
        Bytes header;
        putLe32(header, 0);
        putLe32(header, static_cast<std::uint32_t>(body.size()));
        replies_.push_front(body);
        replies_.push_front(header);
    }

    std::mutex mutex_;
    std::deque<Bytes> replies_;
};

struct Bench {
    std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>();
    zel::DeviceInfo info;
};

Bench& bench() {
    static Bench* instance = [] {
        auto* made = new Bench();
        auto bus = std::make_shared<zel::xlink::testing::FakeUsbBus>();
        zel::xlink::usbSetBus(bus);
        zel::xlink::testing::FakeUsbDeviceSpec spec;
        spec.vendorId = 0x05C6;
        spec.productId = 0x901D;
        spec.serial = kSerial;
        spec.interfaces = zel::xlink::testing::FakeUsbDeviceSpec::linkInterfaces();
        zel::xlink::UsbInterfaceDesc gateInterface;
        gateInterface.number = 2;
        gateInterface.endpoints = {{kGateOut, LIBUSB_TRANSFER_TYPE_BULK, 512}, {kGateIn, LIBUSB_TRANSFER_TYPE_BULK, 512}};
        spec.interfaces.push_back(gateInterface);
        bus->plug(spec, made->gate);
        const auto devices = zel::XLinkConnection::getAllConnectedDevices(X_LINK_GATE);
        if(devices.size() != 1 || devices[0].protocol != X_LINK_USB_EP) {
            std::fprintf(stderr, "fuzz_gate_usb_reply: the gate device is not found on the fake bus\n");
            std::abort();
        }
        made->info = devices[0];
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    auto& b = bench();
    const auto& runs = zel::fuzz::gateRuns();
    const auto& run = runs[data[0] % runs.size()];
    std::deque<Bytes> replies;
    for(const auto piece : zel::fuzz::splitReplies(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) replies.emplace_back(piece.begin(), piece.end());
    b.gate->script(std::move(replies));
    DeviceGate gate(b.info);
    try {
        run(gate);
    } catch(const std::exception& e) {
        std::fprintf(stderr, "fuzz_gate_usb_reply: a gate call threw: %s\n", e.what());
        std::abort();
    }
    return 0;
}
