// A send on a link's socket with a rest keeper never waits: what finds no room goes to the keeper,
// and the bytes the socket took followed by the bytes kept are the message, in order. The oracle is
// the byte stream the far end of a local socket pair reads. On a link, the answer its reader could
// not send for want of room reaches a hand-made device later, whole and before anything after it.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "XLinkRawPeer.hpp"
#include "XLinkTestUtil.hpp"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace {

struct Keeper {
    static inline std::vector<uint8_t> kept;
    static inline int calls = 0;
    static inline bool accepts = true;
    static inline std::atomic<bool> refused{false};

    static bool keep(const iovec* rest, int count) {
        ++calls;
        if(!accepts) {
            refused = true;
            return false;
        }
        for(int i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(rest[i].iov_base);
            kept.insert(kept.end(), p, p + rest[i].iov_len);
        }
        return true;
    }
};

// A local socket pair whose sending end has a small buffer, so that a test can fill it.
class SocketPair {
   public:
    SocketPair() {
        if(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
        const int bytes = 16 * 1024;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
    ~SocketPair() {
        for(const int fd : fds_)
            if(fd >= 0) close(fd);
    }
    int sender() const {
        return fds_[0];
    }
    int receiver() const {
        return fds_[1];
    }
    // Sends without waiting until the socket has no room left; returns what it sent.
    std::vector<uint8_t> fill() const {
        std::vector<uint8_t> sent;
        std::vector<uint8_t> chunk(512);
        for(uint8_t mark = 1;; ++mark) {
            std::fill(chunk.begin(), chunk.end(), mark);
            const ssize_t n = send(fds_[0], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if(n <= 0) break;
            sent.insert(sent.end(), chunk.begin(), chunk.begin() + n);
        }
        return sent;
    }
    // Everything the receiving end has now, without waiting for more.
    std::vector<uint8_t> drain() const {
        std::vector<uint8_t> got;
        std::vector<uint8_t> chunk(64 * 1024);
        for(;;) {
            const ssize_t n = recv(fds_[1], chunk.data(), chunk.size(), MSG_DONTWAIT);
            if(n <= 0) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        }
        return got;
    }

   private:
    int fds_[2];
};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The message as parts of the given sizes (the last takes the rest), as a header and its payload go.
std::vector<iovec> partsOf(std::vector<uint8_t>& message, const std::vector<size_t>& sizes) {
    std::vector<iovec> parts;
    size_t at = 0;
    for(size_t i = 0; i < sizes.size(); ++i) {
        const size_t n = i + 1 == sizes.size() ? message.size() - at : sizes[i];
        parts.push_back({message.data() + at, n});
        at += n;
    }
    return parts;
}

enum class Kept { Nothing, All, Tail };

struct Case {
    const char* name;
    bool fullFirst;             // the socket has no room when the send starts
    size_t size;                // bytes of the message
    std::vector<size_t> parts;  // its parts (an empty one included, as the link sends them)
    Kept expected;
};

const Case kCases[] = {
    // An answer's header on a socket with room leaves whole; the keeper is never asked.
    {"RoomForAll", false, 84, {84}, Kept::Nothing},
    // The reader's answer meets a full socket: nothing goes, the keeper takes all of it.
    {"FullSocketKeepsTheWholeHeader", true, 84, {84}, Kept::All},
    // Larger than the room: the socket takes a part, the keeper the rest from where it stopped,
    // the cut falling inside a later part of a header, payload and empty tail.
    {"CutInsideALaterPart", false, 256 * 1024, {84, 256 * 1024 - 84, 0}, Kept::Tail},
};

class SendRest : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override {
        Keeper::kept.clear();
        Keeper::calls = 0;
        Keeper::accepts = true;
        Keeper::refused = false;
        XLinkSetSendRestKeeper(Keeper::keep);
    }
    void TearDown() override {
        XLinkSetSendRestKeeper(nullptr);
    }
};

TEST_P(SendRest, SentAndKeptBytesAreTheMessageInOrder) {
    const Case& c = GetParam();
    SocketPair pair;
    ASSERT_GE(pair.sender(), 0);
    const std::vector<uint8_t> before = c.fullFirst ? pair.fill() : std::vector<uint8_t>{};
    auto message = pattern(c.size);
    auto parts = partsOf(message, c.parts);

    ASSERT_EQ(XLinkSocketSendAll(pair.sender(), parts.data(), static_cast<int>(parts.size())), 0);

    std::vector<uint8_t> stream = pair.drain();
    stream.insert(stream.end(), Keeper::kept.begin(), Keeper::kept.end());
    std::vector<uint8_t> expected = before;
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(stream, expected);
    switch(c.expected) {
        case Kept::Nothing:
            EXPECT_EQ(Keeper::calls, 0);
            break;
        case Kept::All:
            EXPECT_EQ(Keeper::calls, 1);
            EXPECT_EQ(Keeper::kept.size(), message.size());
            break;
        case Kept::Tail:
            EXPECT_EQ(Keeper::calls, 1);
            EXPECT_GT(Keeper::kept.size(), 0u);
            EXPECT_LT(Keeper::kept.size(), message.size());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SendRest, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

// A keeper that refuses leaves the send to wait for room as any other: it ends once the far end
// reads, with every byte delivered and none kept.
TEST_F(SendRest, RefusedRestWaitsForRoomAndArrivesWhole) {
    Keeper::accepts = false;
    SocketPair pair;
    ASSERT_GE(pair.sender(), 0);
    const std::vector<uint8_t> before = pair.fill();
    auto message = pattern(84);
    auto parts = partsOf(message, {84});
    std::vector<uint8_t> got;
    std::atomic<bool> sendReturned{false};
    // The far end reads only once the send has been refused (or, wrongly, has returned), so that
    // the send meets the full socket.
    std::thread reader([&] {
        while(!Keeper::refused && !sendReturned) std::this_thread::yield();
        std::vector<uint8_t> chunk(4096);
        while(got.size() < before.size() + message.size()) {
            const ssize_t n = recv(pair.receiver(), chunk.data(), chunk.size(), 0);
            if(n <= 0) return;
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    EXPECT_EQ(XLinkSocketSendAll(pair.sender(), parts.data(), static_cast<int>(parts.size())), 0);
    sendReturned = true;
    reader.join();
    std::vector<uint8_t> expected = before;
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Keeper::calls, 1);
    EXPECT_TRUE(Keeper::kept.empty());
}

// The host's socket is filled to the brim behind the link's back (bytes the device knows to skip),
// then the device pings: the host's reader answers without waiting, so the answer finds no room and
// is kept. A write the application makes meanwhile must follow it, not pass it, and both reach the
// device once it reads again; the link stays up. On the shared-memory socket, whose room comes back
// only as the far end reads (TCP frees room as the peer acknowledges, and the ping carries one).
TEST(FullSocket, AnAnswerThatFindsNoRoomLeavesLaterInOrder) {
    xlinktest::initialize();
    std::string address = xlinktest::uniqueSocketPath("full");
    xlinktest::RawPeer peer(address);
    std::promise<size_t> filled;
    auto filledFuture = filled.get_future();
    std::promise<void> pinged;
    auto pingedFuture = pinged.get_future();
    std::promise<void> drain;
    auto drainFuture = drain.get_future();
    std::promise<std::vector<eventHeader_t>> seen;
    auto seenFuture = seen.get_future();
    constexpr uint32_t kPingId = 77;
    std::thread device([&] {
        peer.accept();
        eventHeader_t h{};
        if(!peer.readHeader(&h) || h.type != XLINK_PING_REQ) return;
        peer.answer(h, XLINK_PING_RESP);
        if(!peer.readHeader(&h) || h.type != XLINK_CREATE_STREAM_REQ) return;
        peer.answer(h, XLINK_CREATE_STREAM_RESP);
        if(filledFuture.wait_for(zel::test::patience()) != std::future_status::ready) return;
        const size_t filler = filledFuture.get();
        eventHeader_t ping{};
        ping.id = kPingId;
        ping.type = XLINK_PING_REQ;
        peer.send(&ping, sizeof(ping));
        pinged.set_value();
        if(drainFuture.wait_for(zel::test::patience()) != std::future_status::ready || !peer.skip(filler)) return;
        std::vector<eventHeader_t> headers(2);
        if(!peer.readHeader(&headers[0]) || !peer.readHeader(&headers[1])) return;
        if(headers[1].type == XLINK_WRITE_REQ && peer.skip(headers[1].size)) peer.answer(headers[1], XLINK_WRITE_RESP);
        seen.set_value(headers);
        eventHeader_t rest{};
        peer.readHeader(&rest);  // stays connected until the host is done
    });
    xlinktest::JoinDevice joinDevice{peer, device};
    XLinkHandler_t handler{};
    handler.devicePath = address.data();
    handler.protocol = X_LINK_LOCAL_SHDMEM;
    ASSERT_EQ(XLinkConnect(&handler), X_LINK_SUCCESS);
    const auto link = static_cast<linkId_t>(handler.linkId);
    const streamId_t stream = XLinkOpenStream(link, "full", 1024);
    ASSERT_NE(stream, INVALID_STREAM_ID);

    linkDesc_t* desc = getLinkById(link);
    ASSERT_NE(desc, nullptr);
    const int sock = XLinkPlatformSocket(&desc->deviceHandle);
    ASSERT_GE(sock, 0);
    // In ever smaller pieces: a socket that refuses a large piece may still take a small one into
    // the room left in its last buffer.
    size_t filler = 0;
    const std::vector<uint8_t> chunk(64 * 1024, 0xEE);
    for(const size_t piece : {chunk.size(), size_t{4096}, size_t{64}, size_t{1}}) {
        for(;;) {
            const ssize_t n = send(sock, chunk.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
            if(n <= 0) break;
            filler += static_cast<size_t>(n);
        }
    }
    ASSERT_GT(filler, 0u);
    filled.set_value(filler);
    ASSERT_EQ(pingedFuture.wait_for(zel::test::patience()), std::future_status::ready);
    // The reader has taken the ping off the socket once nothing is left to read on it.
    ASSERT_TRUE(xlinktest::waitFor([&] {
        int queued = -1;
        return ioctl(sock, FIONREAD, &queued) == 0 && queued == 0;
    }));
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto writing = std::async(std::launch::async, [stream, &payload] { return XLinkWriteData(stream, payload, sizeof(payload)); });
    drain.set_value();

    ASSERT_EQ(seenFuture.wait_for(zel::test::patience()), std::future_status::ready);
    const auto headers = seenFuture.get();
    EXPECT_EQ(headers[0].type, static_cast<uint32_t>(XLINK_PING_RESP)) << "the kept answer comes first";
    EXPECT_EQ(headers[0].id, kPingId);
    EXPECT_EQ(headers[1].type, static_cast<uint32_t>(XLINK_WRITE_REQ));
    EXPECT_EQ(headers[1].size, sizeof(payload));
    ASSERT_EQ(writing.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_EQ(writing.get(), X_LINK_SUCCESS);
    EXPECT_NE(getLinkById(link), nullptr);
}

}  // namespace
