// The host stream reader's unit forms: plain messages, groups in name order, nested groups with their
// depth bound, and split payloads whose announced sizes come from the device and are not trusted.
#include <cstring>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "xlink/XLinkPlatform.h"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/node/internal/XLinkInHost.hpp"

using Bytes = std::vector<std::uint8_t>;
using zel::node::internal::XLinkInHost;

namespace {

// Feeds prepared packets instead of a stream; counts the reads so a test sees where reading stopped.
class FedReader : public XLinkInHost {
   public:
    // Replaces the one place where packets come in, so readData runs its real logic on prepared
    // bytes. Running out throws a runtime_error, the same type as the reader's own errors, so
    // tests also look at the message text or the number of reads.
    zel::StreamPacketDesc readStreamMessage() const override {
        if(packets.empty()) throw std::runtime_error("no more packets");
        Bytes bytes = std::move(packets.front());
        packets.pop_front();
        // Counted after the check for an empty queue, so a failed attempt to read does not count.
        ++reads;
        zel::StreamPacketDesc packet;
        // Packet memory is the link layer's own allocation, as a real read hands over.
        packet.data = static_cast<std::uint8_t*>(XLinkPlatformAllocateData(static_cast<std::uint32_t>(bytes.size() + 64), 64));
        // The allocation is 64 bytes larger than the packet, so an empty packet has memory too.
        // The copy is skipped for it because data() of an empty vector may be null.
        if(!bytes.empty()) std::memcpy(packet.data, bytes.data(), bytes.size());
        packet.length = static_cast<std::uint32_t>(bytes.size());
        // Keeps the bare address for comparison only; ownership goes to the caller with the
        // packet.
        handedOut.push_back(packet.data);
        return packet;
    }
    mutable std::deque<Bytes> packets;
    /// The packet memory of every read, in order.
    mutable std::vector<const std::uint8_t*> handedOut;
    mutable int reads = 0;
};

// Lays a packet out as it travels: payload first, then the serialized metadata as a trailer.
// Without a payload the packet is the trailer alone.
Bytes packetOf(const zel::ADatatype& message, const Bytes& payload = {}) {
    Bytes packet = payload;
    const auto trailer = zel::StreamMessageParser::serializeMetadata(message);
    packet.insert(packet.end(), trailer.begin(), trailer.end());
    return packet;
}

Bytes bufferPacket(std::int64_t seq, const Bytes& payload = {}) {
    zel::Buffer b;
    b.setSequenceNum(seq);
    return packetOf(b, payload);
}

// The members added here are placeholders that supply the names. Their content has to follow in
// packets of their own.
Bytes groupPacket(const std::vector<std::string>& names) {
    zel::MessageGroup g;
    for(const auto& n : names) g.add(n, std::make_shared<zel::Buffer>());
    return packetOf(g);
}

// Makes the announcement that comes ahead of a split message. Both numbers are free to disagree
// with the pieces that follow, which the error cases use.
Bytes packetizedHeader(std::uint32_t numPackets, std::uint32_t totalSize) {
    zel::PacketizedData p;
    p.numPackets = numPackets;
    p.totalSize = totalSize;
    return packetOf(p);
}

// The value -1 stands for a null message or one that is not a Buffer.
std::int64_t seqOf(const std::shared_ptr<zel::ADatatype>& m) {
    auto b = std::dynamic_pointer_cast<zel::Buffer>(m);
    return b ? b->getSequenceNum() : -1;
}

}  // namespace

TEST(StreamReader, GroupMembersArriveInAscendingNameOrder) {
    FedReader reader;
    // Added as b then a: the map orders them, so the packet of a comes first.
    zel::MessageGroup g;
    g.add("b", std::make_shared<zel::Buffer>());
    g.add("a", std::make_shared<zel::Buffer>());
    // The first member packet has number 1 and three bytes, the second has number 2 and none, so a
    // swap of the two would be visible in both number and size.
    reader.packets = {packetOf(g), bufferPacket(1, {1, 2, 3}), bufferPacket(2)};
    auto group = std::dynamic_pointer_cast<zel::MessageGroup>(reader.readData());
    ASSERT_TRUE(group);
    EXPECT_EQ(seqOf(group->group.at("a")), 1);
    EXPECT_EQ(seqOf(group->group.at("b")), 2);
    EXPECT_EQ(group->group.at("a")->data->getData().size(), 3U);
    // The reader took exactly the group and its two members.
    EXPECT_TRUE(reader.packets.empty());
}

TEST(StreamReader, PacketMemoryBecomesThePayloadWithoutACopy) {
    FedReader reader;
    const Bytes payload{9, 8, 7, 6, 5};
    reader.packets = {bufferPacket(3, payload), bufferPacket(4)};
    auto first = std::dynamic_pointer_cast<zel::Buffer>(reader.readData());
    // The second message is read before the first is examined, so the first must not depend on
    // memory that a later read reuses.
    auto second = std::dynamic_pointer_cast<zel::Buffer>(reader.readData());
    ASSERT_TRUE(first && second);
    // The payload is the packet's own bytes before the trailer, and stays valid while the message
    // lives (a sanitizer build catches memory given back too early).
    const auto data = first->getData();
    // Equal addresses prove that the payload was not copied; equal bytes alone would not.
    EXPECT_EQ(data.data(), reader.handedOut[0]);
    EXPECT_EQ(Bytes(data.begin(), data.end()), payload);
    EXPECT_EQ(second->getData().size(), 0U) << "a packet without payload gives an empty one, not its trailer";
    EXPECT_EQ(first->getSequenceNum(), 3);
}

TEST(StreamReader, NestedGroupIsFollowedByItsOwnMembersFirst) {
    FedReader reader;
    // Reading goes depth first. The outer group names inner and z, so the next packet is the inner
    // group, then come its members x (10) and y (11), and only then z (12).
    reader.packets = {groupPacket({"inner", "z"}), groupPacket({"x", "y"}), bufferPacket(10), bufferPacket(11), bufferPacket(12)};
    auto outer = std::dynamic_pointer_cast<zel::MessageGroup>(reader.readData());
    ASSERT_TRUE(outer);
    auto inner = std::dynamic_pointer_cast<zel::MessageGroup>(outer->group.at("inner"));
    ASSERT_TRUE(inner);
    EXPECT_EQ(seqOf(inner->group.at("x")), 10);
    EXPECT_EQ(seqOf(inner->group.at("y")), 11);
    EXPECT_EQ(seqOf(outer->group.at("z")), 12);
}

TEST(StreamReader, GroupNestingIsBounded) {
    // A device that nests without end must cause an error, not a stack overflow.
    const auto nested = [](int levels) {
        std::deque<Bytes> packets;
        for(int i = 0; i < levels; ++i) packets.push_back(groupPacket({"m"}));
        packets.push_back(bufferPacket(7));
        return packets;
    };
    FedReader deepest;
    // A chain of exactly the allowed depth must still be read.
    deepest.packets = nested(XLinkInHost::MaxGroupDepth);
    auto m = deepest.readData();
    // Each step unwraps one group, so after MaxGroupDepth steps the buffer itself is left.
    for(int i = 0; i < XLinkInHost::MaxGroupDepth; ++i) m = std::dynamic_pointer_cast<zel::MessageGroup>(m)->group.at("m");
    EXPECT_EQ(seqOf(m), 7);

    FedReader tooDeep;
    tooDeep.packets = nested(XLinkInHost::MaxGroupDepth + 1);
    EXPECT_THROW(tooDeep.readData(), std::runtime_error);
    // The queue holds one packet more than this, the final buffer. The count shows that it was
    // left unread and that the error did not come from running out of packets.
    EXPECT_EQ(tooDeep.reads, XLinkInHost::MaxGroupDepth + 1) << "the reader stops at the group past the bound";
}

TEST(StreamReader, SplitPayloads) {
    // The complete packet, trailer included, is what gets split. The announced total must
    // therefore be whole.size() and not the 1000 payload bytes.
    const Bytes whole = bufferPacket(42, Bytes(1000, 0x5A));
    // Copies the half-open range from `from` up to but not including `to`, so slice(0, 300) and
    // slice(300, 600) join without a gap or an overlap.
    const auto slice = [&](std::size_t from, std::size_t to) { return Bytes(whole.begin() + from, whole.begin() + to); };
    const auto n = static_cast<std::uint32_t>(whole.size());
    struct Case {
        const char* why;
        std::uint32_t numPackets;
        std::uint32_t totalSize;
        std::deque<Bytes> pieces;
        const char* error;  // null: the message arrives
        // Counts the header as well as the pieces, and is ignored for the case that succeeds.
        int readsBeforeError;
    };
    // Too few bytes can be noticed only after the last piece, so that case reads the header and
    // three pieces, 4 in all. Too many are noticed on the piece that passes the total: with a
    // total of 10 the first piece of 300 already does, after 2 reads. The last two cases fail with
    // just the header read.
    const std::vector<Case> cases = {
        {"three pieces, one empty, sizes add up", 3, n, {slice(0, 300), {}, slice(300, whole.size())}, nullptr, 0},
        {"announced one byte more than arrives", 3, n + 1, {slice(0, 300), {}, slice(300, whole.size())},
         "Expected size: ", 4},
        {"announced one byte less: fails on the piece that passes the total", 2, n - 1, {slice(0, 300), slice(300, whole.size())},
         "but received size: ", 3},
        {"a first piece already larger than the total stops reading at once", 3, 10, {slice(0, 300), slice(300, 600), slice(600, whole.size())},
         "Expected size: 10, but received size: 300.", 2},
        {"zero pieces and zero bytes make an empty packet the parser refuses", 0, 0, {}, "Bad packet", 1},
        {"a total past the cap is refused before any piece is read", 1, 0xFFFFFFFFU, {whole}, "exceeds the limit", 1},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FedReader reader;
        reader.packets = c.pieces;
        // The header must come ahead of the pieces, since it tells the reader how many packets
        // belong to the message.
        reader.packets.push_front(packetizedHeader(c.numPackets, c.totalSize));
        if(c.error == nullptr) {
            auto m = reader.readData();
            EXPECT_EQ(seqOf(m), 42);
            EXPECT_EQ(m->data->getData().size(), 1000U);
            // Byte 999 is the last of the payload and lies in the final piece, so this also checks
            // that the pieces were joined in order.
            EXPECT_EQ(m->data->getData()[999], 0x5A);
            continue;
        }
        try {
            reader.readData();
            ADD_FAILURE() << "no error";
        } catch(const std::runtime_error& e) {
            // The exact sizes in the text depend on the trailer, so just a fixed part is searched
            // for. This also tells the reader's own errors from the "no more packets" of
            // FedReader.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // Checks that the reader stopped as soon as the error could be known and took no further
        // packet.
        EXPECT_EQ(reader.reads, c.readsBeforeError);
    }
}

// Inside a group, a split message takes the place of one member packet. The header and its two
// pieces together make up member a, and the packet after them must still be matched to b.
TEST(StreamReader, SplitPayloadInsideAGroupMember) {
    const Bytes whole = bufferPacket(5, Bytes(64, 1));
    FedReader reader;
    // The cut at 10 falls inside the 64 payload bytes, so the trailer arrives whole in the second
    // piece and the first cannot be parsed on its own.
    reader.packets = {groupPacket({"a", "b"}),
                      packetizedHeader(2, static_cast<std::uint32_t>(whole.size())),
                      Bytes(whole.begin(), whole.begin() + 10),
                      Bytes(whole.begin() + 10, whole.end()),
                      bufferPacket(6)};
    auto group = std::dynamic_pointer_cast<zel::MessageGroup>(reader.readData());
    ASSERT_TRUE(group);
    EXPECT_EQ(seqOf(group->group.at("a")), 5);
    EXPECT_EQ(seqOf(group->group.at("b")), 6);
}
