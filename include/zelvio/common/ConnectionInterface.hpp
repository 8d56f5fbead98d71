// Connection interfaces a device reports; the host passes the values through without interpreting them.
#pragma once

#include <cstdint>

namespace zel {

enum class ConnectionInterface : std::int32_t {
    USB = 0,
    ETHERNET = 1,
    WIFI = 2,
};

}  // namespace zel
