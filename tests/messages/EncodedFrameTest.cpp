// Encoded frames: link form, metadata as an image frame, and frame types read from the bitstream,
// checked against ffprobe on streams that libx264 and libx265 encode at run time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <string>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/H26xParsers.hpp"

using namespace zel;
using namespace zel::utility;
using zel::test::bytes;
using zel::test::hex;
using FrameType = EncodedFrame::FrameType;

TEST(EncodedFrame, DefaultsAndLinkForm) {
    EncodedFrame frame;
    EXPECT_EQ(frame.getDatatype(), DatatypeEnum::EncodedFrame);
    EXPECT_EQ(frame.getProfile(), EncodedFrame::Profile::JPEG);
    EXPECT_EQ(frame.getFrameType(), FrameType::I);
    EXPECT_EQ(frame.getSensorMode(), -1);
    EXPECT_EQ(frame.getFps(), -1.0f);
    EXPECT_FALSE(frame.getSensorTemperature());
    EXPECT_EQ(frame.getTimestamp().time_since_epoch().count(), 0) << "no present time stamped on creation";

    // The old content must be gone after serialize; if it appended, the result would begin with 09
    // 09.
    std::vector<std::uint8_t> metadata = {9, 9};
    DatatypeEnum tag{};
    frame.serialize(metadata, tag);
    EXPECT_EQ(tag, DatatypeEnum::EncodedFrame);
    // B9 opens a structure and the next byte counts its members, so 10 means sixteen and the
    // nested B9 09 nine. FF is the sensor mode -1 in one byte, 88 introduces a little-endian float
    // (00 00 80 BF is -1.0), and BE stands for an optional value that is not set.
    const std::string expected = "B9 10 B9 09 00 00 00 00 88 00 00 00 00 00 FF 88 00 00 80 BF BE 00 00 00 00 00 00 00 00 00 00 "
                                 + hex(utility::serializeNop(ImgTransformation())) + " 00 B9 02 00 00 B9 02 00 00 BE";
    EXPECT_EQ(hex(metadata), expected);

    // Values pick the shortest integer form: 1920 is 0x0780 and becomes 81 80 07, low byte first,
    // while 200 no longer fits the one-byte form and becomes 80 C8.
    frame.setWidth(1920).setQuality(200);
    frame.serialize(metadata, tag);
    EXPECT_EQ(hex(metadata).rfind("B9 10 B9 09 00 00 00 00 88 00 00 00 00 00 FF 88 00 00 80 BF BE 00 81 80 07 00", 0), 0u);
    EXPECT_NE(hex(metadata).find("81 80 07 00 80 C8 00"), std::string::npos);

    frame.setProfile(EncodedFrame::Profile::HEVC).setFrameType(FrameType::B).setSequenceNum(300);
    frame.serialize(metadata, tag);
    EncodedFrame decoded;
    utility::deserializeNop(metadata, decoded);
    EXPECT_EQ(decoded.getProfile(), EncodedFrame::Profile::HEVC);
    EXPECT_EQ(decoded.getFrameType(), FrameType::B);
    EXPECT_EQ(decoded.getSequenceNum(), 300);
    auto fifteen = metadata;
    // Byte 1 is the member count. Lowering it from 16 to 15 must make the decoder refuse the
    // message rather than fill in part of the frame.
    fifteen[1] = 0x0F;
    EXPECT_THROW(utility::deserializeNop(fifteen, decoded), utility::NopDecodeError);
    EXPECT_EQ(frame.serializeSchema().schemaName, "zel.proto.encoded_frame.EncodedFrame");
}

// The image frame carries the encoded frame's description but none of its 100 payload bytes. The
// source size it reports, 3840, is read back through the copied transformation, not from the
// frame's own width of 1920.
TEST(EncodedFrame, ImgFrameMeta) {
    EncodedFrame frame;
    frame.setSize(1920, 1080).setInstanceNum(2).setQuality(80);
    frame.cam.exposureTimeUs = 333;
    frame.transformation.setSourceSize(3840, 2160).setSize(1920, 1080);
    frame.setSequenceNum(12).setTimestamp(Buffer::SteadyTimePoint(std::chrono::seconds(4)));
    frame.setData(std::vector<std::uint8_t>(100, 1));
    const ImgFrame meta = frame.getImgFrameMeta();
    EXPECT_EQ(meta.getType(), ImgFrame::Type::BITSTREAM);
    EXPECT_EQ(meta.getWidth(), 1920u);
    EXPECT_EQ(meta.getInstanceNum(), 2u);
    EXPECT_TRUE(meta.getData().empty());
    EXPECT_EQ(meta.getSequenceNum(), 12);
    EXPECT_EQ(meta.getTimestamp(), frame.getTimestamp());
    EXPECT_EQ(meta.getExposureTime().count(), 333);
    EXPECT_EQ(meta.getSourceWidth(), 3840u);
    EXPECT_EQ(meta.transformation.getSize().first, 1920u);
}

TEST(EncodedFrame, FrameTypeFromPayload) {
    // Hand-written units: an IDR slice (first_mb 0, slice_type 7) and an H.265 TRAIL_R slice of type 1.
    const auto idr = bytes("00 00 00 01 09 10 00 00 00 01 67 42 00 0A 00 00 01 68 CE 00 00 01 65 88 84");
    const auto hevcP = bytes("00 00 01 02 01 D0 40");  // first_slice 1, pps id 0 (1), slice_type 1 (010)
    struct Case {
        EncodedFrame::Profile profile;
        std::vector<std::uint8_t> payload;
        FrameType expected;
    };
    const Case cases[] = {
        {EncodedFrame::Profile::AVC, idr, FrameType::I},
        {EncodedFrame::Profile::HEVC, hevcP, FrameType::P},
        {EncodedFrame::Profile::JPEG, {}, FrameType::I},
        {static_cast<EncodedFrame::Profile>(7), idr, FrameType::UNKNOWN},
        {EncodedFrame::Profile::AVC, bytes("00 00 00 01 67 42 00 0A 00 00 01 68 CE"), FrameType::UNKNOWN},
        {EncodedFrame::Profile::AVC, {}, FrameType::UNKNOWN},
    };
    for(const auto& c : cases) {
        EncodedFrame frame;
        // A new frame starts as type I, so it must be set to UNKNOWN before the getter looks at
        // the payload at all.
        frame.setProfile(c.profile).setFrameType(FrameType::UNKNOWN);
        frame.setData(c.payload);
        EXPECT_EQ(frame.getFrameType(), c.expected);
        // Reads the member directly, after the getter has run, because it is the getter that
        // stores the answer there.
        EXPECT_EQ(frame.type, c.expected) << "the answer is remembered";
    }
    // The payload is an IDR picture, so a P here can only come from the stored type.
    EncodedFrame set;
    set.setProfile(EncodedFrame::Profile::AVC).setFrameType(FrameType::P);
    set.setData(idr);
    EXPECT_EQ(set.getFrameType(), FrameType::P) << "a stored type wins over the payload";
}

// Positions are bit offsets for readGE and readUint, byte offsets for findStart and findEnd. Both
// scans return the buffer size when they find nothing.
TEST(H26xParsers, BitReadersAndStartCodes) {
    // 1 010 011 00100 = ue 0, 1, 2, 3.
    const auto bits = bytes("A6 40");
    std::uint64_t pos = 0;
    // Each pair is value, then the bit position after the code. readGE returns the two the other
    // way round, with the next position first, and that position is fed into the next call.
    const std::pair<std::uint32_t, std::uint64_t> expected[] = {{0, 1}, {1, 4}, {2, 7}, {3, 12}};
    for(const auto& e : expected) {
        const auto code = readGE(bits, pos);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->second, e.first);
        EXPECT_EQ(code->first, e.second);
        pos = code->first;
    }
    EXPECT_FALSE(readGE(bytes("00 00"), 0)) << "no 1 bit before the end";
    // Byte 01 holds seven zeros and a 1, so seven suffix bits would have to follow, and none are
    // left.
    EXPECT_FALSE(readGE(bytes("01"), 0)) << "the suffix runs past the end";
    // The end bit is exclusive: bits 4 to 11 of 12 34 are 2 and 3. A range whose end lies before
    // its start, as in the next check, gives 0.
    EXPECT_EQ(readUint(bytes("12 34"), 4, 12), 0x23u);
    EXPECT_EQ(readUint(bytes("12 34"), 12, 4), 0u);
    EXPECT_EQ(readUint(bytes("FF"), 4, 12), 0xF0u) << "bits past the buffer read as zero";

    const auto three = bytes("AA 00 00 01 65 88 84");
    // The result is the index of the first byte after the code, here the 65, and it is the same
    // kind of index for three-byte and four-byte codes.
    EXPECT_EQ(findStart(three, 0), 4u);
    EXPECT_EQ(findStart(bytes("00 00 00 01 65"), 0), 4u);
    EXPECT_EQ(findStart(bytes("65 00 00 01"), 0), 4u) << "a start code with nothing after it is not one";
    EXPECT_EQ(findEnd(bytes("65 88 00 00 00 01 41"), 0), 2u) << "the leading zero of a 4-byte code ends the unit";
    EXPECT_TRUE(getTypesH264({}, false).empty());
    EXPECT_TRUE(getTypesH265({}, false).empty());
}

TEST(H26xParsers, StartCodeScansMatchAByteByByteSearch) {
    // The scans step over bytes that cannot begin a code; the oracle here looks at every byte. The
    // streams are dense in 00, 01 and 03 so that codes, four-byte codes, empty units and escapes
    // sit at every distance from one another and from both ends.
    const auto startAt = [](const std::vector<std::uint8_t>& d, std::uint32_t pos) -> std::uint32_t {
        // The bound asks for a byte after the 01, so a code that closes the buffer is not counted:
        // 65 00 00 01 falls through to the size, 4.
        for(std::size_t i = pos; i + 3 < d.size(); ++i) {
            if(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return static_cast<std::uint32_t>(i + 3);
            if(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && i + 4 < d.size()) return static_cast<std::uint32_t>(i + 4);
        }
        return static_cast<std::uint32_t>(d.size());
    };
    const auto endAt = [](const std::vector<std::uint8_t>& d, std::uint32_t pos) -> std::uint32_t {
        for(std::size_t i = pos; i + 3 < d.size(); ++i) {
            // Two zeros followed by 00 or 01 end a unit, so the index is that of the first zero.
            // Two zeros followed by 02 or 03 do not, which keeps escape bytes inside the unit.
            if(d[i] == 0 && d[i + 1] == 0 && d[i + 2] <= 1) return static_cast<std::uint32_t>(i);
        }
        return static_cast<std::uint32_t>(d.size());
    };
    // Zero is listed three times to make it come up in about three draws out of ten. 41 and 65 are
    // slice header bytes.
    const std::uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x41, 0x65, 0x88, 0xFF};
    // The fixed seed gives the same streams on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for(int round = 0; round < 4000; ++round) {
        // Lengths run from 0 to 39, so empty buffers and ones too short for a start code are among
        // the inputs.
        std::vector<std::uint8_t> d(rng() % 40);
        for(auto& b : d) b = alphabet[rng() % std::size(alphabet)];
        // The position equal to the size is included: starting at the very end must give the size
        // back.
        for(std::uint32_t pos = 0; pos <= d.size(); ++pos) {
            ASSERT_EQ(findStart(d, pos), startAt(d, pos)) << hex(d) << " from " << pos;
            ASSERT_EQ(findEnd(d, pos), endAt(d, pos)) << hex(d) << " from " << pos;
        }
        // Slice headers 41 and 65 among the bytes: the first-slice read agrees with the full scan.
        const auto first = H264Parser().parseFirst(d);
        const auto listed = getTypesH264(d, true);
        // Must be an ASSERT: front() below is valid only if the list has an entry whenever
        // parseFirst has a value.
        ASSERT_EQ(first.has_value(), !listed.empty()) << hex(d);
        if(first) {
            ASSERT_EQ(*first, listed.front()) << hex(d);
        }
    }
}

TEST(H26xParsers, SliceTypesOfHandWrittenUnits) {
    struct Case {
        const char* stream;
        std::vector<SliceType> all;
        const char* why;
    };
    // Slice type codes follow the single 1 bit of first_mb 0. In 98 the bits 00110 have two zeros,
    // a 1 and suffix 10, so 2^2 - 1 + 2 = 5; in A0 the bits 010 give 1. In the 81 case six zeros
    // and a 1 call for six more bits that the unit does not have, so that slice is skipped and the
    // scan goes on to the next one.
    const Case cases[] = {
        {"00 00 00 01 09 10 00 00 01 65 88 84", {SliceType::I}, "IDR slice_type 7"},
        {"00 00 01 41 98", {SliceType::P}, "non-IDR slice_type 5 (1 00110)"},
        {"00 00 01 41 A0", {SliceType::B}, "slice_type 1 (1 010)"},
        {"00 00 01 41 98 00 00 01 41 98 00 00 01 41 A0 00 00 01 41 98", {SliceType::P, SliceType::P, SliceType::B, SliceType::P}, "four slices"},
        {"00 00 01 41 98 00 00 01 00 00 01 41 A0", {SliceType::P}, "an empty unit ends the scan"},
        {"00 00 01 74 98 00 00 01 54 98", {}, "extension units 20 and 14 are not read"},
        {"00 00 01 41", {}, "a slice cut off before its header fields"},
        {"00 00 01 41 00 00 08 00 00 1A", {SliceType::P}, "first_mb_in_slice of 41 bits (20 leading zeros) before slice_type 5"},
        {"00 00 01 41 81 00 00 01 41 A0", {SliceType::B}, "a slice_type whose code runs into the next start code is not read from its zeros"},
    };
    for(const auto& c : cases) {
        const auto stream = bytes(c.stream);
        EXPECT_EQ(getTypesH264(stream, false), c.all) << c.why;
        const auto first = getTypesH264(stream, true);
        // Asking for the first only cuts the list to one entry at most, and leaves it empty when
        // there is no readable slice.
        EXPECT_EQ(first.size(), c.all.empty() ? 0u : 1u) << c.why;
        const auto alone = H264Parser().parseFirst(stream);
        EXPECT_EQ(alone.has_value(), !c.all.empty()) << c.why;
        if(alone && !c.all.empty()) {
            EXPECT_EQ(*alone, c.all.front()) << c.why;
        }
    }
    // H.264 numbers 5 to 9 repeat the meanings of 0 to 4, so 9 is the same as 4. There is no
    // further wrap: 10 is unknown. H.265 has just three types in a different order, with 0 as B.
    EXPECT_EQ(getSliceType(3, Profile::H264), SliceType::SP);
    EXPECT_EQ(getSliceType(9, Profile::H264), SliceType::SI);
    EXPECT_EQ(getSliceType(10, Profile::H264), SliceType::UNKNOWN);
    EXPECT_EQ(getSliceType(0, Profile::H265), SliceType::B);
    EXPECT_EQ(getSliceType(3, Profile::H265), SliceType::UNKNOWN);
    EXPECT_EQ(getSliceType(2, static_cast<Profile>(4)), SliceType::UNKNOWN);
}

namespace {

// A slice unit written bit by bit: the header byte, first_mb_in_slice and slice_type as ue(v), a
// stop bit and 1 bits up to `tail` bytes, with the escape byte 03 put in where two zero bytes would
// be followed by a byte up to 03, as an encoder does.
std::vector<std::uint8_t> sliceUnit(std::uint32_t firstMb, std::uint32_t sliceType, std::size_t tail) {
    std::vector<bool> bits;
    // Exp-Golomb code: write value + 1 in binary with one leading zero for each bit after its
    // first. For 7 the code is 8, or 1000, so width is 3 and the bits are 0001000.
    const auto ue = [&](std::uint32_t value) {
        // Widened before adding 1 so that the largest 32-bit value does not wrap to 0.
        const std::uint64_t code = std::uint64_t(value) + 1;
        int width = 0;
        while((code >> width) > 1) ++width;
        for(int i = 0; i < width; ++i) bits.push_back(false);
        for(int i = width; i >= 0; --i) bits.push_back(((code >> i) & 1) != 0);
    };
    ue(firstMb);
    ue(sliceType);
    bits.push_back(true);
    while(bits.size() % 8 != 0 || bits.size() < tail * 8) bits.push_back(true);
    std::vector<std::uint8_t> payload;
    // The padding above leaves a whole number of bytes, so bits[i + b] stays in range.
    for(std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        for(std::size_t b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>(byte << 1 | (bits[i + b] ? 1 : 0));
        payload.push_back(byte);
    }
    // 0x41 is the header of a non-IDR slice, type 1. It is not zero, so the count of zeros can
    // start afresh with the payload.
    std::vector<std::uint8_t> unit = {0, 0, 1, 0x41};
    int zeros = 0;
    for(const auto byte : payload) {
        // With first_mb 2^22 - 1 the payload begins 00 00 02, which is written as 00 00 03 02. The
        // count restarts after the escape, and it is the inserted 03 that keeps payload bytes from
        // looking like a start code.
        if(zeros >= 2 && byte <= 3) {
            unit.push_back(3);
            zeros = 0;
        }
        unit.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return unit;
}

}  // namespace

// Each unit is built by sliceUnit and read back by both the listing parser and parseFirst, so the
// two ways of reading must agree with what was written and not just with each other.
TEST(H26xParsers, SliceHeaderCodesOfEveryLength) {
    // The two codes short and long, within the header's first eight bytes, across them, and with
    // escape bytes among them; the slice type each unit was written with is the answer.
    const std::uint32_t firstMbs[] = {0, 1, 6, 200, (1u << 15) - 1, 1u << 16, (1u << 17) - 1, 1000000, (1u << 22) - 1, (1u << 22) + 40, (1u << 31) - 1};
    // A tail of 1 adds only the padding to a whole byte, so the unit ends right behind its codes;
    // 24 leaves plenty of bytes after them.
    const std::size_t tails[] = {1, 9, 24};
    for(const auto firstMb : firstMbs) {
        // Types 10 and 11 map to UNKNOWN. Such a slice still counts: the list holds one UNKNOWN
        // entry and parseFirst has a value, unlike a unit that could not be read.
        for(std::uint32_t sliceType = 0; sliceType < 12; ++sliceType) {
            for(const auto tail : tails) {
                const auto unit = sliceUnit(firstMb, sliceType, tail);
                const auto expected = getSliceType(sliceType, Profile::H264);
                const auto all = getTypesH264(unit, false);
                ASSERT_EQ(all.size(), 1u) << firstMb << " " << sliceType << " " << tail;
                EXPECT_EQ(all.front(), expected) << firstMb << " " << sliceType << " " << tail;
                const auto first = H264Parser().parseFirst(unit);
                ASSERT_TRUE(first) << firstMb << " " << sliceType << " " << tail;
                EXPECT_EQ(*first, expected) << firstMb << " " << sliceType << " " << tail;
            }
        }
    }
}

namespace {

// The directory lives as long as the object, and its removal in the destructor also covers a test
// that returns early from an ASSERT. A copy would remove it too, which is why encode takes it by
// reference.
struct TempDir {
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/zel-h26x-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// Returns what the command printed, and an empty string when the pipe cannot be opened. The exit
// status is not passed on.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if(!pipe) return out;
    char buf[4096];
    std::size_t n;
    while((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

struct Encoded {
    std::vector<std::uint8_t> stream;
    // Keys are byte offsets in the file and the map keeps them sorted, so the key after an entry
    // marks where its access unit ends.
    std::map<std::size_t, char> typeAt;  // access-unit start -> ffprobe's picture type
};

// Encodes 14 frames of a generated test picture. If the command fails the stream stays empty, and
// the caller checks for that.
Encoded encode(const TempDir& dir, const std::string& name, const std::string& size, const std::string& codecArgs, const char* format) {
    const std::string file = dir.path + "/" + name;
    const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v 14 " + codecArgs + " -f " + format
                            + " -y '" + file + "'";
    Encoded out;
    if(std::system(cmd.c_str()) != 0) return out;
    std::ifstream in(file, std::ios::binary);
    out.stream.assign(std::istreambuf_iterator<char>(in), {});
    const std::string frames = run("ffprobe -v error -show_frames -show_entries frame=pkt_pos,pict_type -of compact=p=0 '" + file + "'");
    // Records without a numeric position or with another picture type do not match and are left
    // out.
    const std::regex line("pkt_pos=([0-9]+)\\|pict_type=([IPB])");
    for(auto it = std::sregex_iterator(frames.begin(), frames.end(), line); it != std::sregex_iterator(); ++it) {
        // Keying by position puts the pictures in stream order, whatever order ffprobe lists them
        // in; with B frames the two differ.
        out.typeAt[std::stoul((*it)[1])] = (*it)[2].str()[0];
    }
    return out;
}

// UNKNOWN turns into '?', which can never equal a letter taken from ffprobe.
char letter(FrameType t) {
    return t == FrameType::I ? 'I' : t == FrameType::P ? 'P' : t == FrameType::B ? 'B' : '?';
}

}  // namespace

TEST(H26xParsers, FrameTypesAgreeWithFfprobe) {
    TempDir dir;
    struct Config {
        const char* name;
        EncodedFrame::Profile profile;
        const char* size;
        const char* args;
        const char* format;
        std::size_t slices;
    };
    // Scene cuts and adaptive B frames are off, so the pattern of picture types follows from
    // keyint and bframes alone. Several slices per picture let the full list be checked against a
    // known count.
    const Config configs[] = {
        {"idr.h264", EncodedFrame::Profile::AVC, "97x65",
         "-c:v libx264 -x264-params aud=1:slices=3:keyint=6:min-keyint=6:scenecut=0:bframes=2:b-adapt=0:b-pyramid=0", "h264", 3},
        {"open.h264", EncodedFrame::Profile::AVC, "321x241",
         "-c:v libx264 -x264-params aud=1:slices=2:keyint=5:min-keyint=5:scenecut=0:open-gop=1:bframes=1:b-adapt=0", "h264", 2},
        {"slices.hevc", EncodedFrame::Profile::HEVC, "202x122",
         "-c:v libx265 -x265-params aud=1:bframes=2:b-adapt=0:keyint=6:min-keyint=6:scenecut=0:slices=2:log-level=error", "hevc", 2},
        {"wide.hevc", EncodedFrame::Profile::HEVC, "330x194",
         "-c:v libx265 -x265-params aud=1:bframes=1:b-adapt=0:keyint=4:min-keyint=4:scenecut=0:open-gop=1:slices=3:log-level=error", "hevc", 3},
    };
    for(const auto& cfg : configs) {
        const Encoded enc = encode(dir, cfg.name, cfg.size, cfg.args, cfg.format);
        ASSERT_FALSE(enc.stream.empty()) << cfg.name << ": the encoder is missing";
        // Guards against a run where few records matched. It also makes the second entry, used for
        // the truncation check below, certain to exist.
        ASSERT_GE(enc.typeAt.size(), 10u) << cfg.name;
        std::map<char, int> seen;
        for(auto it = enc.typeAt.begin(); it != enc.typeAt.end(); ++it) {
            const auto next = std::next(it);
            const std::size_t end = next == enc.typeAt.end() ? enc.stream.size() : next->first;
            // The access unit with its parameter sets in front; the parser must keep them in order.
            const std::size_t begin = it->first;
            EncodedFrame frame;
            frame.setProfile(cfg.profile).setFrameType(FrameType::UNKNOWN);
            const bool hevc = cfg.profile == EncodedFrame::Profile::HEVC;
            // H.265 slice addresses depend on the sequence parameters sent with the first picture.
            std::vector<std::uint8_t> unit;
            // Copies the head of the stream up to 200 bytes into the first picture, where the
            // parameter sets are. The first picture itself, at offset 0, needs no copy because it
            // already carries them.
            if(hevc && begin != 0) unit.assign(enc.stream.begin(), enc.stream.begin() + enc.typeAt.begin()->first + 200);
            // Marks the seam between the borrowed head and the access unit under test.
            const std::size_t paramsEnd = unit.size();
            unit.insert(unit.end(), enc.stream.begin() + begin, enc.stream.begin() + end);
            if(hevc && begin != 0) {
                // Keep only the parameter sets of the first unit: drop its slices.
                std::vector<std::uint8_t> params;
                // The view points into unit's own storage, so unit must stay unchanged until the
                // loop is done; the new content is gathered in params and assigned afterwards.
                ByteView head(unit.data(), paramsEnd);
                std::uint32_t p = 0;
                while(p < head.size()) {
                    const auto s = findStart(head, p);
                    const auto e = findEnd(head, s);
                    // Stops at the end of the head, where both scans return its size, and at an
                    // empty unit.
                    if(s >= e) break;
                    // The H.265 type is the six bits after the top bit of the header byte: 0x42
                    // gives 33. Types 32 to 34 are the video, sequence and picture parameter sets.
                    const int type = (head[s] >> 1) & 0x3F;
                    if(type >= 32 && type <= 34) {
                        // findStart points past the start code, so the code has to be put back in
                        // front of the copied unit.
                        params.insert(params.end(), {0, 0, 1});
                        params.insert(params.end(), head.begin() + s, head.begin() + e);
                    }
                    // The next search begins at the end of this unit, which lies beyond the old p,
                    // so the loop always moves forward.
                    p = e;
                }
                params.insert(params.end(), unit.begin() + paramsEnd, unit.end());
                unit = params;
            }
            frame.setData(unit);
            EXPECT_EQ(letter(frame.getFrameType()), it->second) << cfg.name << " at " << begin;
            ++seen[it->second];
            const auto all = hevc ? getTypesH265(unit, false) : getTypesH264(unit, false);
            // One entry for each slice: a lower count would mean that a slice after the first was
            // not read.
            EXPECT_EQ(all.size(), cfg.slices) << cfg.name << " at " << begin;
            for(const auto s : all) {
                const char expected = it->second;
                const bool same = (expected == 'I' && (s == SliceType::I || s == SliceType::SI)) || (expected == 'P' && s == SliceType::P)
                                  || (expected == 'B' && s == SliceType::B);
                EXPECT_TRUE(same) << cfg.name << " at " << begin;
            }
        }
        EXPECT_GT(seen['I'], 1) << cfg.name;
        EXPECT_GT(seen['P'], 0) << cfg.name;
        EXPECT_GT(seen['B'], 0) << cfg.name;

        // Truncated buffers: never a read past the end, and never a wrong answer.
        const std::size_t firstEnd = std::next(enc.typeAt.begin())->first;
        const auto full = cfg.profile == EncodedFrame::Profile::HEVC ? getTypesH265(ByteView(enc.stream.data(), firstEnd), true)
                                                                     : getTypesH264(ByteView(enc.stream.data(), firstEnd), true);
        // Tries each length up to 2000, where the headers are, then goes on in steps of 97 to keep
        // the run short.
        for(std::size_t cut = 0; cut < firstEnd; cut += (cut < 2000 ? 1 : 97)) {
            const ByteView prefix(enc.stream.data(), cut);
            const auto part = cfg.profile == EncodedFrame::Profile::HEVC ? getTypesH265(prefix, true) : getTypesH264(prefix, true);
            // An empty list is a valid answer for a cut before the slice type; once there is an
            // answer, it must be that of the whole picture.
            if(!part.empty()) {
                EXPECT_EQ(part.front(), full.front()) << cfg.name << " cut at " << cut;
            }
            // The frame type's own scan, which builds no list, finds what the list holds.
            const auto alone = cfg.profile == EncodedFrame::Profile::HEVC ? H265Parser().parseFirst(prefix) : H264Parser().parseFirst(prefix);
            ASSERT_EQ(alone.has_value(), !part.empty()) << cfg.name << " cut at " << cut;
            if(alone) {
                EXPECT_EQ(*alone, part.front()) << cfg.name << " cut at " << cut;
            }
        }
    }
}
