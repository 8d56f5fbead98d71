// Device names that are network addresses, and the port a discovery answer leaves out.
#include "NetworkAddress.hpp"

#include <algorithm>
#include <cctype>

#include "zelvio/utility/Platform.hpp"

namespace zel {

std::optional<NetworkAddress> parseNetworkAddress(const std::string& name) {
    const auto colon = name.find(':');
    NetworkAddress address{name.substr(0, colon), std::string()};
    if(!platform::isIPv4Address(address.host)) return std::nullopt;
    if(colon == std::string::npos) return address;
    address.port = name.substr(colon + 1);
    // At most five digits, so the value is computed without overflow.
    const bool digits = !address.port.empty() && address.port.size() <= 5
                        && std::all_of(address.port.begin(), address.port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if(!digits) return std::nullopt;
    const int port = std::stoi(address.port);
    if(port < 1 || port > 65535) return std::nullopt;
    return address;
}

std::string withAskedPort(const std::string& found, const std::string& asked) {
    const auto address = parseNetworkAddress(asked);
    if(!address || address->port.empty() || address->host != found) return found;
    return found + ":" + address->port;
}

}  // namespace zel
