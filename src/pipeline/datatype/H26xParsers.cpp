// Slice-type reading of H.264 and H.265 units. Every read is bounded by the unit: a truncated unit
// yields nothing rather than a read past the payload.
#include "zelvio/pipeline/datatype/H26xParsers.hpp"

#include "pipeline/datatype/H264PictureOrder.hpp"

#include <algorithm>
#include <array>

namespace zel {
namespace utility {
namespace {

// The scanning and bit-reading steps, kept here where the scan can inline them: the exported
// functions below are these, and a call through the library's symbol table per unit and per bit
// would cost more than the work itself.

inline std::uint32_t bitAt(ByteView data, std::uint64_t bit) {
    const std::uint64_t byte = bit / 8;
    if(byte >= data.size()) return 0;
    return (data[byte] >> (7 - bit % 8)) & 1u;
}

inline std::uint32_t startOf(ByteView data, std::uint32_t pos) {
    // 00 00 01, or 00 00 00 01, with at least one byte after it; the four-byte form is taken whole.
    // A third byte above 01 rules out a code at this byte and at the two after it (each needs a 00 or
    // 01 where that byte stands), so the scan steps three bytes over slice data.
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint8_t* d = data.data();
    for(std::uint64_t i = pos; i + 3 < n;) {
        if(d[i + 2] > 1) {
            i += 3;
            continue;
        }
        if(d[i] == 0 && d[i + 1] == 0) {
            if(d[i + 2] == 1) return static_cast<std::uint32_t>(i + 3);
            if(d[i + 3] == 1 && i + 4 < n) return static_cast<std::uint32_t>(i + 4);
        }
        ++i;
    }
    return n;
}

inline std::uint32_t endOf(ByteView data, std::uint32_t pos) {
    // 00 00 00 or 00 00 01 with at least one byte after it.
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint8_t* d = data.data();
    // The same three-byte step as in startOf: both patterns need a 00 or 01 as their third byte.
    for(std::uint64_t i = pos; i + 3 < n;) {
        if(d[i + 2] > 1) {
            i += 3;
            continue;
        }
        if(d[i] == 0 && d[i + 1] == 0) return static_cast<std::uint32_t>(i);
        ++i;
    }
    return n;
}

inline std::uint32_t uintAt(ByteView data, std::uint64_t start, std::uint64_t end) {
    std::uint32_t value = 0;
    for(std::uint64_t bit = start; bit < end; ++bit) value = (value << 1) | bitAt(data, bit);
    return value;
}

// One ue(v) code at bit `pos`: false when it does not fit, else `pos` moved past it and its value.
inline bool golombAt(ByteView data, std::uint64_t& pos, std::uint32_t& value) {
    const std::uint64_t total = static_cast<std::uint64_t>(data.size()) * 8;
    std::uint64_t k = 0;
    while(pos + k < total && bitAt(data, pos + k) == 0) {
        ++k;
        if(k > 31) return false;  // no 32-bit value has a longer prefix
    }
    if(pos + 2 * k + 1 > total) return false;
    value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(uintAt(data, pos + k, pos + 2 * k + 1)) - 1);
    pos += 2 * k + 1;
    return true;
}

// Sequential reader over one unit; `ok` turns false once a code runs past the unit.
struct BitCursor {
    ByteView data;
    std::uint64_t bit;
    bool ok = true;

    std::uint32_t u(unsigned count) {
        if(bit + count > data.size() * 8) ok = false;
        const std::uint32_t value = uintAt(data, bit, bit + count);
        bit += count;
        return value;
    }
    std::uint32_t ue() {
        std::uint32_t value = 0;
        if(!golombAt(data, bit, value)) {
            ok = false;
            bit = data.size() * 8;
            return 0;
        }
        return value;
    }
    void skip(std::uint64_t count) {
        bit += count;
        if(bit > data.size() * 8) ok = false;
    }
};

// The fields of a unit are read from its payload with the emulation-prevention bytes (the 03 of
// 00 00 03) taken out; parameter sets full of zero flags carry them early on. Only the head of the
// unit is needed, so it is unescaped into a fixed buffer on the stack: the first `need` bytes, and
// two more, so that a unit ending within those `need` bytes is still seen to end where it ends.
class UnitHead {
   public:
    static constexpr std::size_t kCapacity = 512;

    UnitHead(ByteView data, std::uint32_t from, std::size_t need = kCapacity) {
        const std::size_t limit = std::min(kCapacity, need + 2);
        std::size_t size = 0;
        int zeros = 0;
        for(std::size_t i = from; i < data.size() && size < limit; ++i) {
            const std::uint8_t b = data[i];
            if(zeros >= 2 && b <= 0x01 && i + 1 < data.size()) {
                size -= 2;  // 00 00 00 or 00 00 01: the unit ended before these zeros
                break;
            }
            if(zeros >= 2 && b == 0x03) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            bytes_[size++] = b;
        }
        size_ = size;
    }
    ByteView view() const {
        return ByteView(bytes_.data(), size_);
    }

   private:
    std::array<std::uint8_t, kCapacity> bytes_;  // only the first size_ bytes are ever read
    std::size_t size_ = 0;
};

unsigned ceilLog2(std::uint64_t x) {
    unsigned bits = 0;
    while((std::uint64_t(1) << bits) < x && bits < 63) ++bits;
    return bits;
}

// The two leading codes of a slice header when they lie in the first eight bytes after the unit's
// header byte and those bytes hold no two zero bytes in a row (so neither an escape byte nor the
// unit's end is among them): read from one word, as most slice headers allow. False when the
// general read has to decide.
inline bool sliceCodesFromWord(ByteView data, std::uint32_t from, std::uint32_t& sliceType) {
    if(std::uint64_t(from) + 8 > data.size()) return false;
    const std::uint8_t* d = data.data() + from;
    std::uint64_t word = d[0];
    bool zeroPair = false;
    for(int i = 1; i < 8; ++i) {
        zeroPair = zeroPair || (d[i] == 0 && d[i - 1] == 0);
        word = word << 8 | d[i];
    }
    if(zeroPair) return false;
    unsigned used = 0;
    std::uint32_t value = 0;
    for(int code = 0; code < 2; ++code) {
        const std::uint64_t rest = word << used;
        if(rest == 0) return false;  // the code's 1 bit is past the word
        const unsigned zeros = static_cast<unsigned>(__builtin_clzll(rest));
        if(used + 2 * zeros + 1 > 64) return false;
        // The top 2k + 1 bits are k zeros and the k + 1 bits of the value plus one.
        value = static_cast<std::uint32_t>((rest >> (63 - 2 * zeros)) - 1);
        used += 2 * zeros + 1;
        if(used == 64 && code == 0) return false;
    }
    sliceType = value;
    return true;
}

// The slice type of the H.264 unit whose header byte is at `pos` into `out`, when it is a slice.
// A flag and an out value rather than an optional: the scan calls this once per unit, and an
// optional returned through memory costs a stalled load on every call.
// H.264 slice_type values: 5 to 9 repeat 0 to 4 with the promise that every slice of the picture
// has that type.
inline SliceType h264SliceType(std::uint32_t value) {
    constexpr SliceType kTypes[] = {SliceType::P, SliceType::B, SliceType::I, SliceType::SP, SliceType::SI};
    return value < 10 ? kTypes[value % 5] : SliceType::UNKNOWN;
}

// The slice header's two codes read through the unescaped head of the unit, for headers the
// one-word read leaves undecided. Kept out of line: its buffer on the stack would otherwise be set
// up on every unit of the scan.
[[gnu::noinline]] bool sliceCodesFromHead(ByteView data, std::uint32_t from, std::uint32_t& sliceType) {
    // Two Exp-Golomb codes of at most 63 bits each: 16 bytes hold both.
    const UnitHead head(data, from, 16);
    BitCursor cursor{head.view(), 0};
    cursor.ue();  // first_mb_in_slice
    sliceType = cursor.ue();
    return cursor.ok;
}

inline bool h264Slice(ByteView data, std::uint32_t pos, SliceType& out) {
    const std::uint32_t type = data[pos] & 0x1F;
    if(type != 1 && type != 5) return false;
    std::uint32_t sliceType = 0;
    if(!sliceCodesFromWord(data, pos + 1, sliceType) && !sliceCodesFromHead(data, pos + 1, sliceType)) return false;
    out = h264SliceType(sliceType);
    return true;
}

}  // namespace

SliceType getSliceType(std::uint32_t value, Profile profile) {
    if(profile == Profile::H264) return h264SliceType(value);
    if(profile == Profile::H265) {
        switch(value) {
            case 0:
                return SliceType::B;
            case 1:
                return SliceType::P;
            case 2:
                return SliceType::I;
            default:
                return SliceType::UNKNOWN;
        }
    }
    return SliceType::UNKNOWN;
}

bool scodeEq(ByteView data, std::uint32_t pos, ByteView pattern) {
    if(pos >= data.size() || pattern.size() >= data.size() - pos) return false;
    for(std::size_t i = 0; i < pattern.size(); ++i)
        if(data[pos + i] != pattern[i]) return false;
    return true;
}

std::uint32_t findStart(ByteView data, std::uint32_t pos) {
    return startOf(data, pos);
}

std::uint32_t findEnd(ByteView data, std::uint32_t pos) {
    return endOf(data, pos);
}

std::uint32_t readUint(ByteView data, std::uint64_t start, std::uint64_t end) {
    return uintAt(data, start, end);
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> readGE(ByteView data, std::uint64_t pos) {
    std::uint32_t value = 0;
    if(!golombAt(data, pos, value)) return std::nullopt;
    return std::make_pair(pos, value);
}

namespace {

// One unit of the first-slice scan: the H.264 read inlined, the H.265 one through its parser's state.
inline bool unitSlice(H264Parser&, ByteView data, std::uint32_t pos, SliceType& out) {
    return h264Slice(data, pos, out);
}

inline bool unitSlice(H265Parser& parser, ByteView data, std::uint32_t pos, SliceType& out) {
    const auto slice = parser.readNal(data, pos);
    if(slice) out = *slice;
    return slice.has_value();
}

}  // namespace

template <typename Parser>
std::optional<SliceType> H26xParser<Parser>::parseFirst(ByteView data) {
    // The steps of parse(data, true), the answer returned instead of appended.
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint8_t* d = data.data();
    std::uint32_t p = 0;
    while(p < n) {
        const std::uint32_t start = startOf(data, p);
        if(start >= n) break;
        // A unit that ends where it starts (another start code right away) ends the scan.
        if(std::uint64_t(start) + 3 < n && d[start] == 0 && d[start + 1] == 0 && d[start + 2] <= 1) break;
        SliceType slice = SliceType::UNKNOWN;
        if(unitSlice(static_cast<Parser&>(*this), data, start, slice)) return slice;
        // The next start code is the first one after this unit's end; as no 00 00 00 or 00 00 01
        // lies before that end, searching for it from the unit's next byte finds the same one
        // without a separate walk to the end.
        p = start + 1;
    }
    return std::nullopt;
}

template std::optional<SliceType> H26xParser<H264Parser>::parseFirst(ByteView data);
template std::optional<SliceType> H26xParser<H265Parser>::parseFirst(ByteView data);

void H264Parser::parseNal(ByteView data, std::uint32_t pos, std::vector<SliceType>& out) {
    if(const auto slice = readNal(data, pos)) out.push_back(*slice);
}

std::optional<SliceType> H264Parser::readNal(ByteView data, std::uint32_t pos) {
    SliceType slice = SliceType::UNKNOWN;
    if(!h264Slice(data, pos, slice)) return std::nullopt;
    return slice;
}

void H265Parser::parseNal(ByteView data, std::uint32_t pos, std::vector<SliceType>& out) {
    if(const auto slice = readNal(data, pos)) out.push_back(*slice);
}

std::optional<SliceType> H265Parser::readNal(ByteView data, std::uint32_t pos) {
    nalUnitType = (data[pos] >> 1) & 0x3F;
    const bool read = nalUnitType == 33 || nalUnitType == 34 || nalUnitType <= 9 || (nalUnitType >= 16 && nalUnitType <= 21);
    if(!read) return std::nullopt;
    const UnitHead head(data, pos + 2);
    if(nalUnitType == 33) {
        parseSps(head.view(), 0);
        return std::nullopt;
    }
    if(nalUnitType == 34) {
        parsePps(head.view(), 0);
        return std::nullopt;
    }
    return parseSlice(head.view(), 0);
}

void H265Parser::parseSps(ByteView data, std::uint64_t bit) {
    BitCursor c{data, bit};
    c.u(4);  // sps_video_parameter_set_id
    const std::uint32_t maxSubLayersMinus1 = c.u(3);
    c.u(1);  // sps_temporal_id_nesting_flag
    // profile_tier_level(1, maxSubLayersMinus1): 88 bits of general profile, 8 of general level.
    c.skip(96);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for(std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = c.u(1) != 0;
        levelPresent[i] = c.u(1) != 0;
    }
    if(maxSubLayersMinus1 > 0) c.skip(2 * (8 - maxSubLayersMinus1));
    for(std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if(profilePresent[i]) c.skip(88);
        if(levelPresent[i]) c.skip(8);
    }
    c.ue();  // sps_seq_parameter_set_id
    const std::uint32_t chroma = c.ue();
    if(chroma == 3) c.u(1);  // separate_colour_plane_flag
    const std::uint32_t width = c.ue();
    const std::uint32_t height = c.ue();
    if(c.u(1) != 0) {  // conformance_window_flag
        for(int i = 0; i < 4; ++i) c.ue();
    }
    c.ue();  // bit_depth_luma_minus8
    c.ue();  // bit_depth_chroma_minus8
    c.ue();  // log2_max_pic_order_cnt_lsb_minus4
    const bool orderingInfoPresent = c.u(1) != 0;
    for(std::uint32_t i = orderingInfoPresent ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1 && c.ok; ++i) {
        c.ue();
        c.ue();
        c.ue();
    }
    const std::uint32_t minCbMinus3 = c.ue();
    const std::uint32_t diffMaxMin = c.ue();
    if(!c.ok) return;  // a truncated parameter set leaves the earlier values in place
    chromaFormatIdc = chroma;
    picWidthInLumaSamples = width;
    picHeightInLumaSamples = height;
    log2MinLumaCodingBlockSizeMinus3 = minCbMinus3;
    log2DiffMaxMinLumaCodingBlockSize = diffMaxMin;
}

void H265Parser::parsePps(ByteView data, std::uint64_t bit) {
    BitCursor c{data, bit};
    c.ue();  // pps_pic_parameter_set_id
    c.ue();  // pps_seq_parameter_set_id
    const std::uint32_t dependent = c.u(1);
    c.u(1);  // output_flag_present_flag
    const std::uint32_t extraBits = c.u(3);
    if(!c.ok) return;
    dependentSliceSegmentsEnabled = dependent;
    numExtraSliceHeaderBits = extraBits;
}

std::optional<SliceType> H265Parser::parseSlice(ByteView data, std::uint64_t bit) {
    BitCursor c{data, bit};
    const bool firstInPicture = c.u(1) != 0;
    if(nalUnitType >= 16 && nalUnitType <= 23) c.u(1);  // no_output_of_prior_pics_flag
    c.ue();                                               // slice_pic_parameter_set_id
    if(!firstInPicture) {
        if(dependentSliceSegmentsEnabled != 0 && c.u(1) != 0) return std::nullopt;  // dependent segment: no slice type of its own
        const std::uint64_t ctbLog2 = std::uint64_t(log2MinLumaCodingBlockSizeMinus3) + 3 + log2DiffMaxMinLumaCodingBlockSize;
        if(ctbLog2 < 32) {
            const std::uint64_t ctb = std::uint64_t(1) << ctbLog2;
            const std::uint64_t picSize = ((picWidthInLumaSamples + ctb - 1) / ctb) * ((picHeightInLumaSamples + ctb - 1) / ctb);
            c.skip(picSize > 1 ? ceilLog2(picSize) : 0);
        }
    }
    c.skip(numExtraSliceHeaderBits);
    const std::uint32_t sliceType = c.ue();
    if(!c.ok) return std::nullopt;
    return getSliceType(sliceType, Profile::H265);
}

namespace {

std::int32_t signedGolomb(BitCursor& c) {
    const std::uint32_t k = c.ue();
    const auto magnitude = static_cast<std::int32_t>((k + 1) / 2);
    return k % 2 ? magnitude : -magnitude;
}

// Profiles whose sequence parameter sets carry the chroma format, bit depths and scaling lists.
bool highProfile(std::uint32_t profile) {
    switch(profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void skipScalingList(BitCursor& c, int size) {
    int last = 8, next = 8;
    for(int j = 0; j < size && c.ok; ++j) {
        if(next != 0) next = (last + signedGolomb(c) + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

void H264PictureOrder::sequenceParameterSet(ByteView unit) {
    if(unit.size() < 4) return;
    const UnitHead head(unit, 1);
    BitCursor c{head.view(), 0};
    const std::uint32_t profile = c.u(8);
    c.skip(16);  // constraint flags, level
    c.ue();      // seq_parameter_set_id
    bool separate = false;
    if(highProfile(profile)) {
        const std::uint32_t chromaFormat = c.ue();
        if(chromaFormat == 3) separate = c.u(1) != 0;
        c.ue();    // bit_depth_luma_minus8
        c.ue();    // bit_depth_chroma_minus8
        c.skip(1);  // qpprime_y_zero_transform_bypass_flag
        if(c.u(1)) {
            for(int i = 0; i < (chromaFormat != 3 ? 8 : 12) && c.ok; ++i) {
                if(c.u(1)) skipScalingList(c, i < 6 ? 16 : 64);
            }
        }
    }
    const std::uint32_t log2MaxFrameNum = c.ue() + 4;
    const std::uint32_t pocType = c.ue();
    std::uint32_t log2MaxPocLsb = 4;
    if(pocType == 0) {
        log2MaxPocLsb = c.ue() + 4;
    } else if(pocType == 1) {
        c.skip(1);  // delta_pic_order_always_zero_flag
        signedGolomb(c);
        signedGolomb(c);
        const std::uint32_t cycle = c.ue();
        for(std::uint32_t i = 0; i < cycle && c.ok; ++i) signedGolomb(c);
    }
    c.ue();     // max_num_ref_frames
    c.skip(1);  // gaps_in_frame_num_value_allowed_flag
    c.ue();     // pic_width_in_mbs_minus1
    c.ue();     // pic_height_in_map_units_minus1
    const bool frameMbsOnly = c.u(1) != 0;
    if(!c.ok || log2MaxFrameNum > 16 || log2MaxPocLsb > 16 || pocType > 2) return;
    known_ = true;
    separateColourPlanes_ = separate;
    frameMbsOnly_ = frameMbsOnly;
    log2MaxFrameNum_ = log2MaxFrameNum;
    pocType_ = pocType;
    log2MaxPocLsb_ = log2MaxPocLsb;
}

bool H264PictureOrder::reorders() const {
    // Counts of the second kind (a cycle of offsets) are not followed: such a stream is presented
    // in decoding order.
    return known_ && pocType_ == 0;
}

std::optional<std::int64_t> H264PictureOrder::pictureOrder(ByteView slice) {
    if(!reorders() || slice.size() < 2) return std::nullopt;
    const std::uint32_t unitType = slice[0] & 0x1F;
    const bool reference = (slice[0] >> 5) != 0;
    const UnitHead head(slice, 1, 64);
    BitCursor c{head.view(), 0};
    c.ue();  // first_mb_in_slice
    c.ue();  // slice_type
    c.ue();  // pic_parameter_set_id
    if(separateColourPlanes_) c.skip(2);
    c.skip(log2MaxFrameNum_);
    if(!frameMbsOnly_ && c.u(1)) c.skip(1);  // field_pic_flag, bottom_field_flag
    if(unitType == 5) c.ue();               // idr_pic_id
    const std::int64_t lsb = c.u(log2MaxPocLsb_);
    if(!c.ok) return std::nullopt;
    if(unitType == 5) previousMsb_ = previousLsb_ = 0;
    // The upper part steps by the counter's range where the lower part wrapped since the
    // previous reference picture.
    const std::int64_t range = std::int64_t(1) << log2MaxPocLsb_;
    std::int64_t msb = previousMsb_;
    if(lsb < previousLsb_ && previousLsb_ - lsb >= range / 2) msb += range;
    else if(lsb > previousLsb_ && lsb - previousLsb_ > range / 2) msb -= range;
    if(reference) {
        previousMsb_ = msb;
        previousLsb_ = lsb;
    }
    return msb + lsb;
}

std::vector<SliceType> getTypesH264(ByteView data, bool breakOnFirst) {
    H264Parser parser;
    return parser.parse(data, breakOnFirst);
}

std::vector<SliceType> getTypesH265(ByteView data, bool breakOnFirst) {
    H265Parser parser;
    return parser.parse(data, breakOnFirst);
}

}  // namespace utility
}  // namespace zel
