// A caller's event never outlives its call: once a read has returned, nothing the link layer does
// afterwards (answers, resets, the link's end) writes into the caller's stack. The oracle is the
// stack itself: the reader runs on a stack this test owns, painted (and poisoned under ASan, which
// then names the writer) once the reader has been joined.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "XLinkRawPeer.hpp"
#include "XLinkTestUtil.hpp"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace std::chrono_literals;
using xlinktest::RawPeer;

// A thread on a stack of its own, kept mapped after the thread ends so that late writes show.
class OwnStackThread {
   public:
    static constexpr size_t kStackSize = 4u << 20;
    static constexpr uint8_t kPaint = 0x5A;

    explicit OwnStackThread(std::function<void()> body) : body_(std::move(body)) {
        void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if(stack == MAP_FAILED) return;
        stack_ = static_cast<uint8_t*>(stack);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack_, kStackSize);
        started_ = pthread_create(&thread_, &attr, &OwnStackThread::run, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ~OwnStackThread() {
        join();
        if(stack_ == nullptr) return;
        ASAN_UNPOISON_MEMORY_REGION(stack_, kStackSize);
        munmap(stack_, kStackSize);
    }
    OwnStackThread(const OwnStackThread&) = delete;
    OwnStackThread& operator=(const OwnStackThread&) = delete;

    bool started() const {
        return started_;
    }
    // Joins the thread, then paints its stack and poisons it.
    void join() {
        if(!started_ || joined_) return;
        pthread_join(thread_, nullptr);
        joined_ = true;
        ASAN_UNPOISON_MEMORY_REGION(stack_, kStackSize);
        std::memset(stack_, kPaint, kStackSize);
        ASAN_POISON_MEMORY_REGION(stack_, kStackSize);
    }
    // Bytes of the stack written since join().
    size_t bytesWrittenSinceJoin() const {
        ASAN_UNPOISON_MEMORY_REGION(stack_, kStackSize);
        size_t written = 0;
        for(size_t i = 0; i < kStackSize; ++i) written += stack_[i] != kPaint ? 1 : 0;
        ASAN_POISON_MEMORY_REGION(stack_, kStackSize);
        return written;
    }

   private:
    static void* run(void* self) {
        static_cast<OwnStackThread*>(self)->body_();
        return nullptr;
    }

    std::function<void()> body_;
    uint8_t* stack_ = nullptr;
    pthread_t thread_{};
    bool started_ = false;
    bool joined_ = false;
};

// Set on the reader's thread; the wait hook reports only that thread's wait.
thread_local bool onReaderThread = false;
std::atomic<bool> readerWaiting{false};

// The bulk packet's sender holds the link while the peer leaves it unread: a read queued meanwhile
// stays unserved past its deadline (0 ms, one try) until the peer drains the bulk packet.
constexpr int kBulkSize = 32 << 20;
constexpr uint32_t kLatePacket = 8;

struct UnservedReadCase {
    const char* why;
    // The peer's packet for the read comes in while the read waits unserved.
    bool packetArrives;
    XLinkError_t readResult;
    // The link is still up when the read has returned.
    bool linkOutlivesTheRead;
};

void PrintTo(const UnservedReadCase& c, std::ostream* out) {
    *out << c.why;
}

class UnservedRead : public ::testing::TestWithParam<UnservedReadCase> {};

TEST_P(UnservedRead, NothingIsWrittenIntoTheReadersStackAfterItReturns) {
    const UnservedReadCase& c = GetParam();
    xlinktest::initialize();
    const int port = xlinktest::uniquePort(7);
    RawPeer peer(port);
    std::string address = "127.0.0.1:" + std::to_string(port);
    std::promise<void> bulkOnWire;
    std::promise<void> drain;
    auto drainFuture = drain.get_future();
    std::promise<void> mayHangUp;
    auto mayHangUpFuture = mayHangUp.get_future();
    // A read that failed returns only once the reset it sends has ended the link.
    if(!c.packetArrives) mayHangUp.set_value();
    std::thread device([&] {
        peer.accept();
        eventHeader_t h{};
        if(!peer.readHeader(&h) || h.type != XLINK_PING_REQ) return;
        peer.answer(h, XLINK_PING_RESP);
        peer.requestStream("late");
        eventHeader_t created{};
        if(!peer.readHeader(&created) || created.type != XLINK_CREATE_STREAM_RESP) return;
        eventHeader_t bulkOpen{};
        if(!peer.readHeader(&bulkOpen) || bulkOpen.type != XLINK_CREATE_STREAM_REQ) return;
        peer.answer(bulkOpen, XLINK_CREATE_STREAM_RESP);
        eventHeader_t bulk{};
        if(!peer.readHeader(&bulk) || bulk.type != XLINK_WRITE_REQ) return;
        if(c.packetArrives) {
            eventHeader_t write{};
            write.id = 2;
            write.type = XLINK_WRITE_REQ;
            write.streamId = created.streamId;
            write.size = kLatePacket;
            const std::vector<uint8_t> payload(kLatePacket, 0xC3);
            peer.send(&write, sizeof(write));
            peer.send(payload.data(), payload.size());
        }
        bulkOnWire.set_value();
        if(drainFuture.wait_for(zel::test::patience()) != std::future_status::ready || !peer.skip(bulk.size)) return;
        peer.answer(bulk, XLINK_WRITE_RESP);
        for(;;) {
            eventHeader_t next{};
            if(!peer.readHeader(&next)) return;
            if(next.type == XLINK_READ_REL_REQ) peer.answer(next, XLINK_READ_REL_RESP);
            if(next.type == XLINK_RESET_REQ) {
                mayHangUpFuture.wait_for(zel::test::patience());
                peer.hangUp();
                return;
            }
        }
    });
    xlinktest::JoinDevice joinDevice{peer, device};

    XLinkHandler_t handler{};
    handler.devicePath = address.data();
    handler.protocol = X_LINK_TCP_IP;
    ASSERT_EQ(XLinkConnect(&handler), X_LINK_SUCCESS);
    const linkId_t link = static_cast<linkId_t>(handler.linkId);
    streamId_t late = INVALID_STREAM_ID;
    ASSERT_TRUE(xlinktest::waitFor([&] { return (late = XLinkOpenStream(link, "late", 0)) != INVALID_STREAM_ID; }));
    const streamId_t bulk = XLinkOpenStream(link, "bulk", kBulkSize);
    ASSERT_NE(bulk, INVALID_STREAM_ID);
    const std::vector<uint8_t> bulkPayload(kBulkSize, 0x11);
    auto sending = std::async(std::launch::async, [&] { return XLinkWriteData(bulk, bulkPayload.data(), kBulkSize); });
    ASSERT_EQ(bulkOnWire.get_future().wait_for(zel::test::patience()), std::future_status::ready);
    if(c.packetArrives) {
        int level = 0;
        ASSERT_TRUE(xlinktest::waitFor([&] { return XLinkGetFillLevel(late, 0, &level) == X_LINK_SUCCESS && level == static_cast<int>(kLatePacket); }))
            << "the peer's packet is in before the read is queued";
    }

    readerWaiting = false;
    xlinkSetBeforeWaitHookForTesting([] {
        if(onReaderThread) readerWaiting = true;
    });
    XLinkError_t readRc = X_LINK_ERROR;
    uint32_t readLength = 0;
    std::promise<void> returned;
    auto returnedFuture = returned.get_future();
    OwnStackThread reader([&] {
        onReaderThread = true;
        streamPacketDesc_t* packet = nullptr;
        readRc = XLinkReadDataWithTimeout(late, &packet, 0);
        if(readRc == X_LINK_SUCCESS) {
            readLength = packet->length;
            XLinkReleaseData(late);
        }
        returned.set_value();
    });
    ASSERT_TRUE(reader.started());
    EXPECT_TRUE(xlinktest::waitFor([] { return readerWaiting.load(); }));
    xlinkSetBeforeWaitHookForTesting(nullptr);
    // The link is busy with the bulk packet: the read is not served, whatever its deadline.
    EXPECT_EQ(returnedFuture.wait_for(100ms), std::future_status::timeout);
    drain.set_value();
    ASSERT_EQ(returnedFuture.wait_for(zel::test::patience()), std::future_status::ready);
    reader.join();
    // The bulk write is answered as the peer drains it; where the failed read resets the link, the
    // reset may end the link before that answer is read, and the write then fails with it.
    const XLinkError_t sent = sending.get();
    if(c.linkOutlivesTheRead) {
        EXPECT_EQ(sent, X_LINK_SUCCESS);
    }
    EXPECT_EQ(readRc, c.readResult);
    if(c.readResult == X_LINK_SUCCESS) {
        EXPECT_EQ(readLength, kLatePacket);
    }
    if(c.linkOutlivesTheRead) {
        EXPECT_NE(getLinkById(link), nullptr);
    } else {
        EXPECT_TRUE(xlinktest::waitFor([&] { return getLinkById(link) == nullptr; })) << "a failed read on the host resets the link";
    }

    // Whatever the link still has queued is answered as it ends.
    if(c.packetArrives) mayHangUp.set_value();
    if(getLinkById(link) != nullptr) XLinkResetRemoteTimeout(link, static_cast<int>(zel::test::patience().count()));
    ASSERT_TRUE(xlinktest::waitFor([&] { return getLinkById(link) == nullptr; }));
    EXPECT_EQ(reader.bytesWrittenSinceJoin(), 0u) << "the link wrote into the stack of a read that had returned";
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, UnservedRead,
    ::testing::Values(UnservedReadCase{"the packet comes while the read waits unserved: the read takes it", true, X_LINK_SUCCESS, true},
                      UnservedReadCase{"nothing comes: the failed read resets the link", false, X_LINK_TIMEOUT, false}));

}  // namespace
