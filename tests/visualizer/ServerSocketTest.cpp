// The visualizer server's sockets: the options of an accepted connection, what happens when accepting
// fails, and a log handler that throws. Accepts are made to
// fail from outside: the listening socket is shut down for reading, so the kernel refuses every
// accept on it until it listens again. (Running the process out of descriptors fails them too, but
// the sanitizers of the test build need descriptors for their own checks.) The kernel's own
// bookkeeping is the oracle for what is left behind: /proc/self/task for the threads,
// /proc/self/fd for the descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "VisualizerFixture.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::scaled;
using zel::test::waitUntil;
using zel::test::vis::LogCapture;
using zel::test::vis::startNodeClient;
using Clock = std::chrono::steady_clock;

/// The server's pause between failed accepts (a loop that spins retries hundreds of thousands of
/// times a second instead).
constexpr auto kRetryPause = std::chrono::milliseconds(100);

std::size_t entries(const char* directory) {
    std::size_t count = 0;
    if(DIR* dir = opendir(directory)) {
        while(const dirent* entry = readdir(dir)) {
            if(entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

std::size_t threadCount() {
    return entries("/proc/self/task");
}

/// Descriptors open now (the one that lists them included).
std::size_t descriptorCount() {
    return entries("/proc/self/fd");
}

/// A socket of the server, found among the process's descriptors by what the kernel says of each:
/// a TCP socket bound to `port`, listening or (with `listening` false) an accepted connection; -1
/// when there is none.
int serverSocket(std::uint16_t port, bool listening) {
    int found = -1;
    if(DIR* dir = opendir("/proc/self/fd")) {
        while(const dirent* entry = readdir(dir)) {
            if(entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            int accepting = 0;
            socklen_t size = sizeof accepting;
            sockaddr_in addr{};
            socklen_t addrSize = sizeof addr;
            if(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && (accepting == 1) == listening
               && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrSize) == 0 && addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
                found = fd;
            }
        }
        closedir(dir);
    }
    return found;
}

/// Takes the server's listening socket out of the listening state, as if the system reset it: from
/// then on every accept on it fails (EINVAL) until `relisten`, which makes it listen again (on a
/// new port, the kernel's choice).
class ListeningTakenAway {
   public:
    explicit ListeningTakenAway(std::uint16_t port) : fd(serverSocket(port, true)) {
        if(fd < 0) throw std::runtime_error("no listening socket on port " + std::to_string(port));
        if(shutdown(fd, SHUT_RD) != 0) throw std::runtime_error("shutdown of the listening socket failed");
    }
    bool relisten() const {
        return listen(fd, 16) == 0;
    }

   private:
    int fd;
};

std::unique_ptr<ServerInterface<ConnHandle>> startedServer(LogCallback logger) {
    ServerOptions options;
    auto server = ServerFactory::createServer<ConnHandle>("zelvio-test", std::move(logger), options);
    server->start("127.0.0.1", 0);
    return server;
}

bool greets(ServerInterface<ConnHandle>& server) {
    auto client = startNodeClient("ws://127.0.0.1:" + std::to_string(server.getPort()), "protocol");
    const bool greeted = !client->waitForEvent("serverInfo").is_null();
    client->finish();
    return greeted;
}

// An accepted connection writes each frame at once (TCP_NODELAY): the tail of a message never waits
// for the acknowledgement of what went before it. The option was set before, when the connection
// was made and its socket not yet accepted, so it never took (and every connection logged an error).
TEST(VisualizerServerSockets, AcceptedConnectionsSendWithoutDelay) {
    auto log = std::make_shared<LogCapture>();
    auto server = startedServer(log->callback());
    auto client = startNodeClient("ws://127.0.0.1:" + std::to_string(server->getPort()), "protocol");
    ASSERT_FALSE(client->waitForEvent("serverInfo").is_null());
    const int served = serverSocket(server->getPort(), false);
    ASSERT_GE(served, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(noDelay, 1);
    EXPECT_FALSE(log->contains("TCP_NODELAY"));
    client->finish();
    server->stop();
}

// When accepts fail, the accept loop pauses between attempts instead of spinning on the I/O thread
// (which flooded the log with hundreds of thousands of lines a second), says so once, and accepts
// again once the socket can; the server then serves as before.
TEST(VisualizerServerSockets, AfterFailedAcceptsThePausedAcceptLoopRecovers) {
    auto log = std::make_shared<LogCapture>();
    auto server = startedServer(log->callback());
    {
        const auto failingSince = Clock::now();
        ListeningTakenAway takenAway(server->getPort());
        ASSERT_TRUE(log->waitFor("Failed to accept a connection"));
        ASSERT_TRUE(waitUntil([&] { return log->count("handle_accept error") >= 3; }));
        const std::size_t failures = log->count("handle_accept error");
        const auto failingFor = Clock::now() - failingSince;
        // At most one failed accept per pause, plus the first: only a loop faster than its pause
        // exceeds this, however slow the machine.
        EXPECT_LE(failures, static_cast<std::size_t>(failingFor / kRetryPause) + 2) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(failingFor).count() << " ms";
        EXPECT_EQ(log->count("Failed to accept a connection"), 1u) << "said once per spell of failures";
        ASSERT_TRUE(takenAway.relisten());
    }
    EXPECT_TRUE(greets(*server));
    EXPECT_TRUE(log->waitFor("Accepting connections again"));
    server->stop();
    EXPECT_TRUE(log->contains("WebSocket server run loop terminated"));
}

// A started server whose accept loop is pausing after failures stops at once (the pause does not
// hold the I/O loop) and leaves no thread and no descriptor behind, whether it is stopped and then
// destroyed or only destroyed.
TEST(VisualizerServerSockets, StopAndDestructionWhileAcceptsFailLeaveNothingBehind) {
    struct Case {
        const char* name;
        bool stopFirst;
    };
    const Case cases[] = {
        {"stop, then destroy", true},
        {"destroy a started server", false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t threadsBefore = threadCount();
        const std::size_t descriptorsBefore = descriptorCount();
        auto log = std::make_shared<LogCapture>();
        auto server = startedServer(log->callback());
        {
            ListeningTakenAway takenAway(server->getPort());
            ASSERT_TRUE(log->waitFor("Failed to accept a connection"));
            const auto started = Clock::now();
            if(c.stopFirst) server->stop();
            server.reset();
            // Well under the one-second bound on closing clients: no client is connected.
            EXPECT_LT(Clock::now() - started, scaled(std::chrono::seconds(1)));
        }
        EXPECT_TRUE(log->contains("WebSocket server run loop terminated"));
        EXPECT_FALSE(log->contains("forcefully stopping"));
        EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; })) << threadCount() << " threads, " << threadsBefore << " before";
        EXPECT_TRUE(waitUntil([&] { return descriptorCount() <= descriptorsBefore; })) << descriptorCount() << " descriptors, " << descriptorsBefore << " before";
    }
}

// A log handler that throws on every line: construction, start, a greeting, failed accepts and the
// stop all go on. Before, the exception left the transport's handlers: it ended the accept loop for
// good, or, thrown from the I/O thread's first line, terminated the process.
TEST(VisualizerServerSockets, ALogHandlerThatThrowsNeverStopsTheServer) {
    auto log = std::make_shared<LogCapture>();
    const LogCallback record = log->callback();
    auto server = startedServer([record](WebSocketLogLevel level, const char* text) {
        record(level, text);
        throw std::runtime_error("log sink failed");
    });
    EXPECT_TRUE(greets(*server));
    {
        ListeningTakenAway takenAway(server->getPort());
        ASSERT_TRUE(log->waitFor("Failed to accept a connection"));
        ASSERT_TRUE(takenAway.relisten());
    }
    EXPECT_TRUE(greets(*server));
    EXPECT_TRUE(log->waitFor("Accepting connections again"));
    server->stop();
    EXPECT_TRUE(log->contains("WebSocket server run loop terminated"));
}

}  // namespace
