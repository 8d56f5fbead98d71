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

#include "WsReader.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using namespace zel::bench;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kMessageHeader = 13;

using Setup = ServerWithReaders;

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
