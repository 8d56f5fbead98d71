// Feeds the emulated gate what a host sends its USB gate endpoint: the input is the run of bulk
// transfers from host to device, split by "\n@@\n" (request headers with their command and
// payload length, payloads: session requests, firmware package uploads, session ids, file paths),
// each followed by reading back whatever the gate answers. The gate answers, refuses or stays
// silent as its operations say; an exception out of the endpoint, a crash, undefined behaviour or
// a reply queue that grows without bound is a fault.
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Gate.hpp"
#include "core/GateUsbDevice.hpp"

namespace {

constexpr std::uint8_t kGateOut = 0x03;
constexpr std::uint8_t kGateIn = 0x83;
// More replies than any run of requests of one input can queue: what is left after the drain
// below means the endpoint queues replies without bound.
constexpr int kMaxReplies = 4096;

std::vector<std::vector<std::uint8_t>> splitTransfers(std::string_view input) {
    constexpr std::string_view separator = "\n@@\n";
    std::vector<std::vector<std::uint8_t>> transfers;
    std::size_t start = 0;
    while(start <= input.size()) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        transfers.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(start), input.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + separator.size();
    }
    return transfers;
}

// Reads every reply the gate queued; a read that finds none waits one millisecond.
int drain(zel::emulator::GateUsbDevice& gate) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    int replies = 0;
    for(;;) {
        int transferred = 0;
        if(gate.bulkTransfer(kGateIn, buffer.data(), static_cast<int>(buffer.size()), transferred, 1) != 0) return replies;
        if(++replies > kMaxReplies) return replies;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A gate of its own per input: sessions and uploads of one input do not reach the next.
    zel::emulator::GateService service(zel::emulator::GateSettings{}, nullptr);
    zel::emulator::GateUsbDevice gate(service, "GATEFUZZ", 4);
    try {
        for(auto& transfer : splitTransfers(std::string_view(reinterpret_cast<const char*>(data), size))) {
            int transferred = 0;
            (void)gate.bulkTransfer(kGateOut, transfer.data(), static_cast<int>(transfer.size()), transferred, 1);
            if(drain(gate) > kMaxReplies) {
                std::fprintf(stderr, "fuzz_emulator_gate_requests: the gate queues replies without bound\n");
                std::abort();
            }
        }
    } catch(const std::exception& e) {
        std::fprintf(stderr, "fuzz_emulator_gate_requests: the gate endpoint threw: %s\n", e.what());
        std::abort();
    }
    gate.shutdown();
    return 0;
}
