// Feeds arbitrary bytes to the stream packet decoder: it may refuse them, never crash or leak.
#include <cstdint>
#include <stdexcept>

#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto message = zel::StreamMessageParser::parseMessage(data, size);
        // Whatever was accepted must write back out.
        (void)zel::StreamMessageParser::serializeMetadata(*message);
    } catch(const std::runtime_error&) {
    }
    return 0;
}
