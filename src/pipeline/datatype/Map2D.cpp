// Dense float maps: payload storage, link form and the plasma colour image.
#include "zelvio/pipeline/datatype/Map2D.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/Serialization.hpp"
#include "zelvio/utility/VectorMemory.hpp"

namespace zel {
namespace beta {
namespace {

using Bgr = std::array<std::uint8_t, 3>;

// The plasma colour map in 256 steps, each entry blue, green, red.
constexpr std::array<Bgr, 256> kPlasma = {{
    {135, 8, 13}, {136, 7, 16}, {137, 7, 19}, {138, 7, 22}, {140, 6, 25}, {141, 6, 27},
    {142, 6, 29}, {143, 6, 32}, {144, 6, 34}, {145, 6, 36}, {145, 5, 38}, {146, 5, 40},
    {147, 5, 42}, {148, 5, 44}, {149, 5, 46}, {150, 5, 47}, {151, 5, 49}, {151, 5, 51},
    {152, 4, 53}, {153, 4, 55}, {154, 4, 56}, {154, 4, 58}, {155, 4, 60}, {156, 4, 62},
    {156, 4, 63}, {157, 4, 65}, {158, 3, 67}, {158, 3, 68}, {159, 3, 70}, {159, 3, 72},
    {160, 3, 73}, {161, 3, 75}, {161, 2, 76}, {162, 2, 78}, {162, 2, 80}, {163, 2, 81},
    {163, 2, 83}, {164, 2, 85}, {164, 1, 86}, {164, 1, 88}, {165, 1, 89}, {165, 1, 91},
    {166, 1, 92}, {166, 1, 94}, {166, 1, 96}, {167, 0, 97}, {167, 0, 99}, {167, 0, 100},
    {167, 0, 102}, {168, 0, 103}, {168, 0, 105}, {168, 0, 106}, {168, 0, 108}, {168, 0, 110},
    {168, 0, 111}, {168, 0, 113}, {168, 1, 114}, {168, 1, 116}, {168, 1, 117}, {168, 1, 119},
    {168, 1, 120}, {168, 2, 122}, {168, 2, 123}, {168, 3, 125}, {168, 3, 126}, {168, 4, 128},
    {167, 4, 129}, {167, 5, 131}, {167, 5, 132}, {166, 6, 134}, {166, 7, 135}, {166, 8, 136},
    {165, 9, 138}, {165, 10, 139}, {165, 11, 141}, {164, 12, 142}, {164, 13, 143}, {163, 14, 145},
    {163, 15, 146}, {162, 16, 148}, {161, 17, 149}, {161, 19, 150}, {160, 20, 152}, {159, 21, 153},
    {159, 22, 154}, {158, 23, 156}, {157, 24, 157}, {157, 25, 158}, {156, 26, 160}, {155, 27, 161},
    {154, 29, 162}, {154, 30, 163}, {153, 31, 165}, {152, 32, 166}, {151, 33, 167}, {150, 34, 168},
    {149, 35, 170}, {148, 36, 171}, {148, 38, 172}, {147, 39, 173}, {146, 40, 174}, {145, 41, 176},
    {144, 42, 177}, {143, 43, 178}, {142, 44, 179}, {141, 46, 180}, {140, 47, 181}, {139, 48, 182},
    {138, 49, 183}, {137, 50, 184}, {136, 51, 186}, {136, 52, 187}, {135, 53, 188}, {134, 55, 189},
    {133, 56, 190}, {132, 57, 191}, {131, 58, 192}, {130, 59, 193}, {129, 60, 194}, {128, 61, 195},
    {127, 62, 196}, {126, 64, 197}, {125, 65, 198}, {124, 66, 199}, {123, 67, 200}, {122, 68, 201},
    {122, 69, 202}, {121, 70, 203}, {120, 71, 204}, {119, 73, 204}, {118, 74, 205}, {117, 75, 206},
    {116, 76, 207}, {115, 77, 208}, {114, 78, 209}, {113, 79, 210}, {113, 81, 211}, {112, 82, 212},
    {111, 83, 213}, {110, 84, 213}, {109, 85, 214}, {108, 86, 215}, {107, 87, 216}, {106, 88, 217},
    {106, 90, 218}, {105, 91, 218}, {104, 92, 219}, {103, 93, 220}, {102, 94, 221}, {101, 95, 222},
    {100, 97, 222}, {99, 98, 223}, {99, 99, 224}, {98, 100, 225}, {97, 101, 226}, {96, 102, 226},
    {95, 104, 227}, {94, 105, 228}, {93, 106, 229}, {93, 107, 229}, {92, 108, 230}, {91, 110, 231},
    {90, 111, 231}, {89, 112, 232}, {88, 113, 233}, {87, 114, 233}, {87, 116, 234}, {86, 117, 235},
    {85, 118, 235}, {84, 119, 236}, {83, 121, 237}, {82, 122, 237}, {81, 123, 238}, {81, 124, 239},
    {80, 126, 239}, {79, 127, 240}, {78, 128, 240}, {77, 129, 241}, {76, 131, 241}, {75, 132, 242},
    {75, 133, 243}, {74, 135, 243}, {73, 136, 244}, {72, 137, 244}, {71, 139, 245}, {70, 140, 245},
    {69, 141, 246}, {68, 143, 246}, {68, 144, 247}, {67, 145, 247}, {66, 147, 247}, {65, 148, 248},
    {64, 149, 248}, {63, 151, 249}, {62, 152, 249}, {62, 154, 249}, {61, 155, 250}, {60, 156, 250},
    {59, 158, 250}, {58, 159, 251}, {57, 161, 251}, {56, 162, 251}, {56, 163, 252}, {55, 165, 252},
    {54, 166, 252}, {53, 168, 252}, {52, 169, 252}, {51, 171, 253}, {51, 172, 253}, {50, 174, 253},
    {49, 175, 253}, {48, 177, 253}, {47, 178, 253}, {47, 180, 253}, {46, 181, 253}, {45, 183, 254},
    {44, 184, 254}, {44, 186, 254}, {43, 187, 254}, {42, 189, 254}, {42, 190, 254}, {41, 192, 254},
    {41, 194, 253}, {40, 195, 253}, {39, 197, 253}, {39, 198, 253}, {39, 200, 253}, {38, 202, 253},
    {38, 203, 253}, {37, 205, 252}, {37, 206, 252}, {37, 208, 252}, {37, 210, 252}, {36, 211, 251},
    {36, 213, 251}, {36, 215, 251}, {36, 216, 250}, {36, 218, 250}, {36, 220, 249}, {37, 221, 249},
    {37, 223, 248}, {37, 225, 248}, {37, 226, 247}, {37, 228, 247}, {38, 230, 246}, {38, 232, 246},
    {38, 233, 245}, {39, 235, 245}, {39, 237, 244}, {39, 238, 243}, {39, 240, 243}, {39, 242, 242},
    {38, 244, 241}, {37, 245, 241}, {36, 247, 240}, {33, 249, 240},
}};

// Shared by setMap and getVisualizationMessage, so a wrong size reads the same whether it is found
// on storing or on drawing.
constexpr char kSizeMismatch[] = "Map2D: map size does not match width*height";

// width x height without wrapping; false when the product does not fit.
bool valueCount(std::size_t width, std::size_t height, std::size_t& count) {
    // The builtin returns true on overflow, hence the negation. On false, count holds a wrapped
    // product and must not be used.
    return !__builtin_mul_overflow(width, height, &count);
}

// Copies the bytes out instead of casting the pointer, because a byte buffer need not be aligned
// for float. The index counts floats: index 3 reads bytes 12 to 15.
float valueAt(const std::uint8_t* bytes, std::size_t index) {
    float value;
    std::memcpy(&value, bytes + index * sizeof(float), sizeof(float));
    return value;
}

// A map counts as normalised when any value lies below 1 (NaN never does).
bool anyBelowOne(const std::uint8_t* bytes, std::size_t count) {
    // Zero and negative values count too, so a single 0 among large values is enough to make the
    // map normalised. An empty map is not.
    for(std::size_t i = 0; i < count; ++i) {
        if(valueAt(bytes, i) < 1.0f) return true;
    }
    return false;
}

// The low 8 bits of the value truncated toward zero; values outside the 32-bit range and NaN take 0.
std::uint8_t tableIndex(float value) {
    // Converting a float outside the target range to an integer is undefined behaviour, so the
    // range is tested first. The upper bound is exclusive because 2147483648 is a valid float but
    // one more than the largest 32-bit integer.
    if(!(value >= -2147483648.0f && value < 2147483648.0f)) return 0;
    // Larger values wrap around the table instead of stopping at its end: 255.9 gives 255, 256
    // gives 0, 300 gives 44 and -1 gives 255.
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) & 0xFFu);
}

// Each colour as four bytes (blue, green, red, then a spare), so a pixel is one four-byte copy
// that the next pixel's copy overlaps.
constexpr std::array<std::array<std::uint8_t, 4>, 256> paddedPlasma() {
    std::array<std::array<std::uint8_t, 4>, 256> padded{};
    for(std::size_t i = 0; i < padded.size(); ++i) padded[i] = {kPlasma[i][0], kPlasma[i][1], kPlasma[i][2], 0};
    return padded;
}
// Built at compile time, so colouring pays nothing for the padding at run time.
constexpr std::array<std::array<std::uint8_t, 4>, 256> kPaddedPlasma = paddedPlasma();

std::vector<std::uint8_t> colourize(const std::uint8_t* bytes, std::size_t count) {
    // One scale serves the whole map. For {0, 0.5, 1} it is 255 and the indices are 0, 127 and
    // 255; for {1, 40, 200} it is 1 and the values are the indices themselves.
    const float scale = anyBelowOne(bytes, count) ? 255.0f : 1.0f;
    // Coloured a block at a time into a small buffer and appended, so the image's storage is
    // written once rather than zeroed first.
    constexpr std::size_t kBlock = 1024;
    std::uint8_t indices[kBlock];
    // The extra byte takes the spare of the last pixel: in a full block pixel 1023 starts at 3069,
    // and its four-byte copy ends at 3072.
    std::uint8_t block[kBlock * 3 + 1];
    std::vector<std::uint8_t> pixels;
    pixels.reserve(count * 3);
    for(std::size_t done = 0; done < count; done += kBlock) {
        // The last block may be short: 2500 values are done as 1024, 1024 and 452.
        const std::size_t n = std::min(kBlock, count - done);
        for(std::size_t i = 0; i < n; ++i) indices[i] = tableIndex(valueAt(bytes, done + i) * scale);
        std::uint8_t* out = block;
        // Writes four bytes but moves on by three, so each spare is overwritten by the next
        // pixel's blue.
        for(std::size_t i = 0; i < n; ++i, out += 3) std::memcpy(out, kPaddedPlasma[indices[i]].data(), 4);
        // Takes n * 3 bytes, which leaves out the spare after the last pixel.
        pixels.insert(pixels.end(), block, block + n * 3);
    }
    return pixels;
}

}  // namespace

Map2D::Map2D(const std::vector<float>& map, std::size_t width, std::size_t height) {
    setMap(map, width, height);
}

Map2D::~Map2D() = default;

void Map2D::setMap(span<const float> map, std::size_t newWidth, std::size_t newHeight) {
    std::size_t count = 0;
    // Checked before anything changes, so a refused map leaves the old values and size in place.
    // The order of the two tests matters, as count is only valid once valueCount succeeds.
    if(!valueCount(newWidth, newHeight, count) || count != map.size()) throw std::runtime_error(kSizeMismatch);
    const std::size_t byteCount = count * sizeof(float);
    if(data && data.use_count() == 1) {
        // Sole owner: the memory may be resized in place (a shared-memory file is truncated anew).
        data->setSize(byteCount);
    } else {
        // A copy (transformTo) or a sent message holds this memory too and must keep its values.
        data = std::make_shared<VectorMemory>(byteCount);
    }
    // An empty map may come with null pointers, which memcpy must not be given even for zero
    // bytes.
    if(byteCount != 0) std::memcpy(data->getData().data(), map.data(), byteCount);
    width = newWidth;
    height = newHeight;
}

void Map2D::setMap(const std::vector<float>& map, std::size_t newWidth, std::size_t newHeight) {
    setMap(span<const float>(map), newWidth, newHeight);
}

// Returns a copy of its own, so changing the vector does not touch the message. The length comes
// from the stored bytes, not from width and height, and trailing bytes too few for a float are
// dropped: 10 bytes give 2 values.
std::vector<float> Map2D::getMap() const {
    const auto bytes = getData();
    std::vector<float> values(bytes.size() / sizeof(float));
    if(!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::size_t Map2D::getWidth() const {
    return width;
}

std::size_t Map2D::getHeight() const {
    return height;
}

void Map2D::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Map2D::getDatatype() const {
    return DatatypeEnum::Map2D;
}

// Builds a colour frame of the map's size with its timestamps, sequence number and, when set, its
// transformation, so the picture can be matched to the message it came from.
Buffer::VisualizationMessage Map2D::getVisualizationMessage() const {
    const auto bytes = getData();
    const std::size_t count = bytes.size() / sizeof(float);
    std::size_t promised = 0;
    // A decoded map's size fields come from the packet's metadata, its values from the packet's data.
    if(!valueCount(width, height, promised) || promised > count) throw std::runtime_error(kSizeMismatch);
    constexpr std::size_t kFrameLimit = std::numeric_limits<std::uint32_t>::max();
    // Frame sizes are 32-bit and the stride is three times the width, so the width gets the
    // tighter limit, 1431655765. Dividing the limit avoids a multiplication that could itself
    // wrap.
    if(width > kFrameLimit / 3 || height > kFrameLimit) throw std::runtime_error("Map2D: map size does not fit an image frame");

    auto frame = std::make_shared<ImgFrame>();
    frame->setTimestamp(getTimestamp());
    frame->setTimestampDevice(getTimestampDevice());
    frame->setSequenceNum(getSequenceNum());
    if(transformation) frame->setTransformation(*transformation);
    frame->setType(ImgFrame::Type::BGR888i);
    frame->setSize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    // Rows are packed with no padding, as colourize writes them: a width of 640 gives a stride of
    // 1920 bytes.
    frame->setStride(static_cast<std::uint32_t>(width * 3));
    frame->setData(colourize(bytes.data(), count));
    return frame;
}

// Replaces only the attached transformation; the values, width and height stay as they are and
// nothing is resampled.
void Map2D::transformToInternal(const ImgTransformation& target) {
    // Called just for its check, so the returned transformation is ignored; it must run before the
    // next line sets a new one.
    detail::requireTransformation(*this, "Source transformation is not set, cannot transform map.");
    setTransformation(target);
}

}  // namespace beta
}  // namespace zel
