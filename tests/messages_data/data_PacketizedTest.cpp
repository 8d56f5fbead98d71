// Joining split transfers: device-sent sizes are checked in 64 bits against the total and a cap.
#include <gtest/gtest.h>

#include <numeric>

#include "zelvio/pipeline/datatype/PacketizedData.hpp"

namespace zel {
namespace {

// Sets just the two announced numbers the assembler checks against: how many pieces will come and
// how many bytes they add up to.
PacketizedData header(std::uint32_t numPackets, std::uint32_t totalSize) {
    PacketizedData h;
    h.numPackets = numPackets;
    h.totalSize = totalSize;
    return h;
}

std::vector<std::uint8_t> piece(std::size_t size, std::uint8_t fill) {
    return std::vector<std::uint8_t>(size, fill);
}

TEST(PacketizedAssembler, JoinsAnnouncedPiecesInOrder) {
    // Each piece has its own fill value, so the joined bytes show which piece they came from.
    PacketizedAssembler assembler(header(3, 1000));
    EXPECT_TRUE(assembler.expectsMore());
    assembler.append(piece(400, 1));
    assembler.append(piece(400, 2));
    assembler.append(piece(200, 3));
    EXPECT_FALSE(assembler.expectsMore());
    const auto joined = assembler.finish();
    ASSERT_EQ(joined.size(), 1000U);
    EXPECT_EQ(joined[0], 1);
    // Index 400 is the first byte of the second piece and 999 the last byte of the third. An
    // overlap, gap or swap of pieces would change one of them.
    EXPECT_EQ(joined[400], 2);
    EXPECT_EQ(joined[999], 3);
}

TEST(PacketizedAssembler, RefusesTransfersThatDoNotAddUp) {
    struct Case {
        const char* why;
        std::uint32_t numPackets;
        std::uint32_t totalSize;
        std::vector<std::size_t> pieces;
        const char* message;  // expected start of the error text
    };
    // Both the byte count and the piece count must match. In the last two rows the bytes add up to
    // exactly 1000, so only the number of pieces can give them away. In the third row the second
    // piece brings the sum to 1200, hence "at least": the transfer is refused before it is known
    // to be over.
    const Case cases[] = {
        {"no pieces for a non-empty total", 0, 1000, {}, "Packetized transfer size mismatch: announced 1000 bytes, received 0"},
        {"pieces short of the total", 2, 1000, {400, 400}, "Packetized transfer size mismatch: announced 1000 bytes, received 800"},
        {"a piece passes the total", 2, 1000, {600, 600}, "Packetized transfer size mismatch: announced 1000 bytes, received at least 1200"},
        {"one piece too many", 1, 1000, {500, 500}, "Packetized transfer received more than the 1 announced pieces"},
        {"fewer pieces than announced", 3, 1000, {500, 500}, "Packetized transfer incomplete: 2 of 3 pieces received"},
    };
    for(const auto& c : cases) {
        try {
            // The constructor, append and finish share one try block, as the rows are refused at
            // different steps: too much data while appending, too little only in finish.
            PacketizedAssembler assembler(header(c.numPackets, c.totalSize));
            for(const auto size : c.pieces) assembler.append(piece(size, 0));
            assembler.finish();
            ADD_FAILURE() << c.why << ": accepted";
        } catch(const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the text free.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0U) << c.why << ": " << e.what();
        }
    }
}

TEST(PacketizedAssembler, CapsTheAnnouncedTotalBeforeReservingIt) {
    // A device-sent total near 4 GiB is refused up front, not allocated.
    EXPECT_THROW(PacketizedAssembler(header(1, 0xFFFFFFFFU)), std::runtime_error);
    // The second argument is the cap. It is inclusive: 2000 announced bytes are refused under 1999
    // and accepted under 2000.
    EXPECT_THROW(PacketizedAssembler(header(1, 2000), 1999), std::runtime_error);
    PacketizedAssembler atCap(header(1, 2000), 2000);
    atCap.append(piece(2000, 9));
    EXPECT_EQ(atCap.finish().size(), 2000U);
}

TEST(PacketizedAssembler, EmptyTransferIsComplete) {
    // Zero pieces are valid only because the total is zero too; the same count with 1000 announced
    // bytes is refused above.
    PacketizedAssembler assembler(header(0, 0));
    EXPECT_FALSE(assembler.expectsMore());
    EXPECT_TRUE(assembler.finish().empty());
}

}  // namespace
}  // namespace zel
