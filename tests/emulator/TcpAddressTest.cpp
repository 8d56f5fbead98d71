// The emulator program started on a TCP address it cannot serve: it ends at once with a status that
// is not 0 and one line naming the address and the reason, instead of retrying the bind for ever.
// The reasons are the kernel's own (strerror of the bind) where the address itself is well formed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/Emulator.hpp"

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the program with `--tcp address` under coreutils' timeout, so that one that keeps running
// shows as status 124 instead of holding the test.
Outcome runWith(const std::string& address) {
    const auto seconds = std::to_string(zel::test::patience().count() / 1000);
    const std::string command = "timeout " + seconds + " " + zel::test::Emulator::program() + " --no-discovery --tcp '" + address + "' 2>&1";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if(pipe == nullptr) return outcome;
    char buffer[512];
    while(std::fgets(buffer, sizeof(buffer), pipe) != nullptr) outcome.output += buffer;
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// A loopback port that is listening for the life of the object.
class TakenPort {
   public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 1) != 0
           || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("no listening loopback socket");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~TakenPort() {
        ::close(fd_);
    }
    int port() const {
        return port_;
    }

   private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(TcpAddress, AnAddressThatCannotBeServedEndsTheStartWithOneLine) {
    zel::test::isolateNetwork();
    TakenPort taken;
    struct Case {
        std::string address;
        std::string reason;
        const char* why;
    };
    const std::vector<Case> cases{
        {"127.0.0.1:" + std::to_string(taken.port()),
         "Address already in use: another program serves that port, an emulator started before perhaps; stop it, or give this one an address of its own (--tcp 127.0.0.2:" +
             std::to_string(taken.port()) + ")",
         "another program listens there"},
        {"127.0.0.1:99999", "the port is not a number from 1 to 65535", "beyond the largest port"},
        {"127.0.0.1:0", "the port is not a number from 1 to 65535", "port 0 would be any port: no host could find it"},
        {"127.0.0.1:11x90", "the port is not a number from 1 to 65535", "trailing text in the port"},
        {"127.0.0.1", "not of the form IP:PORT", "no port at all"},
        {"300.1.2.3:5000", "the address is not an IPv4 address", "an octet out of range"},
        {"camera.local:5000", "the address is not an IPv4 address", "a name: the link layer serves numeric addresses only"},
        {"10.77.88.99:5000", "Cannot assign requested address: no interface of this machine has that address (loopback holds every 127.x.y.z)",
         "no interface of this machine has that address"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.address + ": " + c.why);
        const auto outcome = runWith(c.address);
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.status, 124) << "still running at the deadline";
        EXPECT_EQ(outcome.output, "zelvio-emulator: cannot serve TCP/IP on " + c.address + ": " + c.reason + "\n");
    }
}

}  // namespace
