// Visualizer server delivery costs, each against a baseline measured in the same run:
// ws.broadcast.64KiB, ws.broadcast.1MiB: a message through the server to a local reader, against
//   plain TCP sends of the same frame bytes to a local reader;
// ws.drop: a message the limit drops, against a small message that is delivered (ratio far below 1);
// ws.fanout.16: a 64 KiB broadcast to sixteen readers, its time divided by sixteen, against the same
//   broadcast to one reader: what each further client costs against the first (1 when flat);
// ws.fanout.16.writes: the same broadcast to sixteen readers against plain TCP sends of its frame
//   bytes to sixteen local readers from one thread, both per reader: the server's work per client
//   beyond the write itself (the kernel's cost of sixteen sends is on both sides).
// Readers are in-process sockets that count the bytes they receive; an iteration ends when they
// have received everything it sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

/// The same bytes a message frame of `payloadSize` carries, written to a plain TCP connection.
void plainBroadcast(benchmark::State& state, std::size_t payloadSize) {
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
    const std::vector<char> frame(frameHeaderSize(kMessageHeader + payloadSize) + kMessageHeader + payloadSize, 0x42);
    std::uint64_t expected = 0;
    for(auto _ : state) {
        writeAll(served, frame.data(), frame.size());
        expected += frame.size();
        reader.waitFor(expected);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadSize));
    close(served);
    close(listener);
}

/// The frame bytes of a `payloadSize` message written in turn to `clients` plain TCP connections,
/// each read by a reader of its own; an iteration timed by hand and divided by the readers.
void plainFanout(benchmark::State& state, int clients, std::size_t payloadSize) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, clients);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    std::vector<int> served;
    std::vector<std::unique_ptr<Reader>> readers;
    for(int i = 0; i < clients; ++i) {
        const int client = connectLoopback(ntohs(addr.sin_port));
        const int connection = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        served.push_back(connection);
        readers.push_back(std::make_unique<Reader>(client));
    }
    const std::vector<char> frame(frameHeaderSize(kMessageHeader + payloadSize) + kMessageHeader + payloadSize, 0x42);
    std::uint64_t expected = 0;
    for(auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for(const int connection : served) writeAll(connection, frame.data(), frame.size());
        expected += frame.size();
        for(const auto& reader : readers) reader->waitFor(expected);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / clients);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadSize) * clients);
    readers.clear();
    for(const int connection : served) close(connection);
    close(listener);
}

// A broadcast to `clients` readers, each iteration timed by hand and divided by the readers.
void broadcastPerClient(benchmark::State& state, int clients, std::size_t payloadSize) {
    ServerOptions options;
    options.queuedMessagesLimitByPriority = {{0, 1000}};
    Setup setup(clients, options);
    const std::vector<std::uint8_t> payload(payloadSize, 0x42);
    const std::uint64_t perMessage = frameHeaderSize(kMessageHeader + payloadSize) + kMessageHeader + payloadSize;
    std::vector<std::uint64_t> expected;
    for(const auto& r : setup.readers) expected.push_back(r->received());
    for(auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        setup.server->broadcastMessage(1, 0, payload.data(), payload.size(), 0);
        for(std::size_t i = 0; i < setup.readers.size(); ++i) {
            expected[i] += perMessage;
            setup.readers[i]->waitFor(expected[i]);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / clients);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadSize) * clients);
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

}  // namespace

BENCHMARK_CAPTURE(broadcastTo, 64KiB, 1, 64 * 1024)->Name("ws.broadcast.64KiB/ours")->UseRealTime();
BENCHMARK_CAPTURE(plainBroadcast, 64KiB, 64 * 1024)->Name("ws.broadcast.64KiB/baseline")->UseRealTime();
BENCHMARK_CAPTURE(broadcastTo, 1MiB, 1, kMiB)->Name("ws.broadcast.1MiB/ours")->UseRealTime();
BENCHMARK_CAPTURE(plainBroadcast, 1MiB, kMiB)->Name("ws.broadcast.1MiB/baseline")->UseRealTime();
BENCHMARK(dropOurs)->Name("ws.drop/ours")->UseRealTime();
BENCHMARK(dropBaseline)->Name("ws.drop/baseline")->UseRealTime();
BENCHMARK_CAPTURE(broadcastPerClient, 16, 16, 64 * 1024)->Name("ws.fanout.16/ours")->UseManualTime();
BENCHMARK_CAPTURE(broadcastPerClient, 1, 1, 64 * 1024)->Name("ws.fanout.16/baseline")->UseManualTime();
BENCHMARK_CAPTURE(broadcastPerClient, 16w, 16, 64 * 1024)->Name("ws.fanout.16.writes/ours")->UseManualTime();
BENCHMARK_CAPTURE(plainFanout, 16, 16, 64 * 1024)->Name("ws.fanout.16.writes/baseline")->UseManualTime();
