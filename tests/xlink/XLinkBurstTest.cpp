// Events that reach the host together: many in one segment, split anywhere, larger than what the
// link reads ahead, and more of them behind an answer than its caller reads before it returns. The
// hand-made device writes the wire bytes itself; every packet's bytes are checked against the
// pattern it was filled with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "XLinkRawPeer.hpp"
#include "XLinkTestUtil.hpp"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace {

using xlinktest::RawPeer;

constexpr uint32_t kStreamSize = 16 * 1024;

uint8_t patternByte(size_t packet, size_t offset) {
    return static_cast<uint8_t>(packet * 7 + offset * 13 + 1);
}

eventHeader_t writeRequest(uint32_t id, streamId_t stream, uint32_t size) {
    eventHeader_t h{};
    h.id = id;
    h.type = XLINK_WRITE_REQ;
    h.streamId = stream;
    h.size = size;
    return h;
}

void append(std::vector<uint8_t>& bytes, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
}

// Headers and payloads of one write request per size, back to back, as the wire carries them.
std::vector<uint8_t> writeRequests(streamId_t stream, const std::vector<uint32_t>& sizes, uint32_t firstId) {
    std::vector<uint8_t> bytes;
    for(size_t i = 0; i < sizes.size(); ++i) {
        const eventHeader_t h = writeRequest(firstId + static_cast<uint32_t>(i), stream, sizes[i]);
        append(bytes, &h, sizeof(h));
        for(size_t j = 0; j < sizes[i]; ++j) bytes.push_back(patternByte(i, j));
    }
    return bytes;
}

// Opens the link's first exchange (ping) and a stream of `kStreamSize` bytes towards the host;
// the stream's id, or INVALID_STREAM_ID.
streamId_t greetAndOpen(RawPeer& peer, const char* name) {
    peer.accept();
    eventHeader_t h{};
    if(!peer.readHeader(&h) || h.type != XLINK_PING_REQ) return INVALID_STREAM_ID;
    peer.answer(h, XLINK_PING_RESP);
    eventHeader_t create{};
    create.id = 1;
    create.type = XLINK_CREATE_STREAM_REQ;
    std::strcpy(create.streamName, name);
    create.size = kStreamSize;
    create.streamId = INVALID_STREAM_ID;
    peer.send(&create, sizeof(create));
    eventHeader_t created{};
    if(!peer.readHeader(&created) || created.type != XLINK_CREATE_STREAM_RESP) return INVALID_STREAM_ID;
    return created.streamId;
}

// Answers releases and counts the host's write answers until the host resets the link.
void serveUntilReset(RawPeer& peer, std::promise<int>* writeAnswers = nullptr, int expectedAnswers = 0) {
    int answers = 0;
    for(;;) {
        eventHeader_t next{};
        if(!peer.readHeader(&next)) return;
        if(next.type == XLINK_WRITE_RESP && ++answers == expectedAnswers && writeAnswers != nullptr) writeAnswers->set_value(answers);
        if(next.type == XLINK_READ_REL_REQ) peer.answer(next, XLINK_READ_REL_RESP);
        if(next.type == XLINK_RESET_REQ) {
            peer.hangUp();
            return;
        }
    }
}

linkId_t connectTo(int port) {
    std::string address = "127.0.0.1:" + std::to_string(port);
    XLinkHandler_t handler{};
    handler.devicePath = address.data();
    handler.protocol = X_LINK_TCP_IP;
    if(XLinkConnect(&handler) != X_LINK_SUCCESS) return static_cast<linkId_t>(-1);
    return static_cast<linkId_t>(handler.linkId);
}

streamId_t openByName(linkId_t link, const char* name) {
    streamId_t id = INVALID_STREAM_ID;
    xlinktest::waitFor([&] { return (id = XLinkOpenStream(link, name, 0)) != INVALID_STREAM_ID; });
    return id;
}

// Reads `count` packets and checks each one's size and bytes.
void expectPackets(streamId_t stream, const std::vector<uint32_t>& sizes) {
    for(size_t i = 0; i < sizes.size(); ++i) {
        streamPacketDesc_t* packet = nullptr;
        ASSERT_EQ(XLinkReadData(stream, &packet), X_LINK_SUCCESS) << "packet " << i;
        ASSERT_EQ(packet->length, sizes[i]) << "packet " << i;
        size_t wrong = 0;
        for(size_t j = 0; j < sizes[i]; ++j) wrong += packet->data[j] != patternByte(i, j) ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << "bytes of packet " << i << " differ from what was sent";
        ASSERT_EQ(XLinkReleaseData(stream), X_LINK_SUCCESS);
    }
}

void resetAndWait(linkId_t link) {
    if(getLinkById(link) != nullptr) XLinkResetRemoteTimeout(link, static_cast<int>(zel::test::patience().count()));
    EXPECT_TRUE(xlinktest::waitFor([&] { return getLinkById(link) == nullptr; }));
}

struct BurstCase {
    const char* why;
    std::vector<uint32_t> sizes;
    // The burst leaves in pieces of this many bytes (0: all at once).
    size_t piece;
};

void PrintTo(const BurstCase& c, std::ostream* out) {
    *out << c.why;
}

class Burst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Burst, EveryPacketArrivesWholeAndInOrder) {
    const BurstCase& c = GetParam();
    xlinktest::initialize();
    const int port = xlinktest::uniquePort(3);
    RawPeer peer(port);
    std::thread device([&] {
        const streamId_t stream = greetAndOpen(peer, "burst");
        if(stream == INVALID_STREAM_ID) return;
        const std::vector<uint8_t> bytes = writeRequests(stream, c.sizes, 100);
        const size_t piece = c.piece == 0 ? bytes.size() : c.piece;
        for(size_t at = 0; at < bytes.size(); at += piece) peer.send(bytes.data() + at, std::min(piece, bytes.size() - at));
        serveUntilReset(peer);
    });
    xlinktest::JoinDevice joinDevice{peer, device};
    const linkId_t link = connectTo(port);
    ASSERT_NE(link, static_cast<linkId_t>(-1));
    const streamId_t stream = openByName(link, "burst");
    ASSERT_NE(stream, INVALID_STREAM_ID);
    expectPackets(stream, c.sizes);
    resetAndWait(link);
}

INSTANTIATE_TEST_SUITE_P(
    Link, Burst,
    ::testing::Values(BurstCase{"forty small packets in one segment: more than one receive holds, events cut at its end", std::vector<uint32_t>(40, 64), 0},
                      BurstCase{"payloads smaller and larger than one receive holds, side by side", {1, 5000, 3, 12000, 84, 4096, 2}, 0},
                      BurstCase{"the burst a byte at a time: headers and payloads come in pieces", {7, 300, 64}, 1},
                      BurstCase{"pieces that cut headers and payloads at odd places", std::vector<uint32_t>{90, 1, 4100, 33, 700, 5}, 97}));

// The device answers the host's write and sends more write requests with that answer, in one
// segment; nobody on the host reads their stream. Each must still be answered: the writer that
// took them off the socket serves all it took before it returns, since the link's watch of the
// socket cannot see them any more.
TEST(Burst, RequestsThatCameWithAnAnswerAreServedWithNobodyReadingTheirStream) {
    xlinktest::initialize();
    const int port = xlinktest::uniquePort(4);
    RawPeer peer(port);
    // More than the few events a caller reads right after its answer.
    const std::vector<uint32_t> sizes(12, 8);
    std::promise<int> answered;
    auto answeredFuture = answered.get_future();
    std::thread device([&] {
        const streamId_t in = greetAndOpen(peer, "in");
        if(in == INVALID_STREAM_ID) return;
        eventHeader_t open{};
        if(!peer.readHeader(&open) || open.type != XLINK_CREATE_STREAM_REQ) return;
        peer.answer(open, XLINK_CREATE_STREAM_RESP);
        eventHeader_t write{};
        if(!peer.readHeader(&write) || write.type != XLINK_WRITE_REQ || !peer.skip(write.size)) return;
        eventHeader_t answer{};
        answer.id = write.id;
        answer.type = XLINK_WRITE_RESP;
        answer.streamId = write.streamId;
        answer.size = write.size;
        answer.flags.bitField.ack = 1;
        std::vector<uint8_t> bytes;
        append(bytes, &answer, sizeof(answer));
        const std::vector<uint8_t> requests = writeRequests(in, sizes, 200);
        bytes.insert(bytes.end(), requests.begin(), requests.end());
        peer.send(bytes.data(), bytes.size());
        serveUntilReset(peer, &answered, static_cast<int>(sizes.size()));
    });
    xlinktest::JoinDevice joinDevice{peer, device};
    const linkId_t link = connectTo(port);
    ASSERT_NE(link, static_cast<linkId_t>(-1));
    const streamId_t in = openByName(link, "in");
    ASSERT_NE(in, INVALID_STREAM_ID);
    const streamId_t out = XLinkOpenStream(link, "out", 1024);
    ASSERT_NE(out, INVALID_STREAM_ID);
    const uint8_t data[16] = {};
    ASSERT_EQ(XLinkWriteData(out, data, sizeof(data)), X_LINK_SUCCESS);
    ASSERT_EQ(answeredFuture.wait_for(zel::test::patience()), std::future_status::ready)
        << "write requests that came behind an answer were left unanswered";
    expectPackets(in, sizes);
    resetAndWait(link);
}

}  // namespace
