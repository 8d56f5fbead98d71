// Slice types of H.264 and H.265 Annex B access units, read from NAL and slice headers without decoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zelvio/utility/span.hpp"

namespace zel {
namespace utility {

enum class SliceType : std::int32_t { P = 0, B = 1, I = 2, SP = 3, SI = 4, UNKNOWN = 5 };
enum class Profile : std::int32_t { H264 = 0, H265 = 1 };

/// The bytes scanned: a view, so a frame's payload is never copied to learn its type.
using ByteView = span<const std::uint8_t>;

SliceType getSliceType(std::uint32_t value, Profile profile);

/// Whether `pattern` is at `pos` with at least one byte after it.
bool scodeEq(ByteView data, std::uint32_t pos, ByteView pattern);
/// Position of the first NAL header at or after `pos` (the buffer size when there is none).
std::uint32_t findStart(ByteView data, std::uint32_t pos);
/// Where the unit starting at `pos` ends: the next 00 00 00 or 00 00 01, else the buffer size.
std::uint32_t findEnd(ByteView data, std::uint32_t pos);
/// Bits [start, end) as an unsigned number, most significant first; bits past the buffer read as 0.
std::uint32_t readUint(ByteView data, std::uint64_t start, std::uint64_t end);
/// One ue(v) code at bit `pos`: the position after it and its value; empty when it does not fit.
std::optional<std::pair<std::uint64_t, std::uint32_t>> readGE(ByteView data, std::uint64_t pos);

template <typename Parser>
class H26xParser {
   public:
    /// Reads the unit whose header starts at byte `pos` and appends the slice type it holds, if any.
    /// Its fields are read up to the unit's end (the next start code) and never past `data`.
    virtual void parseNal(ByteView data, std::uint32_t pos, std::vector<SliceType>& out) = 0;
    virtual ~H26xParser() = default;

    std::vector<SliceType> parse(ByteView data, bool breakOnFirst) {
        std::vector<SliceType> out;
        const auto n = static_cast<std::uint32_t>(data.size());
        std::uint32_t p = 0;
        while(p < n) {
            const std::uint32_t start = findStart(data, p);
            if(start >= n || findEnd(ByteView(data.data(), std::min<std::uint64_t>(n, std::uint64_t(start) + 4)), start) == start) break;
            if(breakOnFirst) {
                // The unit's head ends itself at the next start code, so the first slice is known
                // without walking to the end of a large unit.
                parseNal(data, start, out);
                if(!out.empty()) break;
                p = findEnd(data, start);
            } else {
                const std::uint32_t end = findEnd(data, start);
                parseNal(data, start, out);
                p = end;
            }
        }
        return out;
    }

    /// The first slice type of the buffer, the one parse(data, true) returns, without building a list.
    std::optional<SliceType> parseFirst(ByteView data);
};

class H264Parser final : public H26xParser<H264Parser> {
   public:
    void parseNal(ByteView data, std::uint32_t pos, std::vector<SliceType>& out) override;
    /// The slice type parseNal appends for the unit at `pos`, if any.
    std::optional<SliceType> readNal(ByteView data, std::uint32_t pos);
};

class H265Parser final : public H26xParser<H265Parser> {
   public:
    void parseNal(ByteView data, std::uint32_t pos, std::vector<SliceType>& out) override;
    /// The slice type parseNal appends for the unit at `pos`, if any; parameter sets are remembered.
    std::optional<SliceType> readNal(ByteView data, std::uint32_t pos);

   private:
    void parseSps(ByteView data, std::uint64_t bit);
    void parsePps(ByteView data, std::uint64_t bit);
    std::optional<SliceType> parseSlice(ByteView data, std::uint64_t bit);

    std::uint32_t nalUnitType = 0;
    std::uint32_t dependentSliceSegmentsEnabled = 0;
    std::uint32_t numExtraSliceHeaderBits = 0;
    std::uint32_t picWidthInLumaSamples = 0;
    std::uint32_t picHeightInLumaSamples = 0;
    std::uint32_t chromaFormatIdc = 0;
    std::uint32_t log2DiffMaxMinLumaCodingBlockSize = 0;
    std::uint32_t log2MinLumaCodingBlockSizeMinus3 = 0;
};

std::vector<SliceType> getTypesH264(ByteView data, bool breakOnFirst = false);
std::vector<SliceType> getTypesH265(ByteView data, bool breakOnFirst = false);

}  // namespace utility
}  // namespace zel
