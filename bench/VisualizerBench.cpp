// Visualizer server delivery costs, each against a baseline measured in the same run:
// ws.broadcast.1MiB: a 1 MiB message through the server to a local reader, against plain TCP sends
//   of the same bytes to a local reader (time ratio expected at most about 2);
// ws.drop: a message the limit drops, against a small message that is delivered (ratio far below 1);
// ws.fanout8: a broadcast to eight readers, against the same broadcast to one (about 8).
// Readers are in-process sockets that count the bytes they receive; an iteration ends when they
// have received everything it sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kMessageHeader = 13;

/// Bytes of a server (unmasked) WebSocket frame header for a payload of `size` bytes.
std::size_t frameHeaderSize(std::size_t size) {
    return size < 126 ? 2 : size < 65536 ? 4 : 10;
}

/// A socket reader counting what it receives, on its own thread.
class Reader {
   public:
    explicit Reader(int fd) : fd(fd), thread([this] { run(); }) {}
    ~Reader() {
        shutdown(fd, SHUT_RDWR);
        thread.join();
        close(fd);
    }
    std::uint64_t received() const {
        return count.load(std::memory_order_acquire);
    }
    void waitFor(std::uint64_t total) const {
        while(received() < total) std::this_thread::yield();
    }
    int socket() const {
        return fd;
    }

   private:
    void run() {
        std::vector<char> buffer(1 << 20);
        for(;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if(n <= 0) return;
            count.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
        }
    }
    int fd;
    std::atomic<std::uint64_t> count{0};
    std::thread thread;
};

int connectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while(done < size) {
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if(n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// Opens a protocol connection, subscribes to channel 1 and hands the socket to a reader.
std::unique_ptr<Reader> connectSubscriber(std::uint16_t port) {
    const int fd = connectLoopback(port);
    if(fd < 0) return nullptr;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
    writeAll(fd, request.data(), request.size());
    std::string response;
    char c = 0;
    while(response.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) response.push_back(c);
    const std::string subscribe = R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})";
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | subscribe.size())};
    frame.append(4, '\0');
    frame += subscribe;
    writeAll(fd, frame.data(), frame.size());
    return std::make_unique<Reader>(fd);
}

/// A plain server with `clients` subscribed readers (the greeting already received).
struct Setup {
    Setup(int clients, const ServerOptions& options) {
        server = ServerFactory::createServer<ConnHandle>("bench", NoOpLogCallback, options);
        ServerHandlers<ConnHandle> handlers;
        handlers.onSubscribe = [this](ChannelId, ConnHandle) { ++subscribed; };
        server->setHandlers(std::move(handlers));
        server->start("127.0.0.1", 0);
        server->addChannels({ChannelWithoutId{"/bench", "raw", "Bench", "", std::nullopt}});
        for(int i = 0; i < clients; ++i) readers.push_back(connectSubscriber(server->getPort()));
        while(subscribed.load() < clients) std::this_thread::yield();
        // Let the greeting arrive before the counts are taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Setup() {
        server->stop();
        readers.clear();
    }
    std::unique_ptr<ServerInterface<ConnHandle>> server;
    std::vector<std::unique_ptr<Reader>> readers;
    std::atomic<int> subscribed{0};
};

void broadcastTo(benchmark::State& state, int clients, std::size_t payloadSize) {
    ServerOptions options;
    options.queuedMessagesLimitByPriority = {{0, 1000}};
    Setup setup(clients, options);
    const std::vector<std::uint8_t> payload(payloadSize, 0x42);
    const std::uint64_t perMessage = frameHeaderSize(kMessageHeader + payloadSize) + kMessageHeader + payloadSize;
    std::vector<std::uint64_t> expected;
    for(const auto& r : setup.readers) expected.push_back(r->received());
    for(auto _ : state) {
        setup.server->broadcastMessage(1, 0, payload.data(), payload.size(), 0);
        for(std::size_t i = 0; i < setup.readers.size(); ++i) {
            expected[i] += perMessage;
            setup.readers[i]->waitFor(expected[i]);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadSize) * clients);
}

void broadcast1MiBOurs(benchmark::State& state) {
    broadcastTo(state, 1, kMiB);
}

/// The same bytes a 1 MiB message frame carries, written to a plain TCP connection.
void broadcast1MiBBaseline(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    const int client = connectLoopback(ntohs(addr.sin_port));
    const int served = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reader reader(client);
    const std::vector<char> frame(frameHeaderSize(kMessageHeader + kMiB) + kMessageHeader + kMiB, 0x42);
    std::uint64_t expected = 0;
    for(auto _ : state) {
        writeAll(served, frame.data(), frame.size());
        expected += frame.size();
        reader.waitFor(expected);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMiB));
    close(served);
    close(listener);
}

void dropOurs(benchmark::State& state) {
    ServerOptions options;
    options.queuedMessagesLimitByPriority = {{0, 1000}, {1, 0}};  // priority 1: every message dropped
    Setup setup(1, options);
    const std::vector<std::uint8_t> payload(64, 0x42);
    for(auto _ : state) setup.server->broadcastMessage(1, 0, payload.data(), payload.size(), 1);
}

void dropBaseline(benchmark::State& state) {
    broadcastTo(state, 1, 64);
}

void fanout8Ours(benchmark::State& state) {
    broadcastTo(state, 8, 64 * 1024);
}

void fanout8Baseline(benchmark::State& state) {
    broadcastTo(state, 1, 64 * 1024);
}

}  // namespace

BENCHMARK(broadcast1MiBOurs)->Name("ws.broadcast.1MiB/ours")->UseRealTime();
BENCHMARK(broadcast1MiBBaseline)->Name("ws.broadcast.1MiB/baseline")->UseRealTime();
BENCHMARK(dropOurs)->Name("ws.drop/ours")->UseRealTime();
BENCHMARK(dropBaseline)->Name("ws.drop/baseline")->UseRealTime();
BENCHMARK(fanout8Ours)->Name("ws.fanout8/ours")->UseRealTime();
BENCHMARK(fanout8Baseline)->Name("ws.fanout8/baseline")->UseRealTime();
