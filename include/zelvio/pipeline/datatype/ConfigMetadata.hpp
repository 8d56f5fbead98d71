// Rebuilding a configuration message from the metadata that crossed the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace detail {
template <typename T, typename = void>
struct HasValidate : std::false_type {};
template <typename T>
struct HasValidate<T, std::void_t<decltype(std::declval<const T&>().validate())>> : std::true_type {};
}  // namespace detail

/// Makes a message with the class's defaults and reads the metadata structure over it; the structure
/// must have exactly the class's member count. A class that can hold values its consumer cannot work
/// with (a sampling step of 0) is checked here too, so such a message never reaches a node. Every
/// failure is a std::runtime_error; decoding failures carry libnop's status text.
template <typename Config>
std::shared_ptr<Config> readConfigMetadata(const std::uint8_t* metadata, std::size_t size) {
    auto config = std::make_shared<Config>();
    utility::deserializeNop(metadata, size, *config);
    if constexpr(detail::HasValidate<Config>::value) {
        try {
            config->validate();
        } catch(const std::invalid_argument& e) {
            throw std::runtime_error(e.what());
        }
    }
    return config;
}

/// The stream decoder table's form of readConfigMetadata.
template <typename Config>
std::shared_ptr<ADatatype> decodeConfigMetadata(const std::uint8_t* metadata, std::size_t size) {
    return readConfigMetadata<Config>(metadata, size);
}

}  // namespace zel
