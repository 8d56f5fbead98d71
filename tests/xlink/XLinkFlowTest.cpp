// Streams and flow control between a host side and a server side joined over TCP loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "XLinkTestUtil.hpp"
#include "support/Wait.hpp"
#include "xlink/XLinkDispatcher.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace std::chrono_literals;

// Both ends of one link inside this process: the server side on a thread, the host side here.
class LinkPair : public ::testing::Test {
   protected:
    void SetUp() override {
        xlinktest::initialize();
        address_ = "127.0.0.1:" + std::to_string(xlinktest::uniquePort());
        std::thread server([this] {
            XLinkHandler_t h{};
            h.devicePath = address_.data();
            h.protocol = X_LINK_TCP_IP;
            serverRc_ = XLinkServerOnly(&h);
            server_ = static_cast<linkId_t>(h.linkId);
        });
        XLinkHandler_t h{};
        h.devicePath = address_.data();
        h.protocol = X_LINK_TCP_IP;
        const XLinkError_t rc = xlinktest::connectWithRetry(h);
        server.join();
        ASSERT_EQ(rc, X_LINK_SUCCESS);
        ASSERT_EQ(serverRc_, X_LINK_SUCCESS);
        host_ = static_cast<linkId_t>(h.linkId);
    }
    void TearDown() override {
        if(getLinkById(host_) != nullptr) XLinkResetRemoteTimeout(host_, 2000);
    }

    // Opens `name` for writing from the host with `size` and for reading on the server side.
    std::pair<streamId_t, streamId_t> hostToServer(const char* name, int size) {
        const streamId_t h = XLinkOpenStream(host_, name, size);
        const streamId_t s = XLinkOpenStream(server_, name, 0);
        EXPECT_NE(h, INVALID_STREAM_ID);
        EXPECT_NE(s, INVALID_STREAM_ID);
        return {h, s};
    }

    std::string address_;
    linkId_t host_ = 0;
    linkId_t server_ = 0;
    XLinkError_t serverRc_ = X_LINK_ERROR;
};

TEST_F(LinkPair, StreamIdsCarryTheLinkIdAndWriteSizesRoundTo64) {
    const auto [h, s] = hostToServer("rounded", 100);
    EXPECT_EQ(h >> 24, host_);
    EXPECT_EQ(s >> 24, server_);
    EXPECT_EQ(h & 0xFFFFFF, s & 0xFFFFFF) << "the host assigns the id both sides use";
    std::vector<uint8_t> data(129, 0x5A);
    EXPECT_EQ(XLinkWriteData(h, data.data(), 128), X_LINK_SUCCESS) << "100 was rounded up to 128";
    streamPacketDesc_t* p = nullptr;
    ASSERT_EQ(XLinkReadData(s, &p), X_LINK_SUCCESS);
    EXPECT_EQ(p->length, 128u);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
}

TEST_F(LinkPair, NamesOfMoreThan51CharactersAreRefused) {
    EXPECT_EQ(XLinkOpenStream(host_, std::string(52, 'n').c_str(), 64), INVALID_STREAM_ID);
    const std::string longest(51, 'n');
    const streamId_t id = XLinkOpenStream(host_, longest.c_str(), 64);
    ASSERT_NE(id, INVALID_STREAM_ID);
    EXPECT_EQ(XLinkOpenStream(server_, longest.c_str(), 0) & 0xFFFFFF, id & 0xFFFFFF);
    EXPECT_EQ(XLinkOpenStream(server_, "never-opened", 0), INVALID_STREAM_ID);
}

TEST_F(LinkPair, ReopenAfterCloseReusesTheLastId) {
    const auto [h, s] = hostToServer("again", 64);
    ASSERT_EQ(XLinkCloseStream(h), X_LINK_SUCCESS);
    // The server side only read: the host's close took its last direction and freed its record.
    EXPECT_EQ(XLinkCloseStream(s), X_LINK_ERROR);
    const streamId_t again = XLinkOpenStream(host_, "again", 64);
    EXPECT_EQ(again & 0xFFFFFF, h & 0xFFFFFF);
}

TEST_F(LinkPair, ServerSideOpenGetsItsIdFromTheHost) {
    const streamId_t s = XLinkOpenStream(server_, "from-device", 1024);
    ASSERT_NE(s, INVALID_STREAM_ID);
    const streamId_t h = XLinkOpenStream(host_, "from-device", 0);
    ASSERT_NE(h, INVALID_STREAM_ID);
    EXPECT_EQ(h & 0xFFFFFF, s & 0xFFFFFF);
    const char msg[] = "hello host";
    ASSERT_EQ(XLinkWriteData(s, reinterpret_cast<const uint8_t*>(msg), sizeof(msg)), X_LINK_SUCCESS);
    streamPacketDesc_t packet{};
    ASSERT_EQ(XLinkReadMoveData(h, &packet), X_LINK_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(packet.data), msg);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(packet.data) % 64, 0u);
    XLinkDeallocateMoveData(packet.data, packet.length);
}

TEST_F(LinkPair, CreditByBytes) {
    const auto [h, s] = hostToServer("bytes", 1024);
    std::vector<uint8_t> data(1000, 1);
    ASSERT_EQ(XLinkWriteData(h, data.data(), 1000), X_LINK_SUCCESS);
    int level = 0;
    ASSERT_EQ(XLinkGetFillLevel(h, 1, &level), X_LINK_SUCCESS);
    EXPECT_EQ(level, 1000);
    // 1000 + 100 > 1024: no credit until the reader releases.
    EXPECT_EQ(XLinkWriteDataWithTimeout(h, data.data(), 100, 100), X_LINK_TIMEOUT);
    auto blocked = std::async(std::launch::async, [&, h = h] { return XLinkWriteData(h, data.data(), 100); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    streamPacketDesc_t* p = nullptr;
    ASSERT_EQ(XLinkReadData(s, &p), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
    EXPECT_EQ(blocked.get(), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReadData(s, &p), X_LINK_SUCCESS);
    EXPECT_EQ(p->length, 100u);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
}

TEST_F(LinkPair, CreditBy64Packets) {
    const auto [h, s] = hostToServer("packets", 1 << 20);
    const uint8_t byte = 7;
    for(int i = 0; i < 64; ++i) ASSERT_EQ(XLinkWriteData(h, &byte, 1), X_LINK_SUCCESS) << i;
    EXPECT_EQ(XLinkWriteDataWithTimeout(h, &byte, 1, 100), X_LINK_TIMEOUT) << "64 packets unreleased, bytes to spare";
    streamPacketDesc_t* p = nullptr;
    ASSERT_EQ(XLinkReadData(s, &p), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
    EXPECT_EQ(XLinkWriteDataWithTimeout(h, &byte, 1, static_cast<unsigned>(zel::test::patience().count())), X_LINK_SUCCESS);
}

TEST_F(LinkPair, WriteLargerThanTheWriteSizeIsRefusedAtOnce) {
    const auto [h, s] = hostToServer("too-big", 1024);
    std::vector<uint8_t> data(2048, 3);
    auto write = std::async(std::launch::async, [&, h = h] { return XLinkWriteData(h, data.data(), 2048); });
    ASSERT_EQ(write.wait_for(zel::test::patience()), std::future_status::ready) << "a write that can never get credit must not block";
    EXPECT_EQ(write.get(), X_LINK_ERROR);
    EXPECT_EQ(XLinkWriteData(h, data.data(), 1024), X_LINK_SUCCESS) << "the stream still works";
    (void)s;
}

TEST_F(LinkPair, CloseWaitsForUnreleasedBytes) {
    const auto [h, s] = hostToServer("closing", 1024);
    const uint8_t data[10] = {};
    ASSERT_EQ(XLinkWriteData(h, data, 10), X_LINK_SUCCESS);
    auto close = std::async(std::launch::async, [h = h] { return XLinkCloseStream(h); });
    EXPECT_EQ(close.wait_for(150ms), std::future_status::timeout);
    streamPacketDesc_t* p = nullptr;
    ASSERT_EQ(XLinkReadData(s, &p), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
    ASSERT_EQ(close.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_EQ(close.get(), X_LINK_SUCCESS);
    EXPECT_EQ(XLinkWriteData(h, data, 10), X_LINK_ERROR) << "the write direction is gone";
}

TEST_F(LinkPair, ReadBlocksUntilTheNextWrite) {
    const auto [h, s] = hostToServer("wake", 1024);
    auto read = std::async(std::launch::async, [s = s] {
        streamPacketDesc_t* p = nullptr;
        const XLinkError_t rc = XLinkReadData(s, &p);
        const uint32_t length = rc == X_LINK_SUCCESS ? p->length : 0;
        XLinkReleaseData(s);
        return length;
    });
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
    const uint8_t data[33] = {};
    ASSERT_EQ(XLinkWriteData(h, data, 33), X_LINK_SUCCESS);
    EXPECT_EQ(read.get(), 33u);
}

TEST_F(LinkPair, MoveReadWithTimeoutIsWithdrawnAndLeavesTheLinkUp) {
    const auto [h, s] = hostToServer("move", 1024);
    streamPacketDesc_t packet{};
    EXPECT_EQ(XLinkReadMoveDataWithTimeout(s, &packet, 50), X_LINK_TIMEOUT);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(XLinkWriteData(h, data, 5), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReadMoveDataWithTimeout(s, &packet, 2000), X_LINK_SUCCESS) << "a later packet goes to the next read";
    EXPECT_EQ(packet.length, 5u);
    EXPECT_EQ(std::memcmp(packet.data, data, 5), 0);
    XLinkDeallocateMoveData(packet.data, packet.length);
    // The release is complete once sent; the writer counts it when the request arrives.
    int level = -1;
    EXPECT_TRUE(xlinktest::waitFor([&, h = h] { return XLinkGetFillLevel(h, 1, &level) == X_LINK_SUCCESS && level == 0; }))
        << "the move read released the packet; the writer still counts " << level << " bytes";
}

// A read that takes its packet over and has waited for it read the link itself, and its thread
// releases the slot right after; in between that thread counts as coming to read, so the reader
// thread does not watch the socket. Once the read returns the link must be watched again: what the
// peer sends while the reading thread is away (here a write on another stream, which waits for its
// answer) would otherwise never be read. The packet is sent a moment after the read starts, so that
// the read most often waits for it; a read that finds it waiting shows nothing, but passes too.
TEST_F(LinkPair, LinkIsReadOnceAMoveReadThatWaitedHasReturned) {
    const streamId_t moved = XLinkOpenStream(server_, "moved", 1024);
    const streamId_t other = XLinkOpenStream(server_, "other", 1024);
    const streamId_t movedHere = XLinkOpenStream(host_, "moved", 0);
    ASSERT_NE(moved, INVALID_STREAM_ID);
    ASSERT_NE(other, INVALID_STREAM_ID);
    ASSERT_NE(movedHere, INVALID_STREAM_ID);
    ASSERT_NE(XLinkOpenStream(host_, "other", 0), INVALID_STREAM_ID);
    const uint8_t data[16] = {7};
    for(int round = 0; round < 8; ++round) {
        auto write = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(5ms);
            return XLinkWriteData(moved, data, sizeof(data));
        });
        streamPacketDesc_t packet{};
        ASSERT_EQ(XLinkReadMoveData(movedHere, &packet), X_LINK_SUCCESS);
        EXPECT_EQ(packet.length, sizeof(data));
        XLinkDeallocateMoveData(packet.data, packet.length);
        ASSERT_EQ(write.get(), X_LINK_SUCCESS);
        auto answered = std::async(std::launch::async, [&] { return XLinkWriteData(other, data, sizeof(data)); });
        const bool read = answered.wait_for(zel::test::patience()) == std::future_status::ready;
        // Ends the link, and with it the unanswered write, so that the failure is reported.
        if(!read) XLinkResetRemoteTimeout(host_, 2000);
        ASSERT_TRUE(read) << "round " << round << ": nobody read the link";
        EXPECT_EQ(answered.get(), X_LINK_SUCCESS);
    }
}

// A reader that answers packets but holds them (the emulated device's held RPC requests) owns each
// packet's bytes while the writer's room stays taken: a reset of the link frees nothing the reader
// still reads (a packet read in place is freed with the link, and ASan sees the read), and the
// releases after the move free nothing twice.
TEST_F(LinkPair, MoveReadHoldingTheSlotKeepsTheWritersRoomUntilReleased) {
    const auto [h, s] = hostToServer("held", 1024);
    std::vector<uint8_t> first(1000);
    for(std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(XLinkWriteData(h, first.data(), static_cast<int>(first.size())), X_LINK_SUCCESS);
    streamPacketDesc_t packet{};
    packet.fd = -1;
    ASSERT_EQ(xlinkReadMoveDataHoldingSlot(s, &packet), X_LINK_SUCCESS);
    ASSERT_EQ(packet.length, first.size());
    XLinkDeallocateMoveData(packet.data, packet.length);
    int level = 0;
    ASSERT_EQ(XLinkGetFillLevel(s, 0, &level), X_LINK_SUCCESS);
    EXPECT_EQ(level, 1000) << "the emptied slot still counts on the reader's side";
    const uint8_t more[100] = {};
    EXPECT_EQ(XLinkWriteDataWithTimeout(h, more, 100, 100), X_LINK_TIMEOUT) << "the writer gets no room back before the release";
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
    EXPECT_EQ(XLinkWriteDataWithTimeout(h, more, 100, static_cast<unsigned>(zel::test::patience().count())), X_LINK_SUCCESS);

    // The second packet is held when the writer resets the link: its bytes stay the reader's.
    packet = streamPacketDesc_t{};
    packet.fd = -1;
    ASSERT_EQ(xlinkReadMoveDataHoldingSlot(s, &packet), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkResetRemote(host_), X_LINK_SUCCESS);
    ASSERT_TRUE(xlinktest::waitFor([&] { return getLinkById(server_) == nullptr; }));
    ASSERT_EQ(packet.length, 100u);
    EXPECT_EQ(std::memcmp(packet.data, more, 100), 0);
    XLinkDeallocateMoveData(packet.data, packet.length);
    EXPECT_EQ(XLinkReleaseData(s), X_LINK_ERROR) << "the held slot went with the link";
}

TEST_F(LinkPair, SpecificReleaseFreesTheNamedPacket) {
    const auto [h, s] = hostToServer("specific", 4096);
    for(uint8_t i = 1; i <= 3; ++i) {
        std::vector<uint8_t> d(i * 10, i);
        ASSERT_EQ(XLinkWriteData(h, d.data(), static_cast<int>(d.size())), X_LINK_SUCCESS);
    }
    streamPacketDesc_t* packets[3];
    streamPacketDesc_t copies[3];
    for(int i = 0; i < 3; ++i) {
        ASSERT_EQ(XLinkReadData(s, &packets[i]), X_LINK_SUCCESS);
        copies[i] = *packets[i];
    }
    ASSERT_EQ(XLinkReleaseSpecificData(s, &copies[1]), X_LINK_SUCCESS);
    int level = 0;
    ASSERT_EQ(XLinkGetFillLevel(s, 0, &level), X_LINK_SUCCESS);
    EXPECT_EQ(level, 10 + 30);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkGetFillLevel(s, 0, &level), X_LINK_SUCCESS);
    EXPECT_EQ(level, 0);
}

TEST_F(LinkPair, TwoPieceWriteArrivesAsOnePacket) {
    const auto [h, s] = hostToServer("two-piece", 4096);
    std::vector<uint8_t> a(1500, 0xA1), b(700, 0xB2);
    ASSERT_EQ(XLinkWriteData2(h, a.data(), 1500, b.data(), 700), X_LINK_SUCCESS);
    streamPacketDesc_t* p = nullptr;
    ASSERT_EQ(XLinkReadData(s, &p), X_LINK_SUCCESS);
    ASSERT_EQ(p->length, 2200u);
    EXPECT_EQ(p->data[1499], 0xA1);
    EXPECT_EQ(p->data[1500], 0xB2);
    EXPECT_EQ(p->data[2199], 0xB2);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
}

// Calls that hold their thread's semaphore and are about to wait for their answer.
std::atomic<int> callsWaiting{0};

TEST_F(LinkPair, ThirtyThirdWaitingThreadFindsNoSemaphore) {
    const auto [h, s] = hostToServer("many-readers", 1 << 16);
    xlinkSetBeforeWaitHookForTesting([] { ++callsWaiting; });
    std::vector<std::future<XLinkError_t>> readers;
    for(int i = 0; i < 32; ++i) {
        readers.push_back(std::async(std::launch::async, [s = s] {
            streamPacketDesc_t packet{};
            const XLinkError_t rc = XLinkReadMoveData(s, &packet);
            if(rc == X_LINK_SUCCESS) XLinkDeallocateMoveData(packet.data, packet.length);
            return rc;
        }));
    }
    const bool allWaiting = xlinktest::waitFor([] { return callsWaiting >= 32; });
    xlinkSetBeforeWaitHookForTesting(nullptr);
    ASSERT_TRUE(allWaiting) << callsWaiting << " of 32 reads hold a semaphore";
    auto extra = std::async(std::launch::async, [s = s] {
        streamPacketDesc_t* p = nullptr;
        return XLinkReadData(s, &p);
    });
    ASSERT_EQ(extra.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_EQ(extra.get(), X_LINK_ERROR) << "all 32 semaphores of the link are in use";
    const uint8_t byte = 1;
    for(int i = 0; i < 32; ++i) ASSERT_EQ(XLinkWriteData(h, &byte, 1), X_LINK_SUCCESS);
    for(auto& r : readers) EXPECT_EQ(r.get(), X_LINK_SUCCESS);
    // Those threads are gone and wait no more: their entries are recycled for new threads.
    auto late = std::async(std::launch::async, [&, s = s, h = h] {
        EXPECT_EQ(XLinkWriteData(h, &byte, 1), X_LINK_SUCCESS);
        streamPacketDesc_t packet{};
        const XLinkError_t rc = XLinkReadMoveData(s, &packet);
        if(rc == X_LINK_SUCCESS) XLinkDeallocateMoveData(packet.data, packet.length);
        return rc;
    });
    EXPECT_EQ(late.get(), X_LINK_SUCCESS);
}

TEST_F(LinkPair, EventIdsWrapTo10) {
    event_t ping{};
    ping.header.type = XLINK_PING_REQ;
    ping.deviceHandle = getLinkById(host_)->deviceHandle;
    dispatcherSetNextEventIdForTesting(0x7FFFFFFD);
    // A queued event belongs to the dispatcher until its wait ends; its id is read after that.
    xLinkDeviceHandle_t handle = ping.deviceHandle;
    ASSERT_NE(DispatcherAddEvent(EVENT_LOCAL, &ping), nullptr);
    ASSERT_EQ(DispatcherWaitEventComplete(&handle, XLINK_NO_RW_TIMEOUT), 0);
    EXPECT_EQ(ping.header.id, 0x7FFFFFFEu);
    event_t next{};
    next.header.type = XLINK_PING_REQ;
    next.deviceHandle = handle;
    ASSERT_NE(DispatcherAddEvent(EVENT_LOCAL, &next), nullptr);
    ASSERT_EQ(DispatcherWaitEventComplete(&handle, XLINK_NO_RW_TIMEOUT), 0);
    EXPECT_EQ(next.header.id, 10u);
    EXPECT_EQ(next.header.flags.bitField.ack, 1u);
}

TEST_F(LinkPair, ResetTearsBothSidesDownAndNotifies) {
    std::atomic<int> downs{0};
    const int cb = XLinkAddLinkDownCb([&](linkId_t id) {
        if(id == host_ || id == server_) ++downs;
    });
    const auto [h, s] = hostToServer("reset", 1024);
    ASSERT_EQ(XLinkResetRemote(host_), X_LINK_SUCCESS);
    EXPECT_EQ(getLinkById(host_), nullptr);
    xlinktest::waitFor([&] { return downs >= 2; });
    EXPECT_EQ(downs, 2);
    const uint8_t byte = 0;
    EXPECT_EQ(XLinkWriteData(h, &byte, 1), X_LINK_ERROR);
    streamPacketDesc_t* p = nullptr;
    EXPECT_EQ(XLinkReadData(s, &p), X_LINK_ERROR);
    XLinkRemoveLinkDownCb(cb);
}

TEST_F(LinkPair, ProfilingCountsTransferredBytes) {
    const auto [h, s] = hostToServer("profiled", 1 << 16);
    ASSERT_EQ(XLinkProfStart(), X_LINK_SUCCESS);
    std::vector<uint8_t> data(4096, 1);
    ASSERT_EQ(XLinkWriteData(h, data.data(), 4096), X_LINK_SUCCESS);
    streamPacketDesc_t* p = nullptr;
    ASSERT_EQ(XLinkReadData(s, &p), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReleaseData(s), X_LINK_SUCCESS);
    XLinkProfile_t global{};
    ASSERT_EQ(XLinkGetGlobalProfilingData(&global), X_LINK_SUCCESS);
    EXPECT_EQ(global.writeBytes, 4096u);
    EXPECT_EQ(global.readBytes, 4096u);
    XLinkProfile_t perLink{};
    ASSERT_EQ(XLinkGetProfilingData(host_, &perLink), X_LINK_SUCCESS);
    EXPECT_EQ(perLink.writeBytes, 4096u);
    EXPECT_EQ(XLinkGetProfilingData(250, &perLink), X_LINK_ERROR);
}

TEST(LinkArguments, RefusedBeforeAnythingIsQueued) {
    xlinktest::initialize();
    XLinkHandler_t h{};
    char one[] = "x";
    h.devicePath = one;
    h.protocol = X_LINK_TCP_IP;
    EXPECT_EQ(XLinkConnect(&h), X_LINK_ERROR) << "a one-character device path";
    EXPECT_EQ(XLinkConnect(nullptr), X_LINK_ERROR);
    EXPECT_EQ(XLinkWriteData(0x02000005, nullptr, 1), X_LINK_ERROR);
    const uint8_t b = 0;
    EXPECT_EQ(XLinkWriteData(0x05000001, &b, 1), X_LINK_ERROR) << "no such link";
    EXPECT_EQ(XLinkOpenStream(200, "s", 64), INVALID_STREAM_ID);
    EXPECT_EQ(XLinkResetRemote(200), X_LINK_ERROR);
    deviceDesc_t req{};
    req.protocol = X_LINK_TCP_IP;
    req.state = X_LINK_UNBOOTED;
    deviceDesc_t out{};
    EXPECT_EQ(XLinkFindFirstSuitableDevice(req, &out), X_LINK_DEVICE_NOT_FOUND) << "even though the platform search failed";
    EXPECT_EQ(XLinkFindAllSuitableDevices(req, &out, 0, nullptr, 10), X_LINK_ERROR);
}

TEST(LinkConnect, FirstPingWaitsNoLongerThanTheConnectTimeout) {
    xlinktest::initialize();
    // A peer that accepts the connection and never answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(xlinktest::uniquePort(1)));
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    xlinkSetConnectTimeoutForTesting(300);
    std::string address = "127.0.0.1:" + std::to_string(xlinktest::uniquePort(1));
    XLinkHandler_t h{};
    h.devicePath = address.data();
    h.protocol = X_LINK_TCP_IP;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(XLinkConnect(&h), X_LINK_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    xlinkSetConnectTimeoutForTesting(5000);
    close(listener);
}

// A server's wait ends without a link, instead of hanging, when its client leaves before the first
// ping or the process stops serving (a device program that quits): waiting for a client, or holding
// one that never pinged. Each case is a process of its own: stopping is for the rest of a process.
struct ServeEnd {
    const char* name;
    XLinkProtocol_t protocol;
    // A client connects (and stays silent) before the end.
    bool silentClient;
    // The end: the client leaves, else the process stops serving.
    bool clientLeaves;
};

void PrintTo(const ServeEnd& c, std::ostream* out) {
    *out << c.name;
}

class ServeEnds : public ::testing::TestWithParam<ServeEnd> {};

TEST_P(ServeEnds, TheServerReturnsWithoutALink) {
    const ServeEnd& c = GetParam();
    xlinktest::initialize();
    const int port = xlinktest::uniquePort(2);
    std::string path = c.protocol == X_LINK_TCP_IP ? "127.0.0.1:" + std::to_string(port) : "/tmp/zel_serve_end_" + std::to_string(getpid()) + ".sock";
    auto served = std::make_shared<std::promise<XLinkError_t>>();
    auto result = served->get_future();
    // Detached: a server that never returns must not hold up the end of the test.
    std::thread([served, path, protocol = c.protocol]() mutable {
        XLinkHandler_t h{};
        h.devicePath = path.data();
        h.protocol = protocol;
        served->set_value(XLinkServerOnly(&h));
    }).detach();
    int client = -1;
    if(c.silentClient) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_TRUE(zel::test::waitUntil([&] {
            client = socket(AF_INET, SOCK_STREAM, 0);
            if(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
            close(client);
            client = -1;
            return false;
        }));
    }
    // Whatever the server is waiting for by now, it has not come.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    if(c.clientLeaves) {
        close(client);
        client = -1;
    } else {
        xlinkStopServing();
    }
    ASSERT_EQ(result.wait_for(zel::test::patience()), std::future_status::ready) << "the server still waits";
    EXPECT_NE(result.get(), X_LINK_SUCCESS);
    if(client >= 0) close(client);
    if(c.protocol != X_LINK_TCP_IP) unlink(path.c_str());
}

const ServeEnd kServeEnds[] = {
    {"StopWhileWaitingForATcpClient", X_LINK_TCP_IP, false, false},
    {"StopWhileWaitingForASharedMemoryClient", X_LINK_LOCAL_SHDMEM, false, false},
    {"StopWhileATcpClientHasNotPinged", X_LINK_TCP_IP, true, false},
    {"TheTcpClientLeavesBeforeItsFirstPing", X_LINK_TCP_IP, true, true},
};

INSTANTIATE_TEST_SUITE_P(Link, ServeEnds, ::testing::ValuesIn(kServeEnds), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
