// Device names that are network addresses, and the port a discovery answer leaves out.
#include "NetworkAddress.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/utility/Platform.hpp"

namespace zel {

namespace {

// A decimal TCP port from 1 to 65535. At most five digits, so the value is computed without overflow.
bool isPort(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if(!digits) return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

}  // namespace

std::optional<NetworkAddress> parseNetworkAddress(const std::string& name) {
    const auto colon = name.find(':');
    NetworkAddress address{name.substr(0, colon), std::string()};
    if(!platform::isIPv4Address(address.host)) return std::nullopt;
    if(colon == std::string::npos) return address;
    address.port = name.substr(colon + 1);
    if(!isPort(address.port)) return std::nullopt;
    return address;
}

std::string networkAddressProblem(const std::string& name) {
    const auto colon = name.rfind(':');
    if(colon == std::string::npos || name.find('/') != std::string::npos) return std::string();
    if(!isPort(name.substr(colon + 1))) return "the port is not a number from 1 to 65535";
    if(!platform::isIPv4Address(name.substr(0, colon))) return "the address is not an IPv4 address";
    return std::string();
}

void refuseImpossibleAddress(const std::string& name) {
    const auto problem = networkAddressProblem(name);
    if(problem.empty()) return;
    throw std::runtime_error(fmt::format("Cannot find any device with given deviceInfo: name '{}' cannot be the address of a device: {}", name, problem));
}

std::string withAskedPort(const std::string& found, const std::string& asked) {
    const auto address = parseNetworkAddress(asked);
    if(!address || address->port.empty() || address->host != found) return found;
    return found + ":" + address->port;
}

}  // namespace zel
