// Programs the application starts (fork and exec) inherit none of the library's sockets: neither
// the remote connection's listening sockets, nor a client's connection to it, nor the link to the
// device. The oracles are the kernel's own tables: /proc/net/tcp names each socket's inode by its
// ports and state, /proc/<pid>/fd lists the inodes a process holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "RemoteFixture.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The socket inodes a process holds, from its descriptor table.
std::set<std::string> socketInodes(const std::string& pid) {
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if(dir == nullptr) return inodes;
    while(const dirent* entry = ::readdir(dir)) {
        char target[256] = {};
        const auto length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if(text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
    return inodes;
}

struct TcpSocket {
    int localPort;
    int remotePort;
    int state;  // 10: listening, 1: established
    std::string inode;
};

// Every TCP socket of this network namespace, IPv4 and IPv6.
std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> sockets;
    for(const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while(std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
            if(local.empty() || remote.empty() || inode.empty()) continue;
            sockets.push_back({port(local), port(remote), std::stoi(state, nullptr, 16), inode});
        }
    }
    return sockets;
}

// A child program that does nothing for half a minute, ended (SIGKILL) and reaped with the test.
class SleepingChild {
   public:
    SleepingChild() {
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {program, seconds, nullptr};
        // posix_spawn returns once the child has executed the program: its descriptors are then
        // what the new program holds.
        started_ = ::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) == 0;
    }
    ~SleepingChild() {
        if(!started_) return;
        ::kill(pid_, SIGKILL);
        const auto deadline = Clock::now() + zel::test::patience();
        while(::waitpid(pid_, nullptr, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    bool started() const {
        return started_;
    }
    std::string pid() const {
        return std::to_string(pid_);
    }

   private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// A client of the WebSocket server on a socket of its own (close-on-exec, so the child never holds
// it): connected and greeted with the protocol's upgrade.
class UpgradedClient {
   public:
    explicit UpgradedClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
        if(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
        std::string answer;
        while(answer.find("\r\n\r\n") == std::string::npos && readSome(answer)) {
        }
        upgraded_ = answer.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~UpgradedClient() {
        if(fd_ >= 0) ::close(fd_);
    }
    UpgradedClient(const UpgradedClient&) = delete;
    UpgradedClient& operator=(const UpgradedClient&) = delete;

    bool upgraded() const {
        return upgraded_;
    }
    /// Reads (and drops) what the server sends until it ends the connection; false when it did not
    /// within the test's patience.
    bool seesTheEnd() {
        std::string ignored;
        while(readSome(ignored)) ignored.clear();
        return ended_;
    }

   private:
    // One read of what came, waiting at most until the deadline; false at the end or the deadline.
    bool readSome(std::string& into) {
        pollfd ready{fd_, POLLIN, 0};
        if(::poll(&ready, 1, static_cast<int>(zel::test::patience().count())) <= 0) return false;
        char buffer[4096];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if(n <= 0) {
            ended_ = true;
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool upgraded_ = false;
    bool ended_ = false;
};

}  // namespace

TEST(VisualizerServerSockets, SocketsAreNotInheritedByProgramsTheApplicationStarts) {
    zel::test::quietDevice();
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    const auto port = zel::test::remote::freePort();
    const auto httpPort = zel::test::remote::freePort();
    auto connection = std::make_unique<zel::RemoteConnection>("127.0.0.1", port, true, httpPort);
    UpgradedClient client(port);
    ASSERT_TRUE(client.upgraded()) << "the server did not take the client";

    // The sockets that matter, by what the kernel says they are.
    std::map<std::string, std::string> named;  // inode -> what it is
    const auto own = socketInodes("self");
    for(const auto& s : tcpSockets()) {
        if(own.count(s.inode) == 0) continue;
        if(s.state == 10 && s.localPort == port) named[s.inode] = "the WebSocket server's listening socket";
        if(s.state == 10 && s.localPort == httpPort) named[s.inode] = "the page server's listening socket";
        if(s.state == 1 && s.localPort == port) named[s.inode] = "the server's connection to its client";
        if(s.state == 1 && s.remotePort == emulator.port()) named[s.inode] = "the device link";
    }
    std::set<std::string> kinds;
    for(const auto& [inode, what] : named) kinds.insert(what);
    ASSERT_EQ(kinds.size(), 4u) << "this process does not hold every socket the test looks at";

    SleepingChild child;
    ASSERT_TRUE(child.started());
    const auto inherited = socketInodes(child.pid());
    for(const auto& inode : own) {
        const auto what = named.count(inode) != 0 ? named[inode] : "another socket of the library";
        EXPECT_EQ(inherited.count(inode), 0u) << "the child program holds " << what << " (inode " << inode << ")";
    }

    // While the child lives: the closed server ends its client's connection, and a new server
    // takes the same port.
    connection.reset();
    EXPECT_TRUE(client.seesTheEnd()) << "the closed server's connection stayed open";
    std::unique_ptr<zel::RemoteConnection> again;
    try {
        again = std::make_unique<zel::RemoteConnection>("127.0.0.1", port, false, 0);
    } catch(const std::exception& e) {
        ADD_FAILURE() << "a new server on the port of the closed one: " << e.what();
    }
    if(again) {
        UpgradedClient newcomer(port);
        EXPECT_TRUE(newcomer.upgraded()) << "the new server did not take a client";
    }
}
