// How an example opens its camera: it says what it looks for first, as a search that finds nothing
// lasts the whole search time (10 s by default, ZELVIO_SEARCH_TIMEOUT in milliseconds) in silence.
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include "zelvio/device/Device.hpp"

namespace example {

// The device named `name` (a name, an address or an id), or the first device found when it is empty.
inline std::shared_ptr<zel::Device> openDevice(const std::string& name = "") {
    std::cout << "Looking for " << (name.empty() ? std::string("the first device") : "device " + name) << " ..." << std::endl;
    return name.empty() ? std::make_shared<zel::Device>() : std::make_shared<zel::Device>(name);
}

}  // namespace example
