// The address text of the listening line against inet_ntop and if_indextoname: IPv4 plain, IPv6 in
// brackets, a scope as the interface's name for link-local addresses the system knows, else its number.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "visualizer/AddressText.hpp"

namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address_v6;

std::string ntop6(const std::string& text) {
    in6_addr raw{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &raw), 1) << text;
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &raw, out, sizeof out);
    return out;
}

std::string interfaceName(unsigned index) {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(index, name) ? name : "";
}

TEST(AddressText, VersionsAndScopes) {
    // The loopback interface is the one every network namespace has; an index nobody uses has no name.
    const unsigned loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    const unsigned unknown = 999;
    ASSERT_EQ(interfaceName(unknown), "");
    struct Case {
        std::string text;
        unsigned scope;
        std::string expected;
        const char* why;
    };
    const std::vector<Case> v6{
        {"::1", 0, "[" + ntop6("::1") + "]", "loopback in brackets"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 0, "[" + ntop6("2001:db8::1") + "]", "the shortest text form"},
        {"fe80::1", 0, "[" + ntop6("fe80::1") + "]", "link-local without a scope: no % part"},
        {"fe80::1", loopback, "[" + ntop6("fe80::1") + "%" + interfaceName(loopback) + "]", "link-local: the interface's name"},
        {"ff02::1", loopback, "[" + ntop6("ff02::1") + "%" + interfaceName(loopback) + "]", "link-local multicast: the interface's name"},
        {"fe80::1", unknown, "[" + ntop6("fe80::1") + "%999]", "an interface the system does not know: the number"},
        {"2001:db8::1", 3, "[" + ntop6("2001:db8::1") + "%3]", "not link-local: the number"},
    };
    for(const auto& c : v6) {
        auto a = make_address_v6(c.text);
        a.scope_id(c.scope);
        EXPECT_EQ(zel::foxglove::IPAddressToString(address(a)), c.expected) << c.why;
    }
    EXPECT_EQ(zel::foxglove::IPAddressToString(boost::asio::ip::make_address("127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(zel::foxglove::IPAddressToString(boost::asio::ip::make_address("192.0.2.7")), "192.0.2.7");
}

}  // namespace
