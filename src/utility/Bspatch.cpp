// The BSDIFF40 patch applier: three bzip2 blocks (control, diff, extra) replayed over the old image.
#include "zelvio/utility/Bspatch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The magic fills bytes 0 to 7, and three eight-byte numbers follow: the control length at 8, the
// diff length at 16 and the new size at 24. The blocks therefore start at byte 32. The extra
// block's length is not stored; it is whatever the other two leave.
constexpr std::int64_t HeaderSize = 32;
constexpr char Magic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

// Eight bytes, little-endian sign-magnitude: the low 63 bits hold the magnitude, the top bit the sign.
struct SignMagnitude {
    std::uint64_t magnitude;
    bool negative;
};

// Goes from the last byte down so that byte 0 ends up lowest. The bytes 05 00 00 00 00 00 00 80
// give magnitude 5 and negative true, that is -5.
SignMagnitude readNumber(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for(int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return {value & ~(std::uint64_t(1) << 63), (value >> 63) != 0};
}

// The magnitude has at most 63 bits, so neither the cast nor the negation can overflow, and a
// negative zero becomes plain 0.
std::int64_t toSigned(SignMagnitude number) {
    const auto magnitude = static_cast<std::int64_t>(number.magnitude);
    return number.negative ? -magnitude : magnitude;
}

// The size is tested before the magic is compared, so a short patch is never read past its end.
// Once this holds, the numbers at offsets 8, 16 and 24 can be read too.
bool headerValid(const std::uint8_t* patch, std::int64_t patchSize) {
    return patch != nullptr && patchSize >= HeaderSize && std::memcmp(patch, Magic, sizeof(Magic)) == 0;
}

// Decompresses one block into a buffer of `capacity` bytes and shrinks it to what came out.
bool decompress(const std::uint8_t* source, std::int64_t sourceSize, std::uint32_t capacity, std::vector<std::uint8_t>& out) {
    if(sourceSize > std::numeric_limits<std::int32_t>::max()) return false;
    // One spare byte, so even an empty block has a real buffer to decompress into.
    out.resize(static_cast<std::size_t>(capacity) + 1);
    // Holds the room on the way in and the byte count on the way out. A block that needs more than
    // `capacity` ends in a status other than BZ_OK.
    unsigned int length = capacity;
    const int status = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()),
                                                  &length,
                                                  const_cast<char*>(reinterpret_cast<const char*>(source)),
                                                  static_cast<unsigned int>(sourceSize),
                                                  0,
                                                  0);
    if(status != BZ_OK) return false;
    // The replay takes the vector's size as the end of the block's data, so it has to be the true
    // length.
    out.resize(length);
    out.shrink_to_fit();
    return true;
}

// Reads the next control number; false when the control block ends early.
bool nextControl(const std::vector<std::uint8_t>& control, std::size_t& position, std::int64_t& value) {
    // The position grows by 8 only after this test, so it never passes the size and the unsigned
    // subtraction cannot wrap.
    if(control.size() - position < 8) return false;
    value = toSigned(readNumber(control.data() + position));
    position += 8;
    return true;
}

}  // namespace

extern "C" std::int64_t bspatch_mem_get_newsize(const std::uint8_t* patch, std::int64_t patchSize) {
    if(!headerValid(patch, patchSize)) return -1;
    const auto newSize = readNumber(patch + 24);
    if(newSize.negative && newSize.magnitude != 0) return -1;
    return static_cast<std::int64_t>(newSize.magnitude);
}

// Returns 0 when the whole image was built and -1 otherwise, by which time part of `newData` may
// already be written. `newData` needs room for the size bspatch_mem_get_newsize reports and must
// not overlap `oldData`, which is read between writes.
extern "C" int bspatch_mem(const std::uint8_t* oldData, std::int64_t oldSize, const std::uint8_t* patch, std::int64_t patchSize, std::uint8_t* newData) {
    if(!headerValid(patch, patchSize) || oldSize < 0 || (oldSize > 0 && oldData == nullptr)) return -1;
    const auto controlNumber = readNumber(patch + 8);
    const auto diffNumber = readNumber(patch + 16);
    const auto newNumber = readNumber(patch + 24);
    if(controlNumber.negative && controlNumber.magnitude != 0) return -1;
    if(diffNumber.negative && diffNumber.magnitude != 0) return -1;
    if(newNumber.negative && newNumber.magnitude != 0) return -1;
    const auto controlLength = static_cast<std::int64_t>(controlNumber.magnitude);
    const auto diffLength = static_cast<std::int64_t>(diffNumber.magnitude);
    const auto newSize = static_cast<std::int64_t>(newNumber.magnitude);

    // Every length is checked against what is left, so no sum can overflow.
    const std::int64_t afterHeader = patchSize - HeaderSize;
    if(controlLength > afterHeader || diffLength > afterHeader - controlLength) return -1;
    // Each block may expand to four times the output, counted in 32 bits.
    if(newSize > std::numeric_limits<std::uint32_t>::max() / 4) return -1;
    if(newSize > 0 && newData == nullptr) return -1;
    const auto capacity = static_cast<std::uint32_t>(newSize * 4);

    const std::uint8_t* controlBlock = patch + HeaderSize;
    const std::uint8_t* diffBlock = controlBlock + controlLength;
    const std::uint8_t* extraBlock = diffBlock + diffLength;
    const std::int64_t extraLength = afterHeader - controlLength - diffLength;

    std::vector<std::uint8_t> control, diff, extra;
    if(!decompress(controlBlock, controlLength, capacity, control)) return -1;
    if(!decompress(diffBlock, diffLength, capacity, diff)) return -1;
    if(!decompress(extraBlock, extraLength, capacity, extra)) return -1;
    // Comes after the decompression, so a damaged block is refused even when the new image is
    // empty.
    if(newSize == 0) return 0;

    std::size_t controlPosition = 0, diffPosition = 0, extraPosition = 0;
    std::int64_t oldPosition = 0, newPosition = 0;
    // Each round takes three numbers: x bytes of diff are added to old bytes, y bytes of extra are
    // copied as they are, then the old position moves by z. A round with x and y both 0 still uses
    // up 24 control bytes, so the loop ends.
    while(newPosition < newSize) {
        std::int64_t x = 0, y = 0, z = 0;
        if(!nextControl(control, controlPosition, x) || !nextControl(control, controlPosition, y) || !nextControl(control, controlPosition, z)) {
            return -1;
        }
        if(x < 0 || y < 0 || x > newSize - newPosition) return -1;
        if(static_cast<std::uint64_t>(x) > diff.size() - diffPosition) return -1;

        if(x > 0) std::memcpy(newData + newPosition, diff.data() + diffPosition, static_cast<std::size_t>(x));
        diffPosition += static_cast<std::size_t>(x);
        // Only the part of the run that lies inside the old image takes the old bytes.
        std::int64_t first = 0, last = x;
        // With oldPosition -3 and x 10, first is 3: three bytes stay pure diff and the fourth
        // takes oldData[0]. Comparing with -x first avoids negating the lowest 64-bit value.
        if(oldPosition < 0) first = oldPosition < -x ? x : -oldPosition;
        if(oldPosition >= oldSize) {
            last = 0;
        } else {
            std::int64_t room = 0;
            // The subtraction overflows only for a far negative position, where the room exceeds
            // any x, so the largest value serves.
            if(__builtin_sub_overflow(oldSize, oldPosition, &room)) room = std::numeric_limits<std::int64_t>::max();
            last = std::min(last, room);
        }
        // The sum wraps at 256: a diff byte of 250 and an old byte of 10 give 4.
        for(std::int64_t i = first; i < last; ++i) newData[newPosition + i] = static_cast<std::uint8_t>(newData[newPosition + i] + oldData[oldPosition + i]);
        newPosition += x;
        if(__builtin_add_overflow(oldPosition, x, &oldPosition)) return -1;

        if(y > newSize - newPosition || static_cast<std::uint64_t>(y) > extra.size() - extraPosition) return -1;
        if(y > 0) std::memcpy(newData + newPosition, extra.data() + extraPosition, static_cast<std::size_t>(y));
        extraPosition += static_cast<std::size_t>(y);
        newPosition += y;
        // z may be negative and may lead outside the old image; the next round clips its run to
        // fit.
        if(__builtin_add_overflow(oldPosition, z, &oldPosition)) return -1;
    }
    return 0;
}
