// Host end of the emulator tests.
#include "HostLink.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

#include "zelvio/utility/Initialization.hpp"

namespace emutest {

// Builds the link in layers, each needing the one before: library, connection, stream, client. The
// client's function writes one request and then waits for one reply on the same stream.
HostLink::HostLink(const zel::DeviceInfo& device, XLinkDeviceState_t expectedState) {
    zel::initialize();
    connection = std::make_shared<zel::XLinkConnection>(device, expectedState);
    rpcStream = std::make_shared<zel::XLinkStream>(connection, "__rpc_main", 5 * 1024 * 1024);
    // The function holds its own share of the stream and does not refer to this object.
    auto stream = rpcStream;
    client = std::make_shared<zel::rpc::Client>([stream](std::vector<std::uint8_t> request) {
        stream->write(request.data(), request.size());
        return stream->read();
    });
}

HostLink::~HostLink() {
    // The client goes first because its function shares the stream; resetting rpcStream alone
    // would not release it.
    client.reset();
    rpcStream.reset();
    // Closing resets the link, which the device sees as its host leaving.
    if(connection) connection->close();
}

std::string python(const std::string& script, const std::string& input) {
    std::string path = "/tmp/zelvio-emutest-XXXXXX.py";
    // Replaces the X's in path itself; 3 is the length of ".py".
    const int fd = mkstemps(path.data(), 3);
    if(fd < 0) throw std::runtime_error("cannot create the python script");
    // A partial write counts as failure, reported only after the descriptor is closed.
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    if(!written) throw std::runtime_error("cannot write the python script");
    const std::string redirect = input.empty() ? std::string() : " < '" + input + "'";
    FILE* pipe = popen(("/usr/bin/python3 " + path + redirect).c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot run python3");
    std::string out;
    std::array<char, 4096> chunk{};
    std::size_t n;
    while((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    const int status = pclose(pipe);
    // Python has ended by now, and a failed run's script is removed too.
    std::remove(path.c_str());
    if(status != 0) throw std::runtime_error("python3 failed: " + out);
    return out;
}

}  // namespace emutest
