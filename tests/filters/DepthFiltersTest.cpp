// The depth filter chain. Oracles: python3-opencv (the same library) for the median and speckle
// filters, bit for bit; a numpy reference written pixel by pixel from the filters' rules for the
// spatial and temporal filters (tests/filters/depth_filters_reference.py); the persistency rules'
// table for every mode, history and frame slot.
#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "FilterFrames.hpp"
#include "betautil/NumpyOracle.hpp"
#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "support/TestUtil.hpp"

namespace zel {
namespace {

using impl::DepthFilterChain;
using impl::makeDepthFilter;
namespace params = filters::params;
using Type = ImgFrame::Type;
using test::frameOf;
using test::pixelsOf;

// Runs the median, speckle, spatial and temporal depth filters, alone and as a chain, on synthetic
// frames and compares the pixels with Python references or with rules written out here. The usual
// path is to generate pixels, wrap them in a frame, send the frame's bytes to the reference, run
// the filter and compare. The reference has to be asked first, because a filter leaves its result
// in the frame it is given. The temporal tests pass a series of frames through one filter object,
// since its history lives there. The chain tests cover which configuration updates are applied,
// skipped, refused or thrown back.
std::vector<std::uint8_t> bytesOf(const std::vector<std::shared_ptr<ImgFrame>>& frames) {
    std::vector<std::uint8_t> bytes;
    for(const auto& f : frames) bytes.insert(bytes.end(), f->getData().begin(), f->getData().end());
    return bytes;
}

// Depth-like pixels: smooth values with noise, holes and isolated specks.
std::vector<std::uint16_t> depthPixels(std::uint32_t width, std::uint32_t height, std::uint16_t top, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-4, 4);
    std::uniform_int_distribution<int> chance(0, 99);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height);
    for(std::uint32_t y = 0; y < height; ++y) {
        for(std::uint32_t x = 0; x < width; ++x) {
            // Two random numbers are drawn for every pixel, also where the value is then replaced,
            // so the pattern of holes and specks depends only on the seed and the frame size.
            const int roll = chance(random);
            // With top 4000 the smooth part runs from 2000 to 2999 before the noise of up to 4.
            // With top 65535 it starts at 32767 and so crosses the point where a signed 16-bit
            // reading turns negative. The top must be at least 4, or the remainder divides by
            // zero.
            int value = static_cast<int>(top / 2 + (x * 3 + y * 2) % (top / 4)) + noise(random);
            // About 12 pixels in 100 become holes. One in 100 becomes the largest value and one in
            // 100 becomes 1, which are the isolated specks.
            if(roll < 12) value = 0;
            if(roll == 99) value = top - 1;
            if(roll == 98) value = 1;
            // The result is at most top - 1, so with a top of 250 or 255 it still fits the single
            // byte of a RAW8 pixel.
            pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint16_t>(std::clamp(value, 0, top - 1));
        }
    }
    return pixels;
}

// Reads the script afresh on each call. A file that cannot be opened gives empty text and no error
// here, so the trouble shows only when the appended call names a function that nothing defines.
std::string referenceScript() {
    std::ifstream file(std::string(ZELVIO_SOURCE_DIR) + "/tests/filters/depth_filters_reference.py");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Appends one call to the reference script and parses what it prints as hexadecimal words
// separated by white space, so "1f4" becomes 500. The input bytes carry no size or type, which is
// why each call has to spell out both.
std::vector<std::uint16_t> reference(const std::string& call, const std::vector<std::uint8_t>& input) {
    const auto output = test::runPython(referenceScript() + "\n" + call + "\n", input);
    std::vector<std::uint16_t> values;
    std::istringstream words(output);
    std::string word;
    while(words >> word) {
        try {
            values.push_back(static_cast<std::uint16_t>(std::stoul(word, nullptr, 16)));
        } catch(const std::exception&) {
            // The whole output is shown, because a word that does not parse is likely part of a
            // Python message. The empty result then fails the caller's comparison as well.
            ADD_FAILURE() << "reference said: " << output;
            return {};
        }
    }
    return values;
}

// Every type other than RAW16 maps to one byte per pixel, so this holds only for the RAW8 and
// RAW16 frames the tests pass in.
const char* dtype(Type type) {
    return type == Type::RAW16 ? "np.uint16" : "np.uint8";
}

// The usual exclusive upper limit for generated pixels: 250 keeps RAW8 values within a byte, and
// 4000 keeps RAW16 values far below the signed limit of 32767.
std::uint16_t topOf(Type type) {
    return type == Type::RAW16 ? 4000 : 250;
}

TEST(DepthFilters, MedianAndSpeckleEqualOpenCv) {
    struct Case {
        filters::FilterParams params;
        // The call repeats the size and the parameters as text, so a change to the width, height
        // or params of a case has to be made here too, or the two sides filter different things.
        std::string call;
        std::uint32_t width = 37;
        std::uint32_t height = 23;
        std::uint16_t top = 0;  // 0: the type's usual largest value
    };
    for(const auto type : {Type::RAW8, Type::RAW16}) {
        SCOPED_TRACE(type == Type::RAW16 ? "RAW16" : "RAW8");
        const std::string d = dtype(type);
        // The largest value the pixel type can hold. Cases that use it generate pixels over a far
        // wider range than topOf gives.
        const std::uint16_t full = type == Type::RAW16 ? 65535 : 255;
        const Case cases[] = {
            {params::MedianFilter::KERNEL_3X3, "median(" + d + ", 37, 23, 3)"},
            {params::MedianFilter::KERNEL_5X5, "median(" + d + ", 37, 23, 5)"},
            {params::SpeckleFilter{true, 20, 2}, "speckle(" + d + ", 37, 23, 20, 2.0)"},
            {params::SpeckleFilter{true, 3, 40}, "speckle(" + d + ", 37, 23, 3, 40.0)"},
            // Values over the whole range (16-bit depth is read as signed), regions that wind
            // through several rows, and a frame wider than it is high.
            {params::SpeckleFilter{true, 6, 1500}, "speckle(" + d + ", 90, 41, 6, 1500.0)", 90, 41, full},
            {params::SpeckleFilter{true, 40, 30000}, "speckle(" + d + ", 90, 41, 40, 30000.0)", 90, 41, full},
            {params::SpeckleFilter{true, 0, 2}, "speckle(" + d + ", 37, 23, 0, 2.0)"},
            {params::SpeckleFilter{true, 30, 0}, "speckle(" + d + ", 37, 23, 30, 0.0)"},
            // The largest threshold joins any two neighbours, as the widest difference does (it used to
            // wrap to a negative one that joined none).
            {params::SpeckleFilter{true, 40, 4294967295U}, "speckle(" + d + ", 90, 41, 40, 65535.0)", 90, 41, full},
            // Large regions that wind through many rows and merge with regions found earlier.
            {params::SpeckleFilter{true, 500, 6}, "speckle(" + d + ", 160, 90, 500, 6.0)", 160, 90},
        };
        for(const auto& c : cases) {
            SCOPED_TRACE(c.call);
            auto frame = frameOf(type, c.width, c.height, depthPixels(c.width, c.height, c.top != 0 ? c.top : topOf(type), 7));
            // The reference needs the pixels as they are before filtering; after process the same
            // frame holds the result.
            const auto expected = reference(c.call, bytesOf({frame}));
            makeDepthFilter(c.params)->process(frame);
            EXPECT_EQ(pixelsOf(*frame), expected);
        }
        // One median filter over frame after frame: from the second frame on, the buffer it keeps
        // holds the frame before. A frame whose payload another holder shares is filtered in that
        // payload, which the other holder then reads too.
        {
            const auto median = makeDepthFilter(params::MedianFilter::KERNEL_5X5);
            // A different seed for each frame makes leftovers from the frame before differ from
            // the right pixels, so a stale buffer shows up as a mismatch.
            for(const unsigned seed : {11u, 12u, 13u}) {
                auto frame = frameOf(type, 37, 23, depthPixels(37, 23, topOf(type), seed));
                const auto expected = reference("median(" + d + ", 37, 23, 5)", bytesOf({frame}));
                median->process(frame);
                EXPECT_EQ(pixelsOf(*frame), expected) << "frame " << seed - 10 << " through one filter";
            }
            auto frame = frameOf(type, 37, 23, depthPixels(37, 23, topOf(type), 14));
            // This second owner keeps the original payload alive through the call. Had the filter
            // put another buffer into the frame, the two pointers would differ in the last check.
            const std::shared_ptr<zel::Memory> sharer = frame->data;
            const auto expected = reference("median(" + d + ", 37, 23, 5)", bytesOf({frame}));
            median->process(frame);
            EXPECT_EQ(pixelsOf(*frame), expected);
            EXPECT_EQ(frame->data, sharer) << "a shared payload stays the frame's";
        }
        // Columns: a step of 2 down each column joins, a step of 3 along a row does not, except where a
        // pixel repeats the one before; holes cut the columns into pieces on both sides of the size
        // limit. The filter labels such frames transposed.
        {
            std::mt19937 random(5);
            std::uniform_int_distribution<int> chance(0, 99);
            const std::uint32_t width = 60, height = 50;
            std::vector<std::uint16_t> columns(static_cast<std::size_t>(width) * height);
            for(std::uint32_t y = 0; y < height; ++y) {
                for(std::uint32_t x = 0; x < width; ++x) {
                    const int roll = chance(random);
                    // Values start at 20, so no regular pixel looks like a hole. For RAW8 the
                    // remainder is taken by 230, and where it wraps, as between 229 and 1, the
                    // large jump cuts the column even without a hole.
                    std::uint16_t value = static_cast<std::uint16_t>(20 + (3 * x + 2 * y) % (topOf(type) - 20));
                    // Column 0 is left out because the pixel before it would belong to the row
                    // above or, in the first row, lie outside the vector. The copied neighbour may
                    // itself be a hole.
                    if(roll < 3 && x > 0) value = columns[static_cast<std::size_t>(y) * width + x - 1];
                    // Holes are applied after the repeats and take about 12 pixels in 100, which
                    // breaks the columns into pieces of varied length.
                    if(roll >= 88) value = 0;
                    columns[static_cast<std::size_t>(y) * width + x] = value;
                }
            }
            for(const auto& [size, call] : {std::make_pair(6U, "speckle(" + d + ", 60, 50, 6, 2.0)"), std::make_pair(25U, "speckle(" + d + ", 60, 50, 25, 2.0)")}) {
                SCOPED_TRACE(call);
                // The frame is rebuilt for each size, since the run before has already removed
                // regions from its own copy.
                auto frame = frameOf(type, width, height, columns);
                const auto expected = reference(call, bytesOf({frame}));
                makeDepthFilter(params::SpeckleFilter{true, size, 2})->process(frame);
                EXPECT_EQ(pixelsOf(*frame), expected);
            }
        }
        // Regions of exactly the largest speckle size and one pixel more, one joined only through
        // its bottom row, a step of exactly the largest difference and one beyond it.
        const std::vector<std::uint16_t> regions = {
            90, 91, 0,  0,  50, 50, 0,  7,  //
            0,  92, 0,  0,  50, 0,  0,  7,  //
            0,  0,  0,  50, 50, 0,  0,  0,  //
            30, 32, 35, 0,  0,  0,  9,  0,  //
            0,  0,  0,  0,  20, 20, 20, 20,
        };
        // With size 3 the region 90, 91, 92 has exactly three pixels and goes, while the four 20s
        // stay. With size 4 the 20s go too and only the five 50s remain. In the row 30, 32, 35 the
        // step of 2 joins and the step of 3 does not, which leaves a pair and a single pixel, both
        // removed.
        for(const auto& [size, call] : {std::make_pair(3U, "speckle(" + d + ", 8, 5, 3, 2.0)"), std::make_pair(4U, "speckle(" + d + ", 8, 5, 4, 2.0)")}) {
            SCOPED_TRACE(call);
            auto frame = frameOf(type, 8, 5, regions);
            const auto expected = reference(call, bytesOf({frame}));
            makeDepthFilter(params::SpeckleFilter{true, size, 2})->process(frame);
            EXPECT_EQ(pixelsOf(*frame), expected);
        }
    }
}

TEST(DepthFilters, SpatialEqualsTheReference) {
    struct Case {
        std::uint32_t width, height;
        // The values stand in the order enable, hole filling radius, alpha, delta, iterations. The
        // reference takes alpha, delta, iterations, radius, so the two lists cannot be matched by
        // position.
        params::SpatialFilter params;
        const char* why;
    };
    const Case cases[] = {
        {31, 17, {true, 2, 0.5f, 3, 1}, "the defaults"},
        {31, 17, {true, 5, 0.3f, 20, 2}, "wider fill, stronger smoothing, two iterations"},
        {31, 17, {true, 1, 0.5f, 20, 1}, "radius 1 never fills"},
        {31, 17, {true, 0, 0.7f, 300, 1}, "delta keeps its low 8 bits (44)"},
        {31, 1, {true, 3, 0.5f, 20, 1}, "one row: no vertical pass"},
        {2, 9, {true, 3, 0.5f, 20, 1}, "two columns: right to left only"},
        {1, 9, {true, 3, 0.5f, 20, 1}, "one column: no horizontal pass"},
        {31, 17, {true, 3, 0.5f, 20, 0}, "no iterations"},
        {150, 40, {true, 2, 0.5f, 20, 2}, "wider than two strips of columns, rows in several bands"},
        {45, 70, {true, 3, 0.6f, 255, 3}, "three strips of rows, the last one partial; any difference below 255 smooths"},
    };
    for(const auto type : {Type::RAW8, Type::RAW16}) {
        for(const auto& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (type == Type::RAW16 ? " RAW16" : " RAW8"));
            auto frame = frameOf(type, c.width, c.height, depthPixels(c.width, c.height, topOf(type), 11));
            std::ostringstream call;
            // Nine significant digits identify a float exactly. With the stream's default of six,
            // 0.3f would be written as 0.3 and Python would smooth with a slightly different
            // alpha.
            call.precision(9);
            // The radius goes through int because a stream would print an 8-bit value as a
            // character and not as a number.
            call << "spatial(" << dtype(type) << ", " << c.width << ", " << c.height << ", " << c.params.alpha << ", " << c.params.delta << ", "
                 << c.params.numIterations << ", " << int(c.params.holeFillingRadius) << ")";
            const auto expected = reference(call.str(), bytesOf({frame}));
            makeDepthFilter(c.params)->process(frame);
            EXPECT_EQ(pixelsOf(*frame), expected);
        }
    }
}

// States the hole rules as literal pixels, independent of the Python reference. With the radius at
// 2 a run of holes gets one pixel filled, and at 1 it gets none.
TEST(DepthFilters, SpatialHoleFillingByHand) {
    struct Case {
        std::vector<std::uint16_t> row;
        std::uint8_t radius;
        std::vector<std::uint16_t> expected;
        const char* why;
    };
    const Case cases[] = {
        {{500, 0, 0, 0}, 2, {500, 500, 0, 0}, "radius 2 fills the first hole after a valid pixel"},
        {{500, 0, 0, 0}, 1, {500, 0, 0, 0}, "radius 1 fills nothing"},
        {{0, 1, 800}, 2, {0, 800, 800}, "right to left, a 1 next to a valid pixel is a hole"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A frame one row high has no vertical pass, so the expected values come from the two
        // horizontal directions alone. In the last case the 800 moves left onto the 1, and the
        // outer hole stays because the radius allows only one fill.
        auto frame = frameOf(Type::RAW16, static_cast<std::uint32_t>(c.row.size()), 1, c.row);
        makeDepthFilter(params::SpatialFilter{true, c.radius, 0.5f, 3, 1})->process(frame);
        EXPECT_EQ(pixelsOf(*frame), c.expected);
    }
}

TEST(DepthFilters, TemporalEqualsTheReferenceOverManyFrames) {
    // 209 pixels end with one pixel after the last group of 8, 63 pixels with seven.
    for(const auto& [width, height] : {std::make_pair(19U, 11U), std::make_pair(9U, 7U)}) {
        for(const auto type : {Type::RAW8, Type::RAW16}) {
            // The modes in between are left to the persistence test further down, which goes
            // through all nine. Here the interest is in smoothing and persistence acting together
            // on noisy frames.
            for(const int mode : {0, 2, 4, 6, 8}) {
                SCOPED_TRACE(std::string(type == Type::RAW16 ? "RAW16" : "RAW8") + " mode " + std::to_string(mode) + " width " + std::to_string(width));
                std::vector<std::shared_ptr<ImgFrame>> frames;
                // Twelve frames are more than the eight a pixel's history covers, so the oldest
                // entries are overwritten during the run.
                for(unsigned t = 0; t < 12; ++t) frames.push_back(frameOf(type, width, height, depthPixels(width, height, topOf(type), 100 + t)));
                // Holes come and go across frames, so the history and its persistence both take part.
                const auto expected = reference("temporal(" + std::string(dtype(type)) + ", " + std::to_string(width) + ", " + std::to_string(height) + ", 12, " +
                                                    std::to_string(mode) + ", 0.4, 5)",
                                                bytesOf(frames));
                // A new filter for each mode, size and type keeps the history of one run out of
                // the next, while all twelve frames of a run go through the same object in order.
                auto filter = makeDepthFilter(params::TemporalFilter{true, static_cast<params::TemporalFilter::PersistencyMode>(mode), 0.4f, 5});
                std::vector<std::uint16_t> got;
                for(auto& frame : frames) {
                    filter->process(frame);
                    const auto pixels = pixelsOf(*frame);
                    // The outputs are strung together in frame order to match the single list the
                    // reference prints for the whole series.
                    got.insert(got.end(), pixels.begin(), pixels.end());
                }
                EXPECT_EQ(got, expected);
            }
        }
    }
}

// Shows on one pixel that the difference has to be strictly below delta for smoothing. Going from
// 100 to 110 with delta 20 gives the average 105, while delta 10 is reached exactly and the new
// value is taken unchanged.
TEST(DepthFilters, TemporalSmoothingAndRestart) {
    struct Case {
        std::int32_t delta;
        std::uint16_t expected;
        const char* why;
    };
    const Case cases[] = {
        {20, 105, "trunc(0.5 x 110 + 0.5 x 100)"},
        {10, 110, "a difference of 10 reaches delta 10: the value is taken and the history restarts"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto filter = makeDepthFilter(params::TemporalFilter{true, params::TemporalFilter::PersistencyMode::ALWAYS, 0.5f, c.delta});
        auto first = frameOf(Type::RAW8, 1, 1, {100});
        auto second = frameOf(Type::RAW8, 1, 1, {110});
        filter->process(first);
        // With no history there is nothing to mix in, so the first frame must come out untouched
        // in both cases.
        EXPECT_EQ(pixelsOf(*first)[0], 100u) << "the first frame is taken as is";
        filter->process(second);
        EXPECT_EQ(pixelsOf(*second)[0], c.expected);
    }
}

// Every mode, every history byte and every frame slot: pixel j's validity over the eight frames before
// the check frame spells j (bit 7 the previous frame); in the check frame all are holes.
TEST(DepthFilters, TemporalPersistenceForEveryModeHistoryAndSlot) {
    // Restates the persistence rules as bit counts. The masks start at bit 7, the previous frame:
    // 0xE0 covers the last three frames, 0xF0 four, 0xF8 five and 0xC0 two. For example, history
    // 0x90 was valid one and four frames ago, so mode 2 (two of the last three) drops it and mode
    // 3 (two of the last four) keeps it.
    const auto rule = [](int mode, unsigned j) {
        const auto count = [j](unsigned mask) { return __builtin_popcount(j & mask); };
        switch(mode) {
            case 1: return j == 0xFFu;
            case 2: return count(0xE0) >= 2;
            case 3: return count(0xF0) >= 2;
            case 4: return count(0xFF) >= 2;
            case 5: return count(0xC0) >= 1;
            case 6: return count(0xF8) >= 1;
            case 7: return j != 0;
            case 8: return true;
            // Mode 0 ends up here: with persistency off a hole always stays a hole.
            default: return false;
        }
    };
    for(int mode = 0; mode <= 8; ++mode) {
        for(unsigned slot = 0; slot < 8; ++slot) {
            auto filter = makeDepthFilter(params::TemporalFilter{true, static_cast<params::TemporalFilter::PersistencyMode>(mode), 0.5f, 5});
            // The frame of holes is number 8 to 15 counted from 0, so it meets each of the eight
            // slot positions once and always has eight full frames before it.
            const unsigned check = 8 + slot;
            for(unsigned t = 0; t < check; ++t) {
                std::vector<std::uint16_t> pixels(256, 0);
                for(unsigned j = 0; j < 256; ++j) {
                    const unsigned age = check - 1 - t;  // 0 for the previous frame
                    // The age test comes first so that 7 - age cannot wrap below zero. With age 0,
                    // pixels 128 to 255 are valid; with age 7, the odd pixels are. Frames older
                    // than eight stay all holes and must not influence the result.
                    if(age < 8 && (j >> (7 - age)) & 1u) pixels[j] = 100;
                }
                auto frame = frameOf(Type::RAW8, 256, 1, pixels);
                filter->process(frame);
            }
            auto holes = frameOf(Type::RAW8, 256, 1, std::vector<std::uint16_t>(256, 0));
            filter->process(holes);
            const auto got = pixelsOf(*holes);
            for(unsigned j = 0; j < 256; ++j) {
                // The extra condition matters for mode 8, whose rule says yes to every history:
                // pixel 0 never held a value, so even there it has to remain 0.
                const bool expected = j != 0 && rule(mode, j);  // a pixel never valid has no value to keep
                // Valid pixels are 100 in every frame, so smoothing cannot change them and a kept
                // pixel is exactly 100. The test stops at the first mismatch, as one wrong rule
                // would otherwise print many lines.
                ASSERT_EQ(got[j] == 100, expected) << "mode " << mode << " slot " << slot << " history " << j;
            }
        }
    }
}

TEST(DepthFilters, ErrorsAndTexts) {
    struct Case {
        filters::FilterParams params;
        Type type;
        std::string error;
    };
    const Case cases[] = {
        {params::MedianFilter::KERNEL_7X7, Type::RAW16, "Median filter size must be <= 5, got 7"},
        {static_cast<params::MedianFilter>(4), Type::RAW16, "Median filter size must be odd, got 4"},
        {static_cast<params::MedianFilter>(-3), Type::RAW8, "Median filter size must be odd, got -3"},
        {params::MedianFilter::OFF, Type::BGR888i, test::NoError},
        {params::SpatialFilter{false, 2, 0.5f, 3, 1}, Type::NV12, test::NoError},
        {params::MedianFilter::KERNEL_3X3, Type::NV12, "Unsupported frame type. Supported types are RAW16 and RAW8."},
        {params::SpeckleFilter{true, 50, 2}, Type::GRAY8, "Unsupported frame type. Supported types are RAW16 and RAW8."},
        {params::TemporalFilter{true, params::TemporalFilter::PersistencyMode::OFF, 0.4f, 3}, Type::YUV420p,
         "Unsupported frame type. Supported types are RAW8 and RAW16."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Three values for each of the 16 pixels make the payload long enough for a three-byte
        // type such as BGR888i, so a refusal comes from the parameters or the type and not from a
        // short payload.
        auto frame = frameOf(c.type, 4, 4, std::vector<std::uint16_t>(48, 7));
        const auto before = std::vector<std::uint8_t>(frame->getData().begin(), frame->getData().end());
        // Making the filter and running it share one lambda, so the table need not say which of
        // the two throws. The disabled filters accept types that the enabled ones refuse, which
        // shows that being switched off counts before the type.
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { makeDepthFilter(c.params)->process(frame); }), c.error);
        if(c.error == test::NoError) {
            EXPECT_TRUE(std::equal(before.begin(), before.end(), frame->getData().begin())) << "a disabled filter changes nothing";
        }
    }

    EXPECT_EQ(makeDepthFilter(params::MedianFilter::KERNEL_5X5)->toString(), "MedianFilter(5)");
    auto spatial = makeDepthFilter(params::SpatialFilter{true, 2, 0.5f, 3, 1});
    // Retuning replaces all the values at once, so the text that follows must show none of those
    // the filter was made with.
    spatial->setParams(params::SpatialFilter{true, 4, 0.25f, 7, 2});
    EXPECT_EQ(spatial->toString(), R"(SpatialFilter({"alpha":0.25,"delta":7,"enable":true,"holeFillingRadius":4,"numIterations":2}))");
    EXPECT_EQ(makeDepthFilter(params::SpeckleFilter{true, 50, 2})->toString(), R"(SpeckleFilter({"differenceThreshold":2,"enable":true,"speckleRange":50}))");
    // The number at the end tells the kind of parameters handed in: 0 median, 1 spatial, 2
    // speckle, 3 temporal. A filter never turns into another kind through setParams.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { spatial->setParams(params::SpeckleFilter{}); }), "Invalid filter params. Expected SpatialFilterParams, got 2");
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { makeDepthFilter(params::SpeckleFilter{})->setParams(params::TemporalFilter{}); }),
              "Invalid filter params. Expected SpeckleFilterParams, got 3");
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { makeDepthFilter(params::TemporalFilter{})->setParams(params::MedianFilter::OFF); }),
              "Invalid filter params. Expected TemporalFilterParams, got 0");
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { makeDepthFilter(params::MedianFilter::OFF)->setParams(params::SpatialFilter{}); }),
              "Invalid filter params. Expected MedianFilterParams, got 1");
}

// Frames come from devices: a payload shorter than its size is never read past its end, and the
// temporal filter starts afresh when the size or pixel width changes.
TEST(DepthFilters, ShortPayloadsAndChangingSizes) {
    const std::vector<filters::FilterParams> all{params::MedianFilter::KERNEL_3X3, params::SpatialFilter{true, 2, 0.5f, 3, 1}, params::SpeckleFilter{true, 5, 2},
                                                 params::TemporalFilter{true, params::TemporalFilter::PersistencyMode::ALWAYS, 0.4f, 3}};
    DepthFilterChain chain(all);
    auto shortFrame = frameOf(Type::RAW16, 8, 8, std::vector<std::uint16_t>(40, 300));  // 40 of 64 pixels
    EXPECT_FALSE(impl::holdsWholeFrame(*shortFrame));
    // The chain returns a null frame for a payload that is too short, so a caller has to check the
    // result before using it.
    EXPECT_EQ(chain.run(shortFrame), nullptr);
    // Filters used without the chain meet the same short frame and must cope by themselves. Only
    // the absence of an exception is checked, not the pixels.
    for(const auto& p : all) EXPECT_NO_THROW(makeDepthFilter(p)->process(shortFrame));

    // In mode ALWAYS a hole takes any value the history holds for it. The all-zero second frame
    // can therefore stay zero only if the 100s of the smaller frame were discarded.
    auto temporal = makeDepthFilter(params::TemporalFilter{true, params::TemporalFilter::PersistencyMode::ALWAYS, 0.5f, 20});
    auto small = frameOf(Type::RAW8, 2, 2, {100, 100, 100, 100});
    temporal->process(small);
    auto large = frameOf(Type::RAW16, 4, 4, std::vector<std::uint16_t>(16, 0));
    temporal->process(large);
    EXPECT_EQ(pixelsOf(*large), std::vector<std::uint16_t>(16, 0)) << "a new size keeps nothing of the old history";
}

TEST(DepthFilterChain, NewChainsUpdatesAndRefusedUpdates) {
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    spdlog::logger logger("chain", sink);
    // spdlog loggers start at level info, so this lets debug messages reach the captured text as
    // well.
    logger.set_level(spdlog::level::debug);

    DepthFilterChain chain({params::MedianFilter::KERNEL_3X3, params::SpatialFilter{true, 2, 0.5f, 3, 1}, params::SpeckleFilter{true, 50, 2}});
    EXPECT_EQ(chain.toString(),
              R"(MedianFilter(3) | SpatialFilter({"alpha":0.5,"delta":3,"enable":true,"holeFillingRadius":2,"numIterations":1}) | )"
              R"(SpeckleFilter({"differenceThreshold":2,"enable":true,"speckleRange":50}) | )");

    ImageFiltersConfig update;
    // Index 0 is valid and 7 is not. The valid entry still takes effect, while the other one is
    // only logged and the chain keeps its three filters.
    update.filterIndices = {0, 7};
    update.filterParams = {params::MedianFilter::KERNEL_5X5, params::MedianFilter::OFF};
    chain.apply(update, logger);
    EXPECT_EQ(chain.size(), 3u);
    // The first 18 characters are exactly the median filter's text and the separator after it.
    EXPECT_EQ(chain.toString().substr(0, 18), "MedianFilter(5) | ");
    EXPECT_NE(lines.str().find("ImageFilters: Invalid filter index: 7. Should be in range [0, 3)"), std::string::npos) << lines.str();

    ImageFiltersConfig lopsided;
    // The counts are compared before anything is applied. Otherwise the first pair, index 0 with
    // OFF, would already have changed the median filter.
    lopsided.filterIndices = {0, 1};
    lopsided.filterParams = {params::MedianFilter::OFF};
    chain.apply(lopsided, logger);
    EXPECT_EQ(chain.toString().substr(0, 18), "MedianFilter(5) | ") << "a refused update changes nothing";
    EXPECT_NE(lines.str().find("update refused: 2 filter indices but only 1 filter parameters"), std::string::npos) << lines.str();

    ImageFiltersConfig mismatched;
    mismatched.filterIndices = {1};
    mismatched.filterParams = {params::SpeckleFilter{}};
    // Parameters of the wrong kind for an existing filter throw out of apply, unlike a bad index
    // or unequal counts, which are only logged. A caller has to be ready for both.
    EXPECT_EQ(test::errorOf<std::runtime_error>([&] { chain.apply(mismatched, logger); }), "Invalid filter params. Expected SpatialFilterParams, got 2");

    ImageFiltersConfig empty;
    // Without indices the parameters describe a whole new chain, so a configuration with neither
    // removes every filter.
    chain.apply(empty, logger);
    EXPECT_EQ(chain.size(), 0u);
    auto frame = frameOf(Type::RAW16, 2, 2, {1, 2, 3, 4});
    EXPECT_EQ(chain.run(frame), frame) << "an empty chain passes the very same message";
}

// Every pass sweeps the whole frame: a count near the integer's end would hold the node for days,
// so counts beyond a handful are refused where the filter is made or retuned, and a chain that is
// handed one keeps every filter it had.
TEST(DepthFilterChain, SpatialPassesBeyondTheLimitAreRefused) {
    // The limit has an upper side only: 8 is the last accepted count, while 0 and even INT_MIN are
    // taken without an error.
    const struct {
        std::int32_t passes;
        const char* error;  // what making or retuning the filter throws
    } cases[] = {
        {8, test::NoError},
        {9, "Spatial filter numIterations must be at most 8, got 9"},
        {INT_MAX, "Spatial filter numIterations must be at most 8, got 2147483647"},
        {0, test::NoError},
        {INT_MIN, test::NoError},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.passes);
        const params::SpatialFilter spatial{true, 2, 0.5f, 3, c.passes};
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { makeDepthFilter(spatial); }), c.error);
        // Each case starts from a new filter with a valid count, so retuning is tested apart from
        // making and no case inherits the values of the one before.
        auto filter = makeDepthFilter(params::SpatialFilter{true, 2, 0.5f, 3, 1});
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { filter->setParams(spatial); }), c.error);
    }

    std::ostringstream lines;
    spdlog::logger logger("chain", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    DepthFilterChain chain({params::MedianFilter::KERNEL_3X3, params::SpatialFilter{true, 2, 0.5f, 3, 1}});
    const auto before = chain.toString();
    ImageFiltersConfig fresh;
    // The refused filter comes second, after a valid one, in both configurations. Applying them
    // entry by entry would have changed the median filter before the error was met.
    fresh.filterParams = {params::MedianFilter::OFF, params::SpatialFilter{true, 2, 0.5f, 3, INT_MAX}};
    ImageFiltersConfig update;
    // The indices make this an update of the existing filters, whereas the configuration before it
    // has none and asks for a new chain. Both have to be refused as a whole.
    update.filterIndices = {0, 1};
    update.filterParams = {params::MedianFilter::KERNEL_5X5, params::SpatialFilter{true, 2, 0.5f, 3, 9}};
    for(const auto* config : {&fresh, &update}) {
        // Clearing the captured text makes sure the message found below comes from this
        // configuration and not from the one before.
        lines.str("");
        chain.apply(*config, logger);
        EXPECT_EQ(chain.toString(), before) << "a refused configuration changes no filter, not even the ones before the refused one";
        // The searched text stops before the offending number, which differs between the two
        // configurations (2147483647 and 9).
        EXPECT_NE(lines.str().find("ImageFilters: configuration refused, the filters before stay: Spatial filter numIterations must be at most 8"), std::string::npos)
            << lines.str();
    }
}

}  // namespace
}  // namespace zel
