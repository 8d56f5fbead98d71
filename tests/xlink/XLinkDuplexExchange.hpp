// The exchange both ends of the duplex link test run at the same time: on every stream one thread
// writes its packets while another reads, checks and releases the peer's, so that large payloads,
// write answers and releases cross in both directions at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/xlink/XLink.h"

namespace duplextest {

enum class Side : uint8_t { Host = 0, Device = 1 };

inline const char* nameOf(Side side) {
    return side == Side::Host ? "host" : "device";
}

inline Side peerOf(Side side) {
    return side == Side::Host ? Side::Device : Side::Host;
}

enum class Sizes {
    LargeAndSmall,  // 4 to 8 MiB at even positions, a few bytes between them
    Medium,         // 120 to 400 KiB: about what a local socket holds, so sends end with it full
    Small,          // a few bytes
};

struct StreamPlan {
    const char* name;
    int packets;
    Sizes sizes;
    int writeSize;  // the credit: tight, so that writes wait for the peer's releases
};

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kKiB = 1024;

// Every stream carries packets both ways. Credit of about one packet makes most writes wait for a
// release; the release then reaches the writer's end while both ends' sockets are full of each
// other's payloads. The small stream keeps answers and releases crossing those payloads.
constexpr StreamPlan kPlans[] = {
    {"duplex.a", 8, Sizes::LargeAndSmall, 9 * kMiB},
    {"duplex.b", 8, Sizes::LargeAndSmall, 9 * kMiB},
    {"duplex.c", 8, Sizes::LargeAndSmall, 9 * kMiB},
    {"duplex.m1", 100, Sizes::Medium, 512 * kKiB},
    {"duplex.m2", 100, Sizes::Medium, 512 * kKiB},
    {"duplex.m3", 100, Sizes::Medium, 512 * kKiB},
    {"duplex.m4", 100, Sizes::Medium, 512 * kKiB},
    {"duplex.chatter", 600, Sizes::Small, 4 * kKiB},
};
constexpr int kStreams = static_cast<int>(sizeof(kPlans) / sizeof(kPlans[0]));
constexpr size_t kLargestPacket = 8 * kMiB + 4095;
constexpr size_t kPatternSlack = 4096;

// Odd sizes, so that payloads do not end on a buffer boundary of either transport.
inline size_t packetSize(int stream, int index) {
    const auto s = static_cast<size_t>(stream);
    const auto i = static_cast<size_t>(index);
    switch(kPlans[stream].sizes) {
        case Sizes::LargeAndSmall:
            if(index % 2 == 0) return 4 * kMiB + ((s + i / 2) % 5) * kMiB + (i * 4099 + s * 13) % 4096;
            break;
        case Sizes::Medium: return 120 * kKiB + (s * 7919 + i * 104729) % (280 * kKiB);
        case Sizes::Small: break;
    }
    return 16 + (s * 37 + i * 53) % 240;
}

// Pseudo-random bytes, one sequence per side; a packet is a slice of its side's sequence.
inline const std::vector<uint8_t>& patternOf(Side side) {
    auto make = [](uint64_t state) {
        std::vector<uint8_t> bytes(kLargestPacket + kPatternSlack);
        for(size_t i = 0; i < bytes.size(); i += 8) {
            state += 0x9E3779B97F4A7C15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(bytes.data() + i, &z, std::min<size_t>(8, bytes.size() - i));
        }
        return bytes;
    };
    static const std::vector<uint8_t> host = make(1);
    static const std::vector<uint8_t> device = make(2);
    return side == Side::Host ? host : device;
}

// Who sent a packet and where it stands, at its start, so that a misplaced packet names itself.
struct Tag {
    uint32_t magic;
    uint8_t side;
    uint8_t stream;
    uint16_t index;
    uint32_t size;
    uint32_t reserved;
};
constexpr uint32_t kMagic = 0x58505544;  // "DUPX"

inline void makePacket(Side side, int stream, int index, std::vector<uint8_t>& out) {
    const size_t size = packetSize(stream, index);
    const size_t offset = (static_cast<size_t>(stream) * 1031 + static_cast<size_t>(index) * 257) % kPatternSlack;
    const auto& pattern = patternOf(side);
    out.assign(pattern.begin() + static_cast<std::ptrdiff_t>(offset), pattern.begin() + static_cast<std::ptrdiff_t>(offset + size));
    const Tag tag{kMagic, static_cast<uint8_t>(side), static_cast<uint8_t>(stream), static_cast<uint16_t>(index), static_cast<uint32_t>(size), 0};
    std::memcpy(out.data(), &tag, sizeof(tag));
}

// What arrived instead of the expected packet, in words.
inline std::string describeMismatch(const uint8_t* data, size_t length, const std::vector<uint8_t>& expected) {
    std::ostringstream out;
    if(length >= sizeof(Tag)) {
        Tag tag{};
        std::memcpy(&tag, data, sizeof(tag));
        if(tag.magic == kMagic)
            out << "got packet " << tag.index << " of stream " << int(tag.stream) << " from the " << nameOf(static_cast<Side>(tag.side)) << " (" << length
                << " bytes)";
        else
            out << "got " << length << " bytes with no tag";
    } else {
        out << "got " << length << " bytes";
    }
    if(length == expected.size()) {
        size_t at = 0;
        while(at < length && data[at] == expected[at]) ++at;
        out << ", first wrong byte at " << at;
    } else {
        out << ", expected " << expected.size() << " bytes";
    }
    return out.str();
}

// Packets each end has written (acknowledged by the peer) and read, per stream, for the report of
// a stalled exchange.
struct Progress {
    std::atomic<int> written[kStreams] = {};
    std::atomic<int> read[kStreams] = {};

    std::string describe() const {
        std::ostringstream out;
        for(int s = 0; s < kStreams; ++s)
            out << kPlans[s].name << ": wrote " << written[s] << "/" << kPlans[s].packets << ", read " << read[s] << "/" << kPlans[s].packets
                << (s + 1 < kStreams ? "; " : "");
        return out.str();
    }
};

inline std::vector<streamId_t> openStreams(linkId_t link) {
    std::vector<streamId_t> ids;
    for(const auto& plan : kPlans) ids.push_back(XLinkOpenStream(link, plan.name, plan.writeSize));
    return ids;
}

// Runs this end's half of the exchange on streams already open; returns the faults seen, empty when
// every packet went out and every packet of the peer came in whole and in order.
inline std::string runExchange(const std::vector<streamId_t>& ids, Side self, Progress& progress) {
    std::mutex faultsMutex;
    std::string faults;
    auto fault = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(faultsMutex);
        faults += std::string(nameOf(self)) + ": " + text + "\n";
    };
    // Both sequences are made before the threads start, not by the first of them to need one.
    patternOf(Side::Host);
    patternOf(Side::Device);
    std::vector<std::thread> threads;
    for(int s = 0; s < kStreams; ++s) {
        const streamId_t id = ids[static_cast<size_t>(s)];
        if(id == INVALID_STREAM_ID) {
            fault(std::string("could not open ") + kPlans[s].name);
            continue;
        }
        threads.emplace_back([&, s, id] {
            std::vector<uint8_t> packet;
            for(int i = 0; i < kPlans[s].packets; ++i) {
                makePacket(self, s, i, packet);
                const XLinkError_t rc = XLinkWriteData(id, packet.data(), static_cast<int>(packet.size()));
                if(rc != X_LINK_SUCCESS) {
                    fault(std::string("write of packet ") + std::to_string(i) + " on " + kPlans[s].name + " failed with " + std::to_string(rc));
                    return;
                }
                ++progress.written[s];
            }
        });
        threads.emplace_back([&, s, id] {
            std::vector<uint8_t> expected;
            bool wrong = false;  // one report per stream: after a slip every later packet differs too
            for(int i = 0; i < kPlans[s].packets; ++i) {
                streamPacketDesc_t* p = nullptr;
                const XLinkError_t rc = XLinkReadData(id, &p);
                if(rc != X_LINK_SUCCESS) {
                    fault(std::string("read of packet ") + std::to_string(i) + " on " + kPlans[s].name + " failed with " + std::to_string(rc));
                    return;
                }
                makePacket(peerOf(self), s, i, expected);
                if(!wrong && (p->length != expected.size() || std::memcmp(p->data, expected.data(), expected.size()) != 0)) {
                    wrong = true;
                    fault(std::string("packet ") + std::to_string(i) + " on " + kPlans[s].name + ": " + describeMismatch(p->data, p->length, expected));
                }
                if(XLinkReleaseData(id) != X_LINK_SUCCESS) {
                    fault(std::string("release of packet ") + std::to_string(i) + " on " + kPlans[s].name + " failed");
                    return;
                }
                ++progress.read[s];
            }
        });
    }
    for(auto& t : threads) t.join();
    return faults;
}

}  // namespace duplextest
