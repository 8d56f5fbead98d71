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

TEST(LinkStress, ThreadsAndStreamsBothWays) {
    xlinktest::initialize();
    std::string address = "127.0.0.1:" + std::to_string(xlinktest::uniquePort(5));
    linkId_t serverLink = 0;
    std::thread server([&] {
        XLinkHandler_t h{};
        h.devicePath = address.data();
        h.protocol = X_LINK_TCP_IP;
        ASSERT_EQ(XLinkServerOnly(&h), X_LINK_SUCCESS);
        serverLink = static_cast<linkId_t>(h.linkId);
    });
    XLinkHandler_t h{};
    h.devicePath = address.data();
    h.protocol = X_LINK_TCP_IP;
    ASSERT_EQ(xlinktest::connectWithRetry(h), X_LINK_SUCCESS);
    server.join();
    const linkId_t hostLink = static_cast<linkId_t>(h.linkId);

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

}  // namespace
