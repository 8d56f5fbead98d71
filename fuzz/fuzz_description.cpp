// Feeds JSON text to the emulator's device description reader: a description that does not read
// is refused with std::invalid_argument, anything else must load whole.
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/Description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto overrides = nlohmann::json::parse(data, data + size, nullptr, false);
    if(overrides.is_discarded()) return 0;
    try {
        const auto description = zel::emulator::loadDescription(overrides);
        (void)description.json.dump();
    } catch(const std::invalid_argument&) {
    }
    return 0;
}
