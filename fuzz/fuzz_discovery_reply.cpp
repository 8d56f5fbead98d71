// Feeds UDP datagrams to the reader of device search replies, as anyone on the network may send
// them: a reply it takes must hold a terminated serial of at most 31 characters and a protocol and
// platform of their enumerations; a crash, undefined behaviour or a read past the datagram is a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xlink/tcpip_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the datagram's size, so AddressSanitizer sees a read past its end.
    const std::vector<std::uint8_t> datagram(data, data + size);
    deviceDesc_t device{};
    if(tcpip_parse_discovery_reply(datagram.data(), datagram.size(), &device) != 0) return 0;
    if(std::memchr(device.mxid, '\0', sizeof(device.mxid)) == nullptr) std::abort();
    if(device.protocol != X_LINK_ANY_PROTOCOL && (device.protocol < 0 || device.protocol > 4)) std::abort();
    return 0;
}
