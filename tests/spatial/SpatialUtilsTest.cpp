// The spatial engine against numpy (python3-numpy): statistics (mean of a float64 sum in float32,
// np.partition at n//2 for the upper median, the smallest bincount maximum for the mode, the sorted
// path above 4,096 values), regions sampled with strides, detections with masks and keypoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "spatial/SpatialOracle.hpp"
#include "pipeline/node/host/spatial/SpatialUtils.hpp"

namespace {

namespace spatial = zel::utilities::SpatialUtils;
using Algorithm = zel::SpatialLocationCalculatorAlgorithm;
using zel::test::fromBits;
using zel::test::parseHexWords;
using zel::test::PythonHeader;
using zel::test::runPython;

// The function-local static gives all tests one logger, built on first use, whose null sink
// discards every message. Callers get a reference to it, so it must not be replaced by a local
// object.
spdlog::logger& quietLogger() {
    static spdlog::logger logger("spatial-test", std::make_shared<spdlog::sinks::null_sink_mt>());
    return logger;
}

// fx = fy = 400 at the centre of a 640 x 400 frame.
zel::ImgTransformation transformation(int width = 640, int height = 400) {
    // Source size and size are set equal, so the intrinsics describe the frame's own pixels
    // without rescaling. The principal point follows the arguments, (320, 200) by default, while
    // the focal length stays 400 for every size.
    zel::ImgTransformation t;
    t.setSourceSize(width, height).setSize(width, height);
    t.setIntrinsicMatrix({{{400.0f, 0.0f, width / 2.0f}, {0.0f, 400.0f, height / 2.0f}, {0.0f, 0.0f, 1.0f}}});
    return t;
}

std::shared_ptr<zel::ImgFrame> depthFrame(const std::vector<std::uint16_t>& values, int width, int height) {
    auto frame = std::make_shared<zel::ImgFrame>();
    frame->setType(zel::ImgFrame::Type::RAW16).setSize(width, height).setStride(width * 2);
    // The payload is sized from the values given and not from width x height, which lets a test
    // build a frame whose data is too short for its declared size.
    std::vector<std::uint8_t> bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    frame->setData(std::move(bytes));
    frame->transformation = transformation(width, height);
    return frame;
}

// The bytes keep the host's order, and the numpy scripts read them as '<u2', so the comparison
// relies on a little-endian host.
std::vector<std::uint8_t> asBytes(const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A 640 x 400 depth image with zeros, a wide spread of values and repeated ones, from a fixed seed.
std::vector<std::uint16_t> noisyDepth(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 7000);
    std::vector<std::uint16_t> depth(640 * 400);
    // Two separate draws: the first makes about 300 of 7,001 pixels zero, the second is rounded
    // down to a multiple of 7 (6999 becomes 6993). At most 1,001 distinct values remain for
    // 256,000 pixels, so the mode has to deal with many repeats.
    for(auto& d : depth) d = static_cast<std::uint16_t>(value(random) < 300 ? 0 : value(random) / 7 * 7);
    return depth;
}

// depth(x, y) = 100 + x + 100 y: the smallest and largest sample tell the sampled rectangle.
std::vector<std::uint16_t> gradientDepth() {
    std::vector<std::uint16_t> depth(640 * 400);
    for(int y = 0; y < 400; ++y)
        for(int x = 0; x < 640; ++x) depth[y * 640 + x] = static_cast<std::uint16_t>(100 + x + 100 * y);
    return depth;
}

TEST(SpatialStatistics, PartCases) {
    // One row feeds its samples through both thresholds and names the five statistics expected of
    // whatever is accepted.
    struct Case {
        const char* reason;
        std::vector<std::uint16_t> samples;
        std::uint32_t lower;
        std::uint32_t upper;
        float average, min, max, mode, median;
    };
    // The median takes rank n / 2 counted from 0: for {5, 7} that is rank 1, hence 7. The rows
    // with 1000 and 9000 span 8,000, which is what sends them down the sorted path, and 19,000 / 3
    // gives the 6333.3335.
    const std::vector<Case> cases = {
        {"the median of an even count is the upper middle", {100, 200, 200, 300}, 0, 65535, 200, 100, 300, 200, 200},
        {"a tie in the mode goes to the smaller value; the median of two is the larger", {5, 7}, 0, 65535, 6, 5, 7, 5, 7},
        {"both thresholds are exclusive", {100, 150, 200}, 100, 200, 150, 150, 150, 150, 150},
        {"a range above 4096 takes the sorted path", {1000, 9000, 9000}, 0, 65535, 6333.3335f, 1000, 9000, 9000, 9000},
        {"the sorted path keeps the smaller value on a tie", {9000, 1000}, 0, 65535, 5000, 1000, 9000, 1000, 9000},
        {"nothing accepted gives 0 for every statistic", {50, 100}, 100, 65535, 0, 0, 0, 0, 0},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        spatial::DepthStats stats(c.lower, c.upper, static_cast<std::uint32_t>(c.samples.size()));
        for(const auto s : c.samples) stats.addPixel(s);
        // All statistics are asked of the same object one after another, so a calculation that
        // reorders the stored samples must not change the answer of the next one.
        EXPECT_FLOAT_EQ(stats.calculateDepth(Algorithm::AVERAGE), c.average);
        EXPECT_FLOAT_EQ(stats.calculateDepth(Algorithm::MIN), c.min);
        EXPECT_FLOAT_EQ(stats.calculateDepth(Algorithm::MAX), c.max);
        EXPECT_FLOAT_EQ(stats.calculateDepth(Algorithm::MODE), c.mode);
        EXPECT_FLOAT_EQ(stats.calculateDepth(Algorithm::MEDIAN), c.median);
        // Checked after the calculations: they may reorder the samples but not add or drop one,
        // and rejected pixels are neither counted nor stored.
        EXPECT_EQ(stats.count, stats.samples.size());
    }
    // With no sample the raw fields hold inverted extremes, min above max, although calculateDepth
    // reports 0 in that state. Code reading the fields directly has to look at count first.
    spatial::DepthStats none(100, 65535, 0);
    EXPECT_EQ(none.min, 65535u);
    EXPECT_EQ(none.max, 0u);

    // A thousand distinct values in random order, so that the values of ranks 499, 500 and 501
    // differ: one apart the median counts them, seven apart it selects; both give rank 500.
    for(const int spacing : {1, 7}) {
        // Spacing 1 spans 1,000 values, below four per sample (4,000), and spacing 7 spans 6,994,
        // above it. The expected medians are 2500 and 5500; taking rank 499 would give 2499 and
        // 5493 instead.
        SCOPED_TRACE("values " + std::to_string(spacing) + " apart");
        std::vector<std::uint16_t> values(1000);
        for(std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(2000 + spacing * static_cast<int>(i));
        std::shuffle(values.begin(), values.end(), std::mt19937(11));
        spatial::DepthStats stats(0, 65535, 1000);
        for(const auto v : values) stats.addPixel(v);
        EXPECT_EQ(stats.calculateDepth(Algorithm::MEDIAN), static_cast<float>(2000 + spacing * 500));
    }
}

TEST(SpatialStatistics, MatchNumpy) {
    // The bounds low and high are both inclusive, as uniform_int_distribution takes them.
    struct Set {
        const char* reason;
        int count;
        int low;
        int high;
    };
    // Narrow ranges count in a histogram, wide ones sort; the median counts up to four values per
    // sample and selects beyond; odd and even counts; heavy ties.
    const std::vector<Set> sets = {
        {"odd count, narrow range", 1001, 500, 700},
        {"even count, narrow range", 1000, 500, 4595},
        {"even count, wide range (sorted mode)", 4000, 100, 60000},
        {"few distinct values, many ties", 999, 800, 803},
        {"a single sample", 1, 1234, 1234},
        {"many samples over a range wider than the mode's histogram (the median counts)", 20000, 300, 6000},
        {"a thousand samples over five thousand values (the median selects)", 1000, 1000, 6000},
    };
    // One generator runs through all sets, so adding or reordering a row changes the samples of
    // the rows after it. Nothing depends on particular values, because numpy gets the same
    // samples.
    std::mt19937 random(7);
    std::vector<std::vector<std::uint16_t>> samples;
    std::vector<std::uint8_t> input;
    for(const auto& set : sets) {
        std::uniform_int_distribution<int> value(set.low, set.high);
        std::vector<std::uint16_t> s(set.count);
        for(auto& v : s) v = static_cast<std::uint16_t>(value(random));
        samples.push_back(s);
        const auto count = static_cast<std::uint32_t>(s.size());
        // Each set becomes a record of a 4-byte count followed by 2 bytes per sample, 2,006 bytes
        // for the first set. The script walks the records with at += 4 + 2 * n, so both sides have
        // to change together.
        input.insert(input.end(), reinterpret_cast<const std::uint8_t*>(&count), reinterpret_cast<const std::uint8_t*>(&count) + 4);
        const auto bytes = asBytes(s);
        input.insert(input.end(), bytes.begin(), bytes.end());
    }
    // np.frombuffer over a bytes object gives a read-only view; the copy hands stats an array that
    // can be written.
    const std::string script = std::string(PythonHeader) + R"(
data = open(sys.argv[1], 'rb').read()
at = 0
while at < len(data):
    n = struct.unpack_from('<I', data, at)[0]
    a = np.frombuffer(data, dtype='<u2', count=n, offset=at + 4)
    at += 4 + 2 * n
    out(*stats(a.copy()))
)";
    const auto words = parseHexWords(runPython(script, input));
    // Six words per set, in the order average, min, max, mode, median, count. The streamed call
    // runs only if the assertion fails; it repeats the script to show its output in the message.
    ASSERT_EQ(words.size(), sets.size() * 6) << runPython(script, input);
    for(std::size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE(sets[i].reason);
        // The third argument is 0 although up to 20,000 samples follow, so the results must not
        // depend on announcing the right number beforehand.
        spatial::DepthStats stats(0, 65535, 0);
        for(const auto s : samples[i]) stats.addPixel(s);
        // Compared with EXPECT_EQ and not within a tolerance: the average has to round to the very
        // same float as numpy's.
        EXPECT_EQ(stats.calculateDepth(Algorithm::AVERAGE), fromBits(words[i * 6 + 0]));
        EXPECT_EQ(stats.calculateDepth(Algorithm::MIN), fromBits(words[i * 6 + 1]));
        EXPECT_EQ(stats.calculateDepth(Algorithm::MAX), fromBits(words[i * 6 + 2]));
        EXPECT_EQ(stats.calculateDepth(Algorithm::MODE), fromBits(words[i * 6 + 3]));
        EXPECT_EQ(stats.calculateDepth(Algorithm::MEDIAN), fromBits(words[i * 6 + 4]));
        EXPECT_EQ(static_cast<float>(stats.count), fromBits(words[i * 6 + 5]));
    }
}

// Both thresholds are exclusive, so the default lower bound of 100 drops the zeros of noisyDepth
// and also a depth of exactly 100. A step of -1 asks for the automatic one.
zel::SpatialLocationCalculatorConfigData roiEntry(zel::Rect roi, Algorithm algorithm, std::int32_t step, std::uint32_t lower = 100, std::uint32_t upper = 65535) {
    zel::SpatialLocationCalculatorConfigData entry;
    entry.roi = roi;
    entry.calculationAlgorithm = algorithm;
    entry.stepSize = step;
    entry.depthThresholds.lowerThreshold = lower;
    entry.depthThresholds.upperThreshold = upper;
    return entry;
}

// Regions in pixels and normalized, partly outside the frame, with strides and every statistic: the
// same sampling and statistics in numpy on the same depth bytes.
TEST(SpatialRegions, MatchNumpy) {
    const auto depth = noisyDepth(11);
    const auto frame = depthFrame(depth, 640, 400);
    struct Region {
        const char* reason;
        zel::SpatialLocationCalculatorConfigData entry;
    };
    // The fourth region keeps only its part inside the frame, [0, 70) x [0, 50). The fifth ends at
    // 600 + 40 = 640, which still counts as inside; with stride 7 it visits columns 600, 607 and
    // so on up to 635.
    const std::vector<Region> regions = {
        {"pixel ROI, automatic step of the median (2)", roiEntry({100, 50, 200, 120}, Algorithm::MEDIAN, -1)},
        {"normalized ROI rounded half away from zero", roiEntry({0.1234f, 0.3111f, 0.4567f, 0.3333f}, Algorithm::MODE, -1)},
        {"stride 3 with a threshold window", roiEntry({10, 10, 301, 177}, Algorithm::AVERAGE, 3, 1000, 5000)},
        {"negative origin clamps to the frame", roiEntry({-20, -30, 90, 80}, Algorithm::MIN, 1)},
        {"ending on the frame's last column and row", roiEntry({600, 360, 40, 40}, Algorithm::MAX, 7)},
        {"odd stride from an odd origin", roiEntry({333, 11, 101, 99}, Algorithm::MEDIAN, 5)},
    };
    std::vector<zel::SpatialLocationCalculatorConfigData> entries;
    for(const auto& r : regions) entries.push_back(r.entry);
    const auto words = zel::test::numpyRegions(depth, 640, 400, entries);
    // Seven words per region: average, min, max, pixel count, then x, y and z.
    ASSERT_EQ(words.size(), regions.size() * 7);
    std::vector<zel::SpatialLocations> results;
    spatial::computeSpatialData(frame, entries, results, quietLogger());
    ASSERT_EQ(results.size(), regions.size());
    for(std::size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(regions[i].reason);
        const auto* w = &words[i * 7];
        const auto& r = results[i];
        EXPECT_EQ(r.depthAverage, fromBits(w[0]));
        EXPECT_EQ(static_cast<float>(r.depthMin), fromBits(w[1]));
        EXPECT_EQ(static_cast<float>(r.depthMax), fromBits(w[2]));
        EXPECT_EQ(static_cast<float>(r.depthAveragePixelCount), fromBits(w[3]));
        // x and y pass through the intrinsics, where the order of the float operations can change
        // the last bits, so they get a small tolerance. z is the chosen statistic itself and has
        // to match exactly.
        EXPECT_FLOAT_EQ(r.spatialCoordinates.x, fromBits(w[4]));
        EXPECT_FLOAT_EQ(r.spatialCoordinates.y, fromBits(w[5]));
        EXPECT_EQ(r.spatialCoordinates.z, fromBits(w[6]));
        // Mode and median stay 0 even in the regions that ask for them; the chosen statistic is
        // reported through z alone.
        EXPECT_EQ(r.depthMode, 0.0f);
        EXPECT_EQ(r.depthMedian, 0.0f);
        EXPECT_EQ(r.config.roi.x, regions[i].entry.roi.x) << "the entry is returned as given";
        // The step comes back as requested: an entry with -1 still reads -1 and not the step it
        // was resolved to.
        EXPECT_EQ(r.config.stepSize, regions[i].entry.stepSize);
    }
}

TEST(SpatialRegions, PartCasesAndRefusals) {
    // With one depth everywhere each accepted region averages 1000, so x and y depend on the
    // region's centre alone.
    std::vector<std::uint16_t> uniform(640 * 400, 1000);
    const auto frame = depthFrame(uniform, 640, 400);

    // ROI (0.25, 0.25, 0.5, 0.5) is pixels (160, 100, 320, 200) centred on the principal point.
    std::vector<zel::SpatialLocations> results;
    spatial::computeSpatialData(frame, {roiEntry({0.25f, 0.25f, 0.5f, 0.5f}, Algorithm::AVERAGE, 1)}, results, quietLogger());
    ASSERT_EQ(results.size(), 1u);
    // The full 64,000 pixels are counted, which shows that step 1 visits every pixel of the
    // region.
    EXPECT_EQ(results[0].depthAveragePixelCount, 320u * 200u);
    EXPECT_FLOAT_EQ(results[0].spatialCoordinates.x, 0.0f);
    EXPECT_FLOAT_EQ(results[0].spatialCoordinates.y, 0.0f);
    EXPECT_FLOAT_EQ(results[0].spatialCoordinates.z, 1000.0f);

    // An ROI beyond the frame gets a default record; the others of the call are still computed.
    spatial::computeSpatialData(frame,
                                {roiEntry({600, 0, 100, 10}, Algorithm::AVERAGE, 1), roiEntry({-20, -20, 40, 40}, Algorithm::AVERAGE, 1)},
                                results,
                                quietLogger());
    // The vector held one record from the call before, so its size of 2 shows that results are
    // replaced and not appended, with one record per entry even for the rejected one.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].depthAveragePixelCount, 0u);
    // The entry had a width of 100, so 0 here shows that a rejected entry is not copied into its
    // record. Position in the list is what ties the record to its entry.
    EXPECT_EQ(results[0].config.roi.width, 0.0f) << "default record";
    EXPECT_EQ(results[0].config.depthThresholds.lowerThreshold, 100u);
    EXPECT_EQ(results[1].depthAveragePixelCount, 400u) << "sampled over [0, 20) x [0, 20)";
    // The centre is that of the region as given, -20 + 40 / 2 = 0, hence x = -800. The centre of
    // the clamped part would be column 10 and give -775.
    EXPECT_FLOAT_EQ(results[1].spatialCoordinates.x, (0.0f - 320.0f) * 1000.0f / 400.0f) << "centre (0, 0)";

    // An empty list leaves the output as it was.
    spatial::computeSpatialData(frame, {}, results, quietLogger());
    EXPECT_EQ(results.size(), 2u);

    struct Refusal {
        const char* reason;
        std::int32_t step;
        bool refused;
    };
    // For this 640 x 400 region the smaller side decides: 200 is refused though it is below half
    // the width. INT32_MIN has no positive counterpart in 32 bits, so a check that negates the
    // step first would overflow.
    const std::vector<Refusal> steps = {
        {"half the height", 200, true},
        {"half the width", 320, true},
        {"just below half the height", 199, false},
        {"a step of 0 would never advance", 0, true},
        {"below -1 has no meaning", -2, true},
        {"the most negative step", INT32_MIN, true},
    };
    for(const auto& s : steps) {
        SCOPED_TRACE(s.reason);
        // A fresh output per row keeps a refused call from affecting the next one.
        std::vector<zel::SpatialLocations> out;
        const auto call = [&] { spatial::computeSpatialData(frame, {roiEntry({0, 0, 640, 400}, Algorithm::AVERAGE, s.step)}, out, quietLogger()); };
        if(s.refused) {
            // invalid_argument is a logic_error and not a runtime_error, so bad settings stay
            // distinguishable from the bad frames refused further down.
            EXPECT_THROW(call(), std::invalid_argument);
        } else {
            EXPECT_NO_THROW(call());
        }
    }

    // A payload shorter than W x H values and a frame without transformation are refused before reading.
    auto shortFrame = depthFrame(std::vector<std::uint16_t>(640 * 400 - 1, 1000), 640, 400);
    // The frame is one value short, 255,999 of 256,000. The 10 x 10 region would still lie within
    // the data, so the check has to cover the whole frame and not just the pixels visited.
    EXPECT_THROW(spatial::computeSpatialData(shortFrame, {roiEntry({0, 0, 10, 10}, Algorithm::AVERAGE, 1)}, results, quietLogger()), std::runtime_error);
    auto bare = depthFrame(uniform, 640, 400);
    bare->transformation = zel::ImgTransformation();
    try {
        spatial::computeSpatialData(bare, {roiEntry({0, 0, 10, 10}, Algorithm::AVERAGE, 1)}, results, quietLogger());
        // Reached only if the call returns. The try block is used in place of EXPECT_THROW because
        // the message is compared as well.
        ADD_FAILURE() << "an invalid transformation was accepted";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DepthFrame has invalid Image Transformations. Cannot get intrinsic matrix.");
    }
}

// Every detection has confidence 0.9 and label 3. The keypoint list is assigned only when there
// are points, so a detection without them keeps the field as the constructor left it.
zel::ImgDetection detection(zel::RotatedRect box, std::vector<zel::Keypoint> keypoints = {}) {
    zel::ImgDetection d(box, 0.9f, 3);
    if(!keypoints.empty()) d.keypoints = zel::KeypointsList(keypoints);
    return d;
}

// Centre and size carry the same normalized flag, and the angle is 0, so the outer rectangle
// equals the box: centre 0.5 and size 0.2 run from 0.4 to 0.6.
zel::RotatedRect normalizedBox(float cx, float cy, float w, float h) {
    return zel::RotatedRect(zel::Point2f(cx, cy, true), zel::Size2f(w, h, true), 0.0f);
}

zel::SpatialLocationCalculatorConfig globalConfig(Algorithm algorithm, std::int32_t step = 1) {
    zel::SpatialLocationCalculatorConfig config;
    config.globalCalculationAlgorithm = algorithm;
    config.globalStepSize = step;
    // The threshold is exclusive, so 0 drops only missing depth. A bound of 100 would also drop
    // pixel (0, 0) of the gradient, whose depth is exactly 100, and shift the expected means.
    config.globalLowerThreshold = 0;
    return config;
}

TEST(SpatialDetections, BoxesSampleTheirOuterRectangle) {
    const auto frame = depthFrame(gradientDepth(), 640, 400);
    struct Case {
        const char* reason;
        float scale;
        zel::Rect mapping;
    };
    const std::vector<Case> cases = {
        {"a 0.2 box at the centre samples [256, 384) x [160, 240)", 1.0f, {0.4f, 0.4f, 0.2f, 0.2f}},
        {"scaled by 0.5 it samples [288, 352) x [180, 220)", 0.5f, {0.45f, 0.45f, 0.1f, 0.1f}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        zel::ImgDetections detections;
        detections.detections = {detection(normalizedBox(0.5f, 0.5f, 0.2f, 0.2f))};
        detections.transformation = transformation();
        zel::SpatialImgDetections out;
        // MIN reveals the first sampled pixel and MAX the last, so the two runs together fix the
        // rectangle. The output object is reused and has to hold one detection again each time.
        for(const auto algorithm : {Algorithm::MIN, Algorithm::MAX}) {
            auto config = globalConfig(algorithm);
            config.bBoxScaleFactor = c.scale;
            spatial::computeSpatialDetections(*frame, config, detections, out, quietLogger());
            ASSERT_EQ(out.detections.size(), 1u);
            const auto& result = out.detections[0];
            // The far edge is exclusive, hence the - 1. Unscaled, MIN expects (256, 160) with
            // depth 16,356 and MAX expects (383, 239) with depth 24,383. lround keeps a product
            // such as 255.99998 from being cut to 255.
            const int x = algorithm == Algorithm::MIN ? static_cast<int>(std::lround(c.mapping.x * 640)) : static_cast<int>(std::lround((c.mapping.x + c.mapping.width) * 640)) - 1;
            const int y = algorithm == Algorithm::MIN ? static_cast<int>(std::lround(c.mapping.y * 400)) : static_cast<int>(std::lround((c.mapping.y + c.mapping.height) * 400)) - 1;
            EXPECT_EQ(result.spatialCoordinates.z, static_cast<float>(100 + x + 100 * y));
            EXPECT_NEAR(result.boundingBoxMapping.roi.x, c.mapping.x, 1e-6f);
            EXPECT_NEAR(result.boundingBoxMapping.roi.width, c.mapping.width, 1e-6f);
            EXPECT_NEAR(result.boundingBoxMapping.roi.height, c.mapping.height, 1e-6f);
            // The mapping records -1 although the configuration asked for step 1, so it does not
            // tell which step was used.
            EXPECT_EQ(result.boundingBoxMapping.stepSize, -1);
            EXPECT_NEAR(result.getBoundingBox().size.width, 0.2f, 1e-6f) << "the stored box is unscaled";
            EXPECT_EQ(result.label, 3u);
        }
    }
}

// Masks and keypoints, one row per behaviour; the keypoint disc's mean comes from numpy.
TEST(SpatialDetections, MasksAndKeypoints) {
    const auto gradient = gradientDepth();
    const auto frame = depthFrame(gradient, 640, 400);
    const std::string script = std::string(PythonHeader) + R"(
d = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype='<u2').reshape(400, 640)
ys, xs = np.mgrid[0:400, 0:640]
for cx, cy, r in [(0, 0, 10), (320, 200, 10)]:
    # the window is half-open like a region: [cx - r, cx + r) clamped to the frame
    x0, x1 = int(min(639, max(cx - r, 0))), int(min(640, max(cx + r, 0)))
    y0, y1 = int(min(399, max(cy - r, 0))), int(min(400, max(cy + r, 0)))
    disc = np.hypot(np.float32(cx) - xs.astype(np.float32), np.float32(cy) - ys.astype(np.float32)) <= np.float32(r)
    out(stats(d[y0:y1, x0:x1][disc[y0:y1, x0:x1]].copy())[0])
left = d[0:400:1, 0:320:1].ravel()
out(stats(left.copy())[0])
)";
    const auto words = parseHexWords(runPython(script, asBytes(gradient)));
    // The words are the mean of the corner disc, the mean of the centre disc and the mean of the
    // left half, in the order the script prints them.
    ASSERT_EQ(words.size(), 3u) << runPython(script, asBytes(gradient));

    // Index 0 owns the left half, index 1 the right half.
    std::vector<std::uint8_t> halves(640 * 400);
    // A mask value is the index of the detection that owns the pixel. Only one detection is made
    // below, so 0 means its own pixels and 1 a detection that does not exist.
    for(int y = 0; y < 400; ++y)
        for(int x = 0; x < 640; ++x) halves[y * 640 + x] = x < 320 ? 0 : 1;

    struct Case {
        const char* reason;
        std::vector<std::uint8_t> mask;
        int maskWidth;
        int maskHeight;
        bool useSegmentation;
        bool keypoints;
        float expectedZ;  // 0 expects (0, 0, 0)
    };
    // The mean of the whole gradient is 100 + 319.5 + 19,950 = 20,369.5, against 20,209.5 for the
    // left half, far enough apart to tell whether the mask was applied. It comes from DepthStats
    // itself, which SpatialStatistics checks against numpy.
    const float wholeMean = [&] {
        spatial::DepthStats s(0, 65535, 0);
        for(const auto v : gradient) s.addPixel(v);
        return s.calculateDepth(Algorithm::AVERAGE);
    }();
    // The 320-wide mask is laid over the frame pixel for pixel: all zeros, it yields the left
    // half's mean, while stretching it to 640 would yield the whole mean. The last row sets no
    // mask, so the box is sampled in full even with segmentation on.
    const std::vector<Case> cases = {
        {"the detection's own half of the mask", halves, 640, 400, true, true, fromBits(words[2])},
        {"segmentation off ignores the mask", halves, 640, 400, false, true, wholeMean},
        {"a mask naming only other detections leaves no sample", std::vector<std::uint8_t>(640 * 400, 1), 640, 400, true, true, 0.0f},
        {"a mask smaller than the depth frame owns nothing outside itself", std::vector<std::uint8_t>(320 * 400, 0), 320, 400, true, false, fromBits(words[2])},
        {"keypoints off", {}, 0, 0, true, false, wholeMean},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        zel::ImgDetections detections;
        zel::Keypoint corner;
        corner.imageCoordinates = zel::Point3f(0.0f, 0.0f, 0.0f);
        zel::Keypoint centre;
        centre.imageCoordinates = zel::Point3f(0.5f, 0.5f, 0.0f);
        // The box covers the whole frame, so only the mask can narrow the samples. The keypoints
        // are normalized too and fall on pixels (0, 0) and (320, 200), the two disc centres of the
        // script.
        detections.detections = {detection(normalizedBox(0.5f, 0.5f, 1.0f, 1.0f), {corner, centre})};
        detections.transformation = transformation();
        if(!c.mask.empty()) detections.setSegmentationMask(c.mask, c.maskWidth, c.maskHeight);
        auto config = globalConfig(Algorithm::AVERAGE);
        config.useSegmentation = c.useSegmentation;
        config.calculateSpatialKeypoints = c.keypoints;
        // This has to equal the radius r in the script, or the discs differ.
        config.globalKeypointRadius = 10;
        zel::SpatialImgDetections out;
        spatial::computeSpatialDetections(*frame, config, detections, out, quietLogger());
        ASSERT_EQ(out.detections.size(), 1u);
        const auto& result = out.detections[0];
        EXPECT_FLOAT_EQ(result.spatialCoordinates.z, c.expectedZ);
        // Without a sample all three coordinates are 0, because x and y scale with the depth.
        if(c.expectedZ == 0.0f) {
            EXPECT_EQ(result.spatialCoordinates.x, 0.0f);
            EXPECT_EQ(result.spatialCoordinates.y, 0.0f);
        }
        const auto keypoints = result.getKeypoints();
        if(!c.keypoints) {
            EXPECT_TRUE(keypoints.empty());
        } else if(c.expectedZ != 0.0f && !c.useSegmentation) {
            ASSERT_EQ(keypoints.size(), 2u);
            // A quarter disc in the corner, a full disc at the centre.
            EXPECT_EQ(keypoints[0].spatialCoordinates.z, fromBits(words[0]));
            EXPECT_EQ(keypoints[1].spatialCoordinates.z, fromBits(words[1]));
            // The centre keypoint lies on the principal point, so its x is 0 at any depth.
            EXPECT_FLOAT_EQ(keypoints[1].spatialCoordinates.x, 0.0f);
        }
    }
}

TEST(SpatialDetections, Refusals) {
    const auto frame = depthFrame(gradientDepth(), 640, 400);
    zel::ImgDetections detections;
    detections.detections = {detection(normalizedBox(0.5f, 0.5f, 0.2f, 0.2f))};
    zel::SpatialImgDetections out;
    // Five placeholder records make any change visible: the refusal has to come before the output
    // is cleared or resized.
    out.detections.resize(5);
    try {
        spatial::computeSpatialDetections(*frame, globalConfig(Algorithm::MEDIAN), detections, out, quietLogger());
        ADD_FAILURE() << "detections without transformation were accepted";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No transformation set on ImgDetections. Cannot compute spatial coordinates.");
    }
    EXPECT_EQ(out.detections.size(), 5u) << "output untouched";

    detections.transformation = transformation();
    // 0 and -2 are invalid for any box, while 200 is too large for this one, which covers 128 x 80
    // pixels.
    for(const std::int32_t step : {0, -2, 200}) {
        SCOPED_TRACE(step);
        EXPECT_THROW(spatial::computeSpatialDetections(*frame, globalConfig(Algorithm::MEDIAN, step), detections, out, quietLogger()), std::invalid_argument);
    }
    // Without detections neither the step nor the mask is examined.
    zel::ImgDetections none;
    none.transformation = transformation();
    EXPECT_NO_THROW(spatial::computeSpatialDetections(*frame, globalConfig(Algorithm::MEDIAN, 0), none, out, quietLogger()));
    // An empty input clears what the output held. computeSpatialData differs here: given an empty
    // list it leaves its results alone.
    EXPECT_TRUE(out.detections.empty());

    // A box with mixed normalization.
    detections.detections = {detection(normalizedBox(0.5f, 0.5f, 0.2f, 0.2f))};
    // The centre is normalized and the size is in pixels, so no single scale fits the box. It is
    // assigned over the valid one because normalizedBox always gives both parts the same flag.
    detections.detections[0].boundingBox = zel::RotatedRect(zel::Point2f(0.5f, 0.5f, true), zel::Size2f(20.0f, 20.0f, false), 0.0f);
    EXPECT_THROW(spatial::computeSpatialDetections(*frame, globalConfig(Algorithm::MEDIAN), detections, out, quietLogger()), std::runtime_error);
}

}  // namespace
