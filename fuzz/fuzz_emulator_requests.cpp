// Feeds the emulated device what a host and a test send it: with a first byte of 0 the rest is an
// RPC request as it arrives on the link (MessagePack), with 1 a control request (JSON, one line of
// the control socket). The device answers, refuses or stays silent as its calls say; an exception
// out of the request handler, a crash or undefined behaviour is a fault. The control commands that
// end the device ("quit"), read a named file ("boot") or hold every later answer ("delay") are
// left out: they do what they are asked.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Description.hpp"
#include "core/Emulator.hpp"

namespace {

zel::emulator::Emulator& device() {
    static const auto emulator = std::make_unique<zel::emulator::Emulator>(zel::emulator::loadDescription(nlohmann::json::object()), zel::emulator::Options{});
    return *emulator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    if(data[0] == 0) {
        (void)device().handleRequest(std::vector<std::uint8_t>(data + 1, data + size));
        return 0;
    }
    if(data[0] != 1) return 0;
    const auto request = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if(request.is_discarded()) return 0;
    if(request.is_object() && request.contains("cmd") && request["cmd"].is_string()) {
        const auto command = request["cmd"].get<std::string>();
        if(command == "quit" || command == "boot" || command == "delay") return 0;
    }
    (void)device().control(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
