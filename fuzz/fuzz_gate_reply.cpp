// Feeds HTTP replies to the device gate client, as a device's gate would answer it: the first byte
// picks a run of gate calls (status, versions, a session's life, the crash dump), every other byte is
// the run's replies as they travel on the wire, status line and headers included, one per request
// in order and split by "\n@@\n" (requests beyond them find the connection closed unanswered). The
// gate client reports every failure through its return values: an exception out of a call, a crash
// or undefined behaviour is a fault, and so is a request whose path holds bytes that came from a
// reply but do not belong in a path. Runs in a private network namespace.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "GateRuns.hpp"
#include "RawReplyServer.hpp"
#include "zelvio/device/DeviceGate.hpp"

namespace {

using zel::DeviceGate;

// An address of its own on loopback: the gate's port is fixed, and other gates may listen on
// 127.0.0.1 beside this target.
constexpr char kGateAddress[] = "127.0.0.25";
constexpr std::uint16_t kGatePort = 11492;

zel::fuzz::RawReplyServer& server() {
    static zel::fuzz::RawReplyServer instance(kGateAddress, kGatePort);
    return instance;
}

// A path the client sent holds only what a request target may: no spaces, controls or bytes above
// ASCII (those came from a reply and would split or bend the request).
bool sentPathsAreClean() {
    for(const auto& head : server().requests()) {
        const auto lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const auto first = line.find(' ');
        const auto last = line.rfind(' ');
        if(first == std::string::npos || last == first) return false;
        const std::string path = line.substr(first + 1, last - first - 1);
        for(const char c : path) {
            const auto byte = static_cast<unsigned char>(c);
            if(byte <= 0x20 || byte >= 0x7F) return false;
        }
        if(path.find("/../") != std::string::npos || path.find('?') != std::string::npos || path.find('#') != std::string::npos) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const auto& table = zel::fuzz::gateRuns();
    const auto& run = table[data[0] % table.size()];
    const auto pieces = zel::fuzz::splitReplies(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    server().script(std::vector<std::string>(pieces.begin(), pieces.end()));
    const zel::DeviceInfo info(kGateAddress, "GATEFUZZ", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS);
    DeviceGate gate(info);
    try {
        run(gate);
    } catch(const std::exception& e) {
        std::fprintf(stderr, "fuzz_gate_reply: a gate call threw: %s\n", e.what());
        std::abort();
    }
    if(!sentPathsAreClean()) {
        std::fprintf(stderr, "fuzz_gate_reply: a request path carries bytes of a reply\n");
        std::abort();
    }
    return 0;
}
