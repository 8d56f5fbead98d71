// The stereo engine's post-processing on small frames. Oracle: the numpy and python3-opencv
// reference written from the rules (tests/depthnodes/stereo_postprocessing_reference.py over
// tests/filters/depth_filters_reference.py): decimation by blocks in each mode, and the 7 x 7
// median as numpy's median of each edge-padded window, on frames whose sizes reach the odd paths
// (partial blocks, rows narrower than a group of eight, a last group that overlaps the one before).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FilterFrames.hpp"
#include "betautil/NumpyOracle.hpp"
#include "pipeline/node/host/filters/StereoPostProcessing.hpp"
#include "support/TestUtil.hpp"

namespace zel {
namespace {

using impl::DecimationMode;
using impl::StereoPostProcessing;
using Type = ImgFrame::Type;
using test::frameOf;
using test::pixelsOf;
using Filter = StereoDepthConfig::PostProcessing::Filter;
namespace params = filters::params;

// Disparity-like pixels: a slope with noise and a fifth of them holes, a few blocks all holes.
std::vector<std::uint16_t> disparityPixels(std::uint32_t width, std::uint32_t height, std::uint16_t top) {
    // The seed is fixed, so with one standard library each run draws the same frame. Another
    // library may map the draws differently, which does no harm: the reference is computed from
    // the very frame the test builds, not from stored numbers.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(-6, 6);
    std::uniform_int_distribution<int> chance(0, 99);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height);
    for(std::uint32_t y = 0; y < height; ++y) {
        for(std::uint32_t x = 0; x < width; ++x) {
            // The chance is drawn first, before the corner test, so each pixel takes one draw from
            // `chance` and one from `noise` whatever its position. The top left 4 x 4 corner is
            // holes throughout, which gives a block without a single non-zero pixel at each factor
            // used below: four such blocks at factor 2, one at 3 and one at 4.
            const bool hole = chance(random) < 20 || (x < 4 && y < 4);
            // With a top of 3000 the slope starts at 1000 and wraps after 1500 steps, so values
            // lie in 1000 to 2499 before the noise of up to 6 either way. With 250 they lie in 83
            // to 207, which still fits 8 bits with noise. The sum is unsigned, so it is cast to
            // int before a negative noise is added.
            const int value = static_cast<int>(top / 3 + (x * 5 + y * 3) % (top / 2)) + noise(random);
            // The lower bound of 1 keeps 0 for holes alone: noise can never turn a measured pixel
            // into one.
            pixels[static_cast<std::size_t>(y) * width + x] = hole ? 0 : static_cast<std::uint16_t>(std::clamp(value, 1, top - 1));
        }
    }
    return pixels;
}

// Reads a file below the source directory whole. A file that cannot be opened gives an empty
// string and no error here, so a wrong path shows up later, when Python runs a script that lacks
// its functions.
std::string readFile(const std::string& relative) {
    std::ifstream file(std::string(ZELVIO_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The reference's frame for `post` (only decimation and the median set), and its size.
std::vector<std::uint16_t> reference(const StereoDepthConfig::PostProcessing& post, const ImgFrame& frame, std::pair<int, int>& size) {
    // The settings travel to Python as JSON, with enums as their integer values. `push_back` turns
    // the still null member into an array, so an empty filtering order would leave the key null or
    // absent rather than an empty list.
    nlohmann::json settings;
    for(const Filter f : post.filteringOrder) settings["filteringOrder"].push_back(static_cast<int>(f));
    settings["median"] = static_cast<int>(post.median);
    settings["decimationFactor"] = post.decimationFilter.decimationFactor;
    settings["decimationMode"] = static_cast<int>(post.decimationFilter.decimationMode);
    // These three are written as disabled whatever `post` holds. A configuration that switches one
    // of them on would therefore be compared with a reference that skips it.
    settings["speckle"] = {{"enable", false}};
    settings["spatial"] = {{"enable", false}};
    settings["temporal"] = {{"enable", false}};
    const auto view = frame.getData();
    const std::vector<std::uint8_t> input(view.begin(), view.end());
    // The script is both reference files followed by a call of `main`. The settings stand between
    // single quotes in Python source, which works because JSON quotes with double quotes and the
    // values here are numbers and booleans. A text value with an apostrophe or a backslash would
    // need escaping.
    const std::string script = readFile("tests/filters/depth_filters_reference.py") + "\n" + readFile("tests/depthnodes/stereo_postprocessing_reference.py")
                               + "\nmain(" + std::to_string(frame.getWidth()) + ", " + std::to_string(frame.getHeight()) + ", 1, '" + settings.dump() + "', "
                               + (frame.getType() == Type::RAW16 ? "np.uint16" : "np.uint8") + ")\n";
    std::istringstream out(test::runPython(script, input));
    // The output begins with width and height in decimal. The pixels after them are hexadecimal
    // words, so the two are read in different ways: "10" is ten as a width but sixteen as a pixel.
    out >> size.first >> size.second;
    std::vector<std::uint16_t> values;
    std::string word;
    while(out >> word) values.push_back(static_cast<std::uint16_t>(std::stoul(word, nullptr, 16)));
    // The count of values is not checked here. Too few or too many make the vector differ in
    // length from the frame's pixels, and the comparison in the test fails.
    return values;
}

TEST(StereoPostProcessing, DecimationAndMedianEqualTheReference) {
    struct Case {
        const char* reason;
        Type type;
        std::uint32_t width, height;
        std::uint32_t factor;
        DecimationMode mode;
        params::MedianFilter median;
    };
    // A factor of 1 leaves the size alone, so those rows test the median by itself, and OFF does
    // the same for decimation. The odd sizes matter: 37 x 23 by 3 gives 12 x 7 with one column and
    // two rows over, by 4 it gives 9 x 5 with one column and three rows over, and 37 is four
    // groups of eight and five pixels more.
    const Case cases[] = {
        {"corners", Type::RAW16, 36, 24, 2, DecimationMode::PIXEL_SKIPPING, params::MedianFilter::OFF},
        {"medians of 2 x 2 blocks: the lower middle of an even count", Type::RAW16, 36, 24, 2, DecimationMode::NON_ZERO_MEDIAN, params::MedianFilter::OFF},
        {"means of 2 x 2 blocks, rounded", Type::RAW16, 36, 24, 2, DecimationMode::NON_ZERO_MEAN, params::MedianFilter::OFF},
        {"partial blocks at the right and bottom left out", Type::RAW16, 37, 23, 3, DecimationMode::NON_ZERO_MEDIAN, params::MedianFilter::OFF},
        {"4 x 4 blocks, partial ones left out", Type::RAW16, 37, 23, 4, DecimationMode::NON_ZERO_MEAN, params::MedianFilter::OFF},
        {"4 x 4 corners", Type::RAW16, 37, 23, 4, DecimationMode::PIXEL_SKIPPING, params::MedianFilter::OFF},
        {"8-bit disparity", Type::RAW8, 37, 23, 2, DecimationMode::NON_ZERO_MEDIAN, params::MedianFilter::OFF},
        {"8-bit means", Type::RAW8, 37, 23, 2, DecimationMode::NON_ZERO_MEAN, params::MedianFilter::OFF},
        {"7 x 7: a last group of eight overlapping the one before", Type::RAW16, 37, 23, 1, DecimationMode::PIXEL_SKIPPING, params::MedianFilter::KERNEL_7X7},
        {"7 x 7 on rows narrower than a group", Type::RAW16, 5, 9, 1, DecimationMode::PIXEL_SKIPPING, params::MedianFilter::KERNEL_7X7},
        {"7 x 7 on a frame lower than the window", Type::RAW16, 16, 3, 1, DecimationMode::PIXEL_SKIPPING, params::MedianFilter::KERNEL_7X7},
        {"7 x 7 over rows shared out between workers in bands of uneven height", Type::RAW16, 101, 77, 1, DecimationMode::PIXEL_SKIPPING, params::MedianFilter::KERNEL_7X7},
        {"7 x 7 of 8-bit pixels (OpenCV's)", Type::RAW8, 37, 23, 1, DecimationMode::PIXEL_SKIPPING, params::MedianFilter::KERNEL_7X7},
        {"median, then decimation (the default order)", Type::RAW16, 37, 23, 2, DecimationMode::NON_ZERO_MEAN, params::MedianFilter::KERNEL_7X7},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        StereoDepthConfig config;
        config.setMedianFilter(c.median);
        config.postProcessing.decimationFilter = {c.factor, c.mode};
        // A new object for each case, so no filter state or setting of an earlier row can reach
        // the next one.
        StereoPostProcessing post;
        post.configure(config.postProcessing);
        auto frame = frameOf(c.type, c.width, c.height, disparityPixels(c.width, c.height, c.type == Type::RAW16 ? 3000 : 250));
        std::pair<int, int> size;
        // The reference has to run before `post.run`, which leaves its result in the same `frame`.
        // Afterwards the input pixels and the input size would be gone.
        const auto expected = reference(config.postProcessing, *frame, size);
        post.run(frame);
        EXPECT_EQ(post.decimationFactor(), c.factor);
        // Integer division drops the partial blocks: 37 / 2 is 18 and 23 / 2 is 11. Both sizes are
        // asserted, since comparing pixels of frames with different shapes would say little.
        ASSERT_EQ(frame->getWidth(), c.width / c.factor);
        ASSERT_EQ(frame->getHeight(), c.height / c.factor);
        EXPECT_EQ(size, std::make_pair(static_cast<int>(c.width / c.factor), static_cast<int>(c.height / c.factor))) << "the reference's size";
        EXPECT_EQ(frame->getType(), c.type);
        EXPECT_EQ(pixelsOf(*frame), expected);
    }
}

// The decimated frame says what it is: its metadata kept, its transformation scaled with it.
TEST(StereoPostProcessing, DecimationScalesTheTransformation) {
    auto frame = frameOf(Type::RAW16, 640, 400, std::vector<std::uint16_t>(640 * 400, 800));
    frame->setSequenceNum(42);
    frame->setInstanceNum(1);
    frame->transformation.setSize(640, 400).setSourceSize(640, 400).setIntrinsicMatrix({{{400.0f, 0.0f, 320.0f}, {0.0f, 400.0f, 200.0f}, {0.0f, 0.0f, 1.0f}}});
    // The call returns a separate frame, so whatever is expected below must have been carried over
    // from the source. 640 x 400 by 4 gives 160 x 100, and at two bytes a pixel the stride is 320:
    // the rows are packed again instead of keeping the source's 1280.
    const auto out = impl::decimate(*frame, 4, DecimationMode::NON_ZERO_MEDIAN);
    EXPECT_EQ(out->getSequenceNum(), 42);
    EXPECT_EQ(out->getInstanceNum(), 1u);
    EXPECT_EQ(out->getWidth(), 160u);
    EXPECT_EQ(out->getHeight(), 100u);
    EXPECT_EQ(out->getStride(), 320u);
    EXPECT_EQ(out->transformation.getSize(), std::make_pair(std::size_t{160}, std::size_t{100}));
    const auto k = out->transformation.getIntrinsicMatrix();
    // Focal lengths and principal point are all divided by the factor: 400 / 4 = 100, 320 / 4 = 80
    // and 200 / 4 = 50. There is no half-pixel shift; a scaling about pixel centres would put the
    // principal point at 79.625.
    EXPECT_FLOAT_EQ(k[0][0], 100.0f);
    EXPECT_FLOAT_EQ(k[1][1], 100.0f);
    EXPECT_FLOAT_EQ(k[0][2], 80.0f);
    EXPECT_FLOAT_EQ(k[1][2], 50.0f);
    // A source pixel lands on the decimated pixel its block became.
    const auto p = out->transformation.transformPoint({322.0f, 201.0f});
    // 322 / 4 = 80.5 and 201 / 4 = 50.25, so a point inside a block keeps its fraction instead of
    // being rounded to the block's index.
    EXPECT_FLOAT_EQ(p.x, 80.5f);
    EXPECT_FLOAT_EQ(p.y, 50.25f);
}

TEST(StereoPostProcessing, RefusesWhatItCannotRun) {
    const auto frame = frameOf(Type::RAW16, 8, 6, std::vector<std::uint16_t>(48, 5));
    struct Case {
        const char* reason;
        std::shared_ptr<ImgFrame> frame;
        std::uint32_t factor;
        DecimationMode mode;
    };
    // Three values a pixel are supplied before the type is changed, so the payload is long enough
    // for a colour frame and the refusal comes from the type, not from the length check that the
    // short frame is for.
    auto colour = frameOf(Type::RAW8, 8, 6, std::vector<std::uint16_t>(48 * 3, 5));
    colour->setType(Type::BGR888i);
    auto shortFrame = frameOf(Type::RAW16, 8, 6, std::vector<std::uint16_t>(40, 5));
    // The factor of 7 fits the width of 8 but not the height of 6: 6 / 7 is 0 rows. `shortFrame`
    // holds 40 pixels where 8 x 6 needs 48.
    const Case cases[] = {
        {"a factor of 0", frame, 0, DecimationMode::PIXEL_SKIPPING},
        {"a factor taller than the frame", frame, 7, DecimationMode::PIXEL_SKIPPING},
        {"a colour frame", colour, 2, DecimationMode::PIXEL_SKIPPING},
        {"a payload shorter than the size says", shortFrame, 2, DecimationMode::NON_ZERO_MEAN},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_THROW(impl::decimate(*c.frame, c.factor, c.mode), std::runtime_error);
    }
    // An unknown mode is an `invalid_argument`, which does not derive from `runtime_error`, so it
    // cannot stand in the table above.
    EXPECT_THROW(impl::decimate(*frame, 2, static_cast<DecimationMode>(9)), std::invalid_argument);

    // Refused settings leave the previous ones running.
    StereoPostProcessing post;
    StereoDepthConfig config;
    config.setMedianFilter(params::MedianFilter::KERNEL_3X3);
    config.postProcessing.decimationFilter = {2, DecimationMode::PIXEL_SKIPPING};
    post.configure(config.postProcessing);
    for(const auto median : {4, 9, -3}) {
        auto bad = config.postProcessing;
        bad.median = static_cast<params::MedianFilter>(median);
        // Each refused configuration also asks for factor 4. If `configure` took over some
        // settings before it had checked the rest, the factor would read 4 instead of 2 at the
        // end.
        bad.decimationFilter.decimationFactor = 4;
        EXPECT_THROW(post.configure(bad), std::invalid_argument) << median;
    }
    auto badMode = config.postProcessing;
    badMode.decimationFilter = {4, static_cast<DecimationMode>(3)};
    EXPECT_THROW(post.configure(badMode), std::invalid_argument);
    // Each spatial pass sweeps the frame: a count near the integer's end would hold the stereo node for days.
    auto endlessSpatial = config.postProcessing;
    endlessSpatial.spatialFilter = {true, 2, 0.5f, 3, INT_MAX};
    endlessSpatial.decimationFilter.decimationFactor = 4;
    EXPECT_THROW(post.configure(endlessSpatial), std::invalid_argument);
    EXPECT_EQ(post.decimationFactor(), 2u);
    // The getter alone could agree while the filters had changed, so a frame is run too: 8 / 2 = 4
    // columns under the kept settings, where a factor of 4 would leave 2.
    auto pixels = frameOf(Type::RAW16, 8, 6, std::vector<std::uint16_t>(48, 5));
    post.run(pixels);
    EXPECT_EQ(pixels->getWidth(), 4u);
}

// A new configuration retunes the filters it keeps instead of making them anew: the temporal
// filter's history lives on when only another stage changes.
TEST(StereoPostProcessing, TemporalHistorySurvivesAnotherStagesChange) {
    StereoDepthConfig config;
    config.postProcessing.temporalFilter = {true, params::TemporalFilter::PersistencyMode::ALWAYS, 0.5f, 20};
    StereoPostProcessing post;
    post.configure(config.postProcessing);
    // This frame must run between the two configurations. It fills the temporal history with 700,
    // which is the value the later hole can be filled from.
    auto first = frameOf(Type::RAW16, 8, 2, std::vector<std::uint16_t>(16, 700));
    post.run(first);
    config.postProcessing.speckleFilter = {true, 1, 2};
    post.configure(config.postProcessing);
    std::vector<std::uint16_t> holes(16, 700);
    // A filter made anew by the second `configure` would have no earlier value for this pixel, and
    // the 0 would stay.
    holes[3] = 0;
    auto second = frameOf(Type::RAW16, 8, 2, holes);
    post.run(second);
    EXPECT_EQ(pixelsOf(*second)[3], 700) << "the hole takes the pixel's last value";
}

}  // namespace
}  // namespace zel
