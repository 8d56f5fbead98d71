// Device names that are network addresses: an IPv4 address, optionally followed by the TCP port
// its link listens on ("192.168.1.44", "127.0.0.1:11500").
#pragma once

#include <optional>
#include <string>

#include "zelvio/device/DeviceInfo.hpp"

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

/// Why `name`, written as "IP:PORT", cannot be the address of a device: "the port is not a number
/// from 1 to 65535", "the address is not an IPv4 address" (a host name, which is not looked up) or
/// that it is an IPv6 address ("::1", "[::1]:11490"). Empty when it can, and for a name that is
/// no "IP:PORT" at all (no ":" in it, or a path such as a shared-memory socket's).
std::string networkAddressProblem(const std::string& name);

/// Throws the not-found error at once when `name` cannot be a device's address: a search for it would
/// wait out its whole time for an answer that cannot come.
void refuseImpossibleAddress(const std::string& name);
/// The same for the name and the device id of `device`: a text with a colon and no dot ("localhost:11500")
/// is taken for a device id by `DeviceInfo(std::string)`.
void refuseImpossibleAddress(const DeviceInfo& device);

/// The name a device found by discovery at `found` goes by when it was asked for as `asked`:
/// discovery reports the sender's address alone, so the port the asked name gives is put back when
/// the host is the same.
std::string withAskedPort(const std::string& found, const std::string& asked);

}  // namespace zel
