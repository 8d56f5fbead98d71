// Link throughput and round trip between two processes; descriptor passing against copying the same
// frames. A link write returns once the peer has answered that it holds the whole packet, so the
// ".acked" throughput pairs measure the link against a plain socket of the same kind whose writer
// waits for an 84-byte answer to each message: the least any write that waits for its answer can
// cost. The link's plain write throughput is reported as an absolute figure. The ".messages" pairs
// measure the link against its own protocol's messages sent on the plain socket; ".acked.floor"
// what the four messages of an acknowledged write cost the plain socket against a write and its
// answer, and "link.rtt.floor" what the messages of a round trip cost the raw socket against its
// echo: the part of each gap that no link code can take away.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RawSocketIo.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

using zel::bench::readAll;
using zel::bench::writeAll;

using Clock = std::chrono::steady_clock;

void startLinkLayer() {
    static XLinkGlobalHandler_t handler{};
    static const XLinkError_t rc = XLinkInitialize(&handler);
    if(rc != X_LINK_SUCCESS) throw std::runtime_error("link layer did not start");
}

// The peer process with one link and two plain connections (one sinking, one echoing 64 bytes).
class Peer {
   public:
    explicit Peer(bool tcp) : tcp_(tcp) {
        startLinkLayer();
        const int base = 20000 + static_cast<int>(getpid() % 2000) * 4;
        linkAddress_ = tcp ? "127.0.0.1:" + std::to_string(base) : "/tmp/zelvio-bench-" + std::to_string(getpid()) + ".sock";
        rawAddress_ = tcp ? std::to_string(base + 1) : "/tmp/zelvio-bench-raw-" + std::to_string(getpid()) + ".sock";
        pid_ = fork();
        if(pid_ == 0) {
            execl(ZEL_XLINK_BENCH_PEER, ZEL_XLINK_BENCH_PEER, tcp ? "tcp" : "shm", linkAddress_.c_str(), rawAddress_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        XLinkHandler_t handler{};
        handler.devicePath = linkAddress_.data();
        handler.protocol = tcp ? X_LINK_TCP_IP : X_LINK_LOCAL_SHDMEM;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while(XLinkConnect(&handler) != X_LINK_SUCCESS) {
            if(Clock::now() > end) throw std::runtime_error("no link to the peer");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto link = static_cast<linkId_t>(handler.linkId);
        sink = XLinkOpenStream(link, "sink", 16 * 1024 * 1024);
        echo = XLinkOpenStream(link, "echo", 64 * 1024);
        fd = XLinkOpenStream(link, "fd", 16 * 1024 * 1024);
        rawEcho = connectRaw('E', 64);
        rawLinkPattern = connectRaw('L', 64);
    }

    // A plain connection answering every message of `size` bytes, one per size.
    int rawAnswering(uint32_t size) {
        return rawConnection('A', size);
    }
    // A plain connection that answers every message of an 84-byte header and `size` bytes, then
    // sends a release and waits for its answer, as the link's reader does; one per size.
    int rawReleasing(uint32_t size) {
        return rawConnection('R', size);
    }
    ~Peer() {
        if(pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    streamId_t sink = INVALID_STREAM_ID;
    streamId_t echo = INVALID_STREAM_ID;
    streamId_t fd = INVALID_STREAM_ID;
    int rawEcho = -1;
    int rawLinkPattern = -1;

   private:
    int connectRaw(char mode, uint32_t size) {
        int s = -1;
        const auto end = Clock::now() + std::chrono::seconds(10);
        for(;;) {
            if(tcp_) {
                s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(std::stoi(rawAddress_)));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
            } else {
                s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::strncpy(addr.sun_path, rawAddress_.c_str(), sizeof(addr.sun_path) - 1);
                if(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
            }
            close(s);
            if(Clock::now() > end) throw std::runtime_error("no plain connection to the peer");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if(tcp_) {
            // The link's own TCP sockets send without delay; the baseline gets the same.
            const int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        if(!writeAll(s, &mode, 1) || (mode != 'S' && !writeAll(s, &size, 4))) throw std::runtime_error("plain connection refused");
        return s;
    }

    int rawConnection(char mode, uint32_t size) {
        auto it = raw_.find({mode, size});
        if(it == raw_.end()) it = raw_.emplace(std::make_pair(mode, size), connectRaw(mode, size)).first;
        return it->second;
    }

    bool tcp_;
    std::map<std::pair<char, uint32_t>, int> raw_;
    pid_t pid_ = -1;
    std::string linkAddress_;
    std::string rawAddress_;
};

Peer& peer(bool tcp) {
    if(tcp) {
        static Peer tcpPeer(true);
        return tcpPeer;
    }
    static Peer shmPeer(false);
    return shmPeer;
}

const uint8_t* payload() {
    static const std::vector<uint8_t> data(16 * 1024 * 1024, 0x5A);
    return data.data();
}

void throughput(benchmark::State& state, bool tcp) {
    Peer& p = peer(tcp);
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* data = payload();
    for(auto _ : state) {
        if(XLinkWriteData(p.sink, data, static_cast<int>(size)) != X_LINK_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Acknowledged packets sent two ways, such as the link's writes against a plain socket whose writer
// waits for the peer's answer to each message.
//
// The two sides are measured in the same process, in turns of a few milliseconds each (a turn of
// the link, a turn of the plain socket, ...). A message here takes tens of microseconds, most of it
// waiting for another thread to run: how long that takes swings by a factor of two or three from
// one moment, and one placement of the threads, to the next, for either side. Two processes timed
// one after the other (ours, then the baseline) therefore gave ratios from 0.3 to 1.8 for the same
// build. Each side's turns are timed whole, every write and its answer included; the counter
// "paired_ratio" is the median over the turns of (first side's turn ÷ the second side's turn right
// after it), the same figure whichever side the benchmark reports, and scripts/bench.sh compares by it.
// An iteration is one turn of the side the benchmark names; "ours_us" and "baseline_us" are the
// two sides' mean time per message.
//
// Each side is one way of sending an acknowledged packet: through the link, or on the plain socket
// either as the write and its answer or as the four messages of an acknowledged link write (the
// 84-byte header with the payload, the answer, the reader's release and the answer to that, the
// release read before the next write goes out). A link write cannot cost less than those four
// messages on the same socket; "first" is the side the ratio puts on top.
enum class AckedSide { Link, PlainAnswered, PlainReleased };

void acknowledgedPair(benchmark::State& state, bool tcp, AckedSide first, AckedSide second, bool reportFirst) {
    using Seconds = std::chrono::duration<double>;
    constexpr Seconds kTurn{0.004};
    Peer& p = peer(tcp);
    const auto size = static_cast<size_t>(state.range(0));
    const uint8_t* data = payload();
    const int answering = first == AckedSide::PlainAnswered || second == AckedSide::PlainAnswered ? p.rawAnswering(static_cast<uint32_t>(size)) : -1;
    const int releasing = first == AckedSide::PlainReleased || second == AckedSide::PlainReleased ? p.rawReleasing(static_cast<uint32_t>(size)) : -1;
    uint8_t answer[84] = {};
    const auto send = [&](AckedSide side) {
        switch(side) {
            case AckedSide::Link: return XLinkWriteData(p.sink, data, static_cast<int>(size)) == X_LINK_SUCCESS;
            case AckedSide::PlainAnswered: return writeAll(answering, data, size) && readAll(answering, answer, sizeof(answer));
            case AckedSide::PlainReleased:
                return writeAll(releasing, data, sizeof(answer) + size) && readAll(releasing, answer, sizeof(answer)) &&
                       readAll(releasing, answer, sizeof(answer)) && writeAll(releasing, answer, sizeof(answer));
        }
        return false;
    };
    // Times `n` packets of one side; negative when a write failed.
    const auto turn = [&](AckedSide side, size_t n) -> double {
        const auto start = Clock::now();
        for(size_t i = 0; i < n; ++i) {
            if(!send(side)) return -1;
        }
        return Seconds(Clock::now() - start).count();
    };
    // Both sides warm up (first packets, the link's learned waits); the second round gives the
    // turn's length from the slower side.
    constexpr size_t kProbe = 20;
    double probe = 0;
    for(int round = 0; round < 2; ++round) {
        for(const AckedSide side : {first, second}) {
            const double t = turn(side, kProbe);
            if(t < 0) {
                state.SkipWithError("write failed");
                return;
            }
            if(round == 1) probe = std::max(probe, t);
        }
    }
    const size_t messages = std::max<size_t>(1, static_cast<size_t>(kTurn.count() / (probe / kProbe)));
    std::vector<double> ratios;
    double firstTotal = 0, secondTotal = 0;
    for(auto _ : state) {
        const double a = turn(first, messages);
        const double b = turn(second, messages);
        if(a < 0 || b < 0) {
            state.SkipWithError("write failed");
            break;
        }
        ratios.push_back(a / b);
        firstTotal += a;
        secondTotal += b;
        state.SetIterationTime(reportFirst ? a : b);
    }
    if(ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const double sent = static_cast<double>(ratios.size() * messages);
    state.counters["paired_ratio"] = ratios[ratios.size() / 2];
    state.counters["ours_us"] = firstTotal / sent * 1e6;
    state.counters["baseline_us"] = secondTotal / sent * 1e6;
    state.counters["turns"] = static_cast<double>(ratios.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messages * size));
}

// The link's writes against a plain socket whose writer waits for the peer's answer to each
// message; with `releases` against the four messages of an acknowledged link write instead.
void acknowledgedThroughput(benchmark::State& state, bool tcp, bool ours, bool releases) {
    acknowledgedPair(state, tcp, AckedSide::Link, releases ? AckedSide::PlainReleased : AckedSide::PlainAnswered, ours);
}

// One link round trip's messages on a plain socket, in the order the link sends them (see the peer's
// serveLinkPattern): this end writes, reads the answer and the echo, answers the echo, releases and
// answers the peer's release, then reads its release's answer.
bool linkPatternRoundTrip(int s, const uint8_t* message, uint8_t* packet) {
    uint8_t header[84] = {};
    std::memcpy(packet + 84, message, 64);
    return writeAll(s, packet, 84 + 64) && readAll(s, header, sizeof(header)) && readAll(s, packet, 84 + 64) && writeAll(s, header, sizeof(header)) &&
           writeAll(s, header, sizeof(header)) && readAll(s, header, sizeof(header)) && writeAll(s, header, sizeof(header)) &&
           readAll(s, header, sizeof(header));
}

void roundTrip(benchmark::State& state, bool ours) {
    Peer& p = peer(true);
    uint8_t message[64] = {1};
    uint8_t reply[64];
    for(auto _ : state) {
        bool ok;
        if(ours) {
            streamPacketDesc_t* packet = nullptr;
            ok = XLinkWriteData(p.echo, message, sizeof(message)) == X_LINK_SUCCESS && XLinkReadData(p.echo, &packet) == X_LINK_SUCCESS
                 && XLinkReleaseData(p.echo) == X_LINK_SUCCESS;
        } else {
            ok = writeAll(p.rawEcho, message, sizeof(message)) && readAll(p.rawEcho, reply, sizeof(reply));
        }
        if(!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}

// 4 MiB frames: handed over as a descriptor of shared memory against copied through the link.
void frames(benchmark::State& state, bool ours) {
    Peer& p = peer(false);
    constexpr size_t kFrame = 4 * 1024 * 1024;
    const int memfd = memfd_create("bench-frame", MFD_CLOEXEC);
    if(memfd < 0 || ftruncate(memfd, kFrame) != 0) {
        state.SkipWithError("no shared memory");
        return;
    }
    void* frame = mmap(nullptr, kFrame, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    std::memset(frame, 0x33, kFrame);
    for(auto _ : state) {
        const XLinkError_t rc = ours ? XLinkWriteFd(p.fd, memfd) : XLinkWriteData(p.sink, static_cast<const uint8_t*>(frame), kFrame);
        if(rc != X_LINK_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
    munmap(frame, kFrame);
    close(memfd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFrame));
}

bool registerAll() {
    struct Size {
        const char* name;
        int64_t bytes;
    };
    const Size sizes[] = {{"1KiB", 1024}, {"64KiB", 64 * 1024}, {"1MiB", 1024 * 1024}, {"8MiB", 8 * 1024 * 1024}};
    // A link write waits for the peer's answer and a plain write does not, so the plain throughput
    // has no baseline doing the same work: an absolute figure (the ".acked" pairs compare).
    for(const bool tcp : {true, false}) {
        for(const Size& s : sizes) {
            const std::string name = std::string("link.") + (tcp ? "tcp." : "shm.") + s.name + "/absolute";
            benchmark::RegisterBenchmark(name.c_str(), [tcp](benchmark::State& st) { throughput(st, tcp); })->Arg(s.bytes)->UseRealTime();
        }
    }
    for(const bool tcp : {true, false}) {
        for(const Size& s : sizes) {
            for(const bool ours : {true, false}) {
                const std::string name = std::string("link.") + (tcp ? "tcp." : "shm.") + s.name + ".acked" + (ours ? "/ours" : "/baseline");
                benchmark::RegisterBenchmark(name.c_str(), [tcp, ours](benchmark::State& st) { acknowledgedThroughput(st, tcp, ours, false); })
                    ->Arg(s.bytes)
                    ->UseManualTime();
            }
        }
    }
    // The same writes against the four messages of an acknowledged link write on the plain socket:
    // the link's cost beyond its protocol's messages, where the writes' per-packet cost is most of it.
    for(const bool tcp : {true, false}) {
        for(const Size& s : {sizes[0], sizes[1]}) {
            for(const bool ours : {true, false}) {
                const std::string name =
                    std::string("link.") + (tcp ? "tcp." : "shm.") + s.name + ".acked.messages" + (ours ? "/ours" : "/baseline");
                benchmark::RegisterBenchmark(name.c_str(), [tcp, ours](benchmark::State& st) { acknowledgedThroughput(st, tcp, ours, true); })
                    ->Arg(s.bytes)
                    ->UseManualTime();
            }
        }
    }
    // What those four messages cost the plain socket against its write and answer, with no link code
    // on either side: the least `.acked` can be at this size.
    for(const bool tcp : {true, false}) {
        for(const bool ours : {true, false}) {
            const std::string name = std::string("link.") + (tcp ? "tcp." : "shm.") + sizes[0].name + ".acked.floor" + (ours ? "/ours" : "/baseline");
            benchmark::RegisterBenchmark(name.c_str(), [tcp, ours](benchmark::State& st) {
                acknowledgedPair(st, tcp, AckedSide::PlainReleased, AckedSide::PlainAnswered, ours);
            })
                ->Arg(sizes[0].bytes)
                ->UseManualTime();
        }
    }
    benchmark::RegisterBenchmark("link.rtt/ours", [](benchmark::State& st) { roundTrip(st, true); })->UseRealTime();
    benchmark::RegisterBenchmark("link.rtt/baseline", [](benchmark::State& st) { roundTrip(st, false); })->UseRealTime();
    // The link's round trip against its own eight messages on a plain socket: what the link costs
    // beyond the messages its protocol sends (a release waits for its answer, so a round trip is
    // four messages each way where the plain echo is one).
    benchmark::RegisterBenchmark("link.rtt.messages/ours", [](benchmark::State& st) { roundTrip(st, true); })->UseRealTime();
    const auto rawLinkPattern = [](benchmark::State& st) {
        Peer& p = peer(true);
        const uint8_t message[64] = {1};
        uint8_t packet[84 + 64];
        for(auto _ : st) {
            if(!linkPatternRoundTrip(p.rawLinkPattern, message, packet)) {
                st.SkipWithError("round trip failed");
                break;
            }
        }
    };
    benchmark::RegisterBenchmark("link.rtt.messages/baseline", rawLinkPattern)->UseRealTime();
    // What those eight messages cost on the raw socket against its plain echo: the least link.rtt
    // can be, as every one of them must be sent (no link code on either side).
    benchmark::RegisterBenchmark("link.rtt.floor/ours", rawLinkPattern)->UseRealTime();
    benchmark::RegisterBenchmark("link.rtt.floor/baseline", [](benchmark::State& st) { roundTrip(st, false); })->UseRealTime();
    benchmark::RegisterBenchmark("link.fd.4MiB/ours", [](benchmark::State& st) { frames(st, true); })->UseRealTime();
    benchmark::RegisterBenchmark("link.fd.4MiB/baseline", [](benchmark::State& st) { frames(st, false); })->UseRealTime();
    return true;
}

const bool registered = registerAll();

}  // namespace
