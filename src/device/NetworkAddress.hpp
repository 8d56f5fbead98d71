// Device names that are network addresses: an IPv4 address, optionally followed by the TCP port
// its link listens on ("192.168.1.44", "127.0.0.1:11500").
#pragma once

#include <optional>
#include <string>

namespace zel {

struct NetworkAddress {
    /// The IPv4 address in dotted form: what discovery answers from and reports as the name.
    std::string host;
    /// The port as the name writes it; empty when the name gives none (the standard link port).
    std::string port;
};

/// The address a device name gives, or nothing when the name is no IPv4 address with an optional
/// ":port" (a decimal number from 1 to 65535).
std::optional<NetworkAddress> parseNetworkAddress(const std::string& name);

/// The name a device found by discovery at `found` goes by when it was asked for as `asked`:
/// discovery reports the sender's address alone, so the port the asked name gives is put back when
/// the host is the same.
std::string withAskedPort(const std::string& found, const std::string& asked);

}  // namespace zel
