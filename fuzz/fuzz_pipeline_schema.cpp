// Feeds a pipeline schema, as MessagePack (how it arrives from the host) or JSON text, to the
// emulator's schema reader: it may refuse it with std::runtime_error, never crash.
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "nodes/NodeGraph.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const bool msgpack = data[0] & 1;
    const auto schema = msgpack ? nlohmann::json::from_msgpack(data + 1, data + size, true, false) : nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if(schema.is_discarded()) return 0;
    try {
        (void)zel::emulator::readNodes(schema);
    } catch(const std::runtime_error&) {
    }
    return 0;
}
