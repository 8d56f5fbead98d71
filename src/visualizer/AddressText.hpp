// The text of a network address in the server's log lines.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace zel::foxglove {

/// An IPv4 address in dotted decimal, an IPv6 one in brackets (with "%" and its scope).
std::string IPAddressToString(const boost::asio::ip::address& addr);

}  // namespace zel::foxglove
