// Device names that are network addresses, and the port a discovery answer leaves out.
#include "NetworkAddress.hpp"

#include <arpa/inet.h>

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

// An IPv6 address, bare ("::1") or in brackets with or without a port ("[::1]", "[::1]:11490").
bool isIPv6Address(const std::string& text) {
    std::string address = text;
    if(!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if(close == std::string::npos) return false;
        address = text.substr(1, close - 1);
    }
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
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
    // Its colons would be read as a port: the link and discovery speak IPv4 alone.
    if(isIPv6Address(name) || isIPv6Address(name.substr(0, colon))) return "it is an IPv6 address, and devices are reached by IPv4 addresses only";
    if(!isPort(name.substr(colon + 1))) return "the port is not a number from 1 to 65535";
    if(!platform::isIPv4Address(name.substr(0, colon))) return "the address is not an IPv4 address";
    return std::string();
}

void refuseImpossibleAddress(const std::string& name) {
    const auto problem = networkAddressProblem(name);
    if(problem.empty()) return;
    throw std::runtime_error(fmt::format("Cannot find any device with given deviceInfo: name '{}' cannot be the address of a device: {}", name, problem));
}

void refuseImpossibleAddress(const DeviceInfo& device) {
    refuseImpossibleAddress(device.name);
    // A text without a dot is taken for a device id, so "localhost:11500" or "[::1]:11500" arrives
    // here as one; no device id holds a colon, and the text was meant as an address.
    refuseImpossibleAddress(device.deviceId);
}

std::string withAskedPort(const std::string& found, const std::string& asked) {
    const auto address = parseNetworkAddress(asked);
    if(!address || address->port.empty() || address->host != found) return found;
    return found + ":" + address->port;
}

}  // namespace zel
