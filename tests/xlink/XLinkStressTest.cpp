// Many threads on many streams of one link at once; run under ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "XLinkTestUtil.hpp"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace {

struct LinkPair {
    linkId_t host = INVALID_LINK_ID;
    linkId_t server = INVALID_LINK_ID;
};

// Both ends of one TCP link in this process.
LinkPair openLinkPair(int portOffset) {
    xlinktest::initialize();
    std::string address = "127.0.0.1:" + std::to_string(xlinktest::uniquePort(portOffset));
    LinkPair pair;
    std::thread server([&] {
        XLinkHandler_t h{};
        h.devicePath = address.data();
        h.protocol = X_LINK_TCP_IP;
        if(XLinkServerOnly(&h) == X_LINK_SUCCESS) pair.server = static_cast<linkId_t>(h.linkId);
    });
    XLinkHandler_t h{};
    h.devicePath = address.data();
    h.protocol = X_LINK_TCP_IP;
    if(xlinktest::connectWithRetry(h) == X_LINK_SUCCESS) pair.host = static_cast<linkId_t>(h.linkId);
    server.join();
    return pair;
}

TEST(LinkStress, ThreadsAndStreamsBothWays) {
    const LinkPair links = openLinkPair(5);
    ASSERT_NE(links.host, INVALID_LINK_ID);
    ASSERT_NE(links.server, INVALID_LINK_ID);
    const linkId_t hostLink = links.host;
    const linkId_t serverLink = links.server;

    constexpr int kStreams = 6;
    constexpr int kPackets = 150;
    struct Pair {
        streamId_t up[2];    // host writes, server reads
        streamId_t down[2];  // server writes, host reads
    };
    std::vector<Pair> pairs(kStreams);
    for(int i = 0; i < kStreams; ++i) {
        const std::string up = "up" + std::to_string(i);
        const std::string down = "down" + std::to_string(i);
        pairs[i].up[0] = XLinkOpenStream(hostLink, up.c_str(), 8192);
        pairs[i].up[1] = XLinkOpenStream(serverLink, up.c_str(), 0);
        pairs[i].down[1] = XLinkOpenStream(serverLink, down.c_str(), 8192);
        pairs[i].down[0] = XLinkOpenStream(hostLink, down.c_str(), 0);
        for(streamId_t id : {pairs[i].up[0], pairs[i].up[1], pairs[i].down[0], pairs[i].down[1]}) ASSERT_NE(id, INVALID_STREAM_ID);
    }
    std::atomic<int> errors{0};
    auto writer = [&](streamId_t id, int seed) {
        for(int n = 0; n < kPackets; ++n) {
            std::vector<uint8_t> data(64 + (n * 37 + seed) % 3000, static_cast<uint8_t>(n + seed));
            if(XLinkWriteData(id, data.data(), static_cast<int>(data.size())) != X_LINK_SUCCESS) ++errors;
        }
    };
    auto reader = [&](streamId_t id, int seed, bool move) {
        for(int n = 0; n < kPackets; ++n) {
            const size_t expected = 64 + (n * 37 + seed) % 3000;
            if(move) {
                streamPacketDesc_t p{};
                if(XLinkReadMoveData(id, &p) != X_LINK_SUCCESS) {
                    ++errors;
                    return;
                }
                if(p.length != expected || p.data[p.length - 1] != static_cast<uint8_t>(n + seed)) ++errors;
                XLinkDeallocateMoveData(p.data, p.length);
            } else {
                streamPacketDesc_t* p = nullptr;
                if(XLinkReadData(id, &p) != X_LINK_SUCCESS) {
                    ++errors;
                    return;
                }
                if(p->length != expected || p->data[0] != static_cast<uint8_t>(n + seed)) ++errors;
                int level = 0;
                XLinkGetFillLevel(id, 0, &level);
                if(XLinkReleaseData(id) != X_LINK_SUCCESS) ++errors;
            }
        }
    };
    std::vector<std::thread> threads;
    for(int i = 0; i < kStreams; ++i) {
        threads.emplace_back(writer, pairs[i].up[0], i);
        threads.emplace_back(reader, pairs[i].up[1], i, i % 2 == 0);
        threads.emplace_back(writer, pairs[i].down[1], 100 + i);
        threads.emplace_back(reader, pairs[i].down[0], 100 + i, i % 2 == 1);
    }
    for(auto& t : threads) t.join();
    EXPECT_EQ(errors, 0);
    XLinkProfile_t prof{};
    EXPECT_EQ(XLinkGetProfilingData(hostLink, &prof), X_LINK_SUCCESS);
    EXPECT_EQ(XLinkResetRemote(hostLink), X_LINK_SUCCESS);
}

// Calls on the streams of a link that another thread resets look the link up while its record is
// freed. Each must fail cleanly or complete on that link, never reach another link; the second link
// carries a stream of the same id to show it. Under ThreadSanitizer this also proves that the look-up
// and the freeing of the record do not race.
TEST(LinkStress, StreamCallsRacingAResetStayOnTheirLink) {
    const LinkPair doomed = openLinkPair(6);
    const LinkPair other = openLinkPair(7);
    for(linkId_t id : {doomed.host, doomed.server, other.host, other.server}) ASSERT_NE(id, INVALID_LINK_ID);
    const streamId_t doomedWrite = XLinkOpenStream(doomed.host, "s", 4096);
    const streamId_t doomedRead = XLinkOpenStream(doomed.server, "s", 0);
    const streamId_t otherWrite = XLinkOpenStream(other.host, "s", 4096);
    const streamId_t otherRead = XLinkOpenStream(other.server, "s", 0);
    for(streamId_t id : {doomedWrite, doomedRead, otherWrite, otherRead}) ASSERT_NE(id, INVALID_STREAM_ID);
    ASSERT_EQ(doomedWrite & 0xFFFFFF, otherWrite & 0xFFFFFF) << "the fixture needs one stream id on both links";

    std::atomic<bool> resetting{false};
    std::vector<std::thread> callers;
    // The far end keeps releasing so that writes keep finding credit until the link ends.
    callers.emplace_back([&] {
        for(;;) {
            streamPacketDesc_t* p = nullptr;
            if(XLinkReadData(doomedRead, &p) != X_LINK_SUCCESS || XLinkReleaseData(doomedRead) != X_LINK_SUCCESS) return;
        }
    });
    for(int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            const uint8_t data[16] = {static_cast<uint8_t>(t)};
            // Once the reset has begun, the first failure means the link is gone for this caller;
            // one caller then closes the stream instead of writing (a close ends its writes).
            for(int n = 0;; ++n) {
                int level = 0;
                const XLinkError_t rc = t == 0 && resetting ? XLinkCloseStream(doomedWrite)
                                        : n % 2 == 0        ? XLinkWriteData(doomedWrite, data, sizeof(data))
                                                            : XLinkGetFillLevel(doomedWrite, 1, &level);
                if(rc != X_LINK_SUCCESS && resetting) return;
                if(t == 0 && resetting) return;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resetting = true;
    EXPECT_EQ(XLinkResetRemote(doomed.host), X_LINK_SUCCESS);
    for(auto& t : callers) t.join();

    // The other link's stream of the same id is untouched: open, empty, and carrying data.
    int level = -1;
    EXPECT_EQ(XLinkGetFillLevel(otherRead, 0, &level), X_LINK_SUCCESS);
    EXPECT_EQ(level, 0);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(XLinkWriteData(otherWrite, data, sizeof(data)), X_LINK_SUCCESS);
    streamPacketDesc_t* p = nullptr;
    ASSERT_EQ(XLinkReadData(otherRead, &p), X_LINK_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->length), std::vector<uint8_t>(data, data + sizeof(data)));
    EXPECT_EQ(XLinkReleaseData(otherRead), X_LINK_SUCCESS);
    EXPECT_EQ(XLinkResetRemote(other.host), X_LINK_SUCCESS);
}

}  // namespace
