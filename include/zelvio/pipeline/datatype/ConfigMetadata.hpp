// Rebuilding a configuration message from the metadata that crossed the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

/// Makes a message with the class's defaults and reads the metadata structure over it; the structure
/// must have exactly the class's member count. Values are read as sent: a value the consumer cannot
/// work with (a sampling step of 0) is refused by the node that takes the message, which says so and
/// keeps the configuration it had. Refused here, the message would vanish on the way, and a node whose
/// configuration input waits would wait for it forever. Every failure is a std::runtime_error
/// carrying libnop's status text.
template <typename Config>
std::shared_ptr<Config> readConfigMetadata(const std::uint8_t* metadata, std::size_t size) {
    auto config = std::make_shared<Config>();
    utility::deserializeNop(metadata, size, *config);
    return config;
}

/// The stream decoder table's form of readConfigMetadata.
template <typename Config>
std::shared_ptr<ADatatype> decodeConfigMetadata(const std::uint8_t* metadata, std::size_t size) {
    return readConfigMetadata<Config>(metadata, size);
}

}  // namespace zel
