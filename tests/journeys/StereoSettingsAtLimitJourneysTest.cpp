// The StereoDepth at the limit under the settings users choose: every preset of both generations
// that run it, extended disparity, sub-pixel with the temporal filter, whole pixels, no left-right
// check, decimation, an output size, and the heavy ones together. Two small cameras at a thousand
// frames a second, depth read slowly through a blocking host queue, then not until the node drops
// at its pool, then fast: depth keeps coming, drops at the StereoDepth's pool, comes fresh, at the
// size the settings make, and shows the room's back wall where the scene puts it.
// Oracles: each frame's capture time against the moment the fast reads began, on the steady clock
// both processes share; the emulator's count of what the pool dropped; the scene's geometry
// (emulator/scene/Scene.hpp: the wall 3 m away) through the calibration's focal length and
// baseline, rounded to the disparity steps the settings give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "journeys/StereoAtTheLimit.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/Median.hpp"
#include "support/QuietDevice.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using json = nlohmann::json;
using Preset = node::StereoDepth::PresetMode;

struct SettingsCase {
    const char* name;
    const char* why;
    const char* platform;
    void (*settle)(node::StereoDepth&);
    // The depth frame's size these settings make from the 320 x 200 pair.
    unsigned width, height;
};

std::ostream& operator<<(std::ostream& out, const SettingsCase& c) {
    return out << c.name;
}

template <Preset P>
void preset(node::StereoDepth& stereo) {
    stereo.setDefaultProfilePreset(P);
}

// Half the pair's size: the QEL2 composite presets decimate by 2.
constexpr unsigned HalfWidth = test::SmallWidth / 2, HalfHeight = test::SmallHeight / 2;
constexpr unsigned Width = test::SmallWidth, Height = test::SmallHeight;

const SettingsCase SettingsCases[] = {
    {"Qel2FastAccuracy", "base preset A: the left-right check and its threshold of 5", "QEL2", preset<Preset::FAST_ACCURACY>, Width, Height},
    {"Qel2FastDensity", "base preset D: a low confidence threshold keeps more of the view", "QEL2", preset<Preset::FAST_DENSITY>, Width, Height},
    {"Qel2Default", "density with decimation 2, a median of 7 and the temporal filter", "QEL2", preset<Preset::DEFAULT>, HalfWidth, HalfHeight},
    {"Qel2Face", "extended disparity, 5 fractional bits and depth cut beyond 3 m, the wall's own distance", "QEL2", preset<Preset::FACE>, HalfWidth,
     HalfHeight},
    {"Qel2HighDetail", "accuracy with extended disparity, 5 fractional bits and the temporal filter", "QEL2", preset<Preset::HIGH_DETAIL>, HalfWidth,
     HalfHeight},
    {"Qel2Robotics", "density with a wider spatial filter and no temporal one", "QEL2", preset<Preset::ROBOTICS>, HalfWidth, HalfHeight},
    {"Qel2Density", "the same as FAST_DENSITY", "QEL2", preset<Preset::DENSITY>, Width, Height},
    {"Qel2Accuracy", "the same as FAST_ACCURACY", "QEL2", preset<Preset::ACCURACY>, Width, Height},
    {"Qel4Default", "the density group: extended disparity, a median of 5, no left-right check", "QEL4", preset<Preset::DEFAULT>, Width, Height},
    {"Qel4HighDetail", "the accuracy group: extended disparity, confidence threshold 97", "QEL4", preset<Preset::HIGH_DETAIL>, Width, Height},
    {"ExtendedDisparity", "twice the search range: the matcher's heaviest single setting", "QEL2",
     [](node::StereoDepth& s) { s.setExtendedDisparity(true); }, Width, Height},
    {"SubpixelThreeBitsWithTemporalFilter", "eighths of a pixel through the temporal filter, which blends each frame into the ones before",
     "QEL2",
     [](node::StereoDepth& s) {
         s.setSubpixel(true);
         s.setSubpixelFractionalBits(3);
         s.initialConfig->postProcessing.temporalFilter.enable = true;
     },
     Width, Height},
    {"WholePixels", "sub-pixel off: the wall's one disparity rounds to a whole pixel", "QEL2", [](node::StereoDepth& s) { s.setSubpixel(false); }, Width,
     Height},
    {"NoLeftRightCheck", "one matching pass instead of two", "QEL2", [](node::StereoDepth& s) { s.setLeftRightCheck(false); }, Width, Height},
    {"DecimationTwo", "decimation halves both sides; disparity stays in pixels of the matched pair", "QEL2",
     [](node::StereoDepth& s) { s.initialConfig->postProcessing.decimationFilter.decimationFactor = 2; }, HalfWidth, HalfHeight},
    {"DecimationFour", "decimation by 4", "QEL2", [](node::StereoDepth& s) { s.initialConfig->postProcessing.decimationFilter.decimationFactor = 4; },
     Width / 4, Height / 4},
    {"OutputSize", "an output size of another aspect: cropped to it, then scaled", "QEL2", [](node::StereoDepth& s) { s.setOutputSize(200, 150); }, 200,
     150},
    {"HeavyTogether", "extended disparity, 5 fractional bits, the left-right check, the temporal filter, decimation 2 and an output size", "QEL2",
     [](node::StereoDepth& s) {
         s.setExtendedDisparity(true);
         s.setSubpixel(true);
         s.setSubpixelFractionalBits(5);
         s.setLeftRightCheck(true);
         s.initialConfig->postProcessing.temporalFilter.enable = true;
         s.initialConfig->postProcessing.decimationFilter.decimationFactor = 2;
         s.setOutputSize(240, 150);
     },
     240, 150},
};

// The depths, in millimetres, that the wall's disparity stands for once the matcher rounds it to its
// steps (1 / 2^bits of a pixel of the matched pair, whatever decimation and the output size do
// after): the disparities within half a step of the true one.
struct WallRange {
    double nearMm, farMm;
};

WallRange wallAfterRounding(double focalPixels, double baselineMm, int bits) {
    const double wallMm = emulator::Scene::WallDepth * 1000.0;
    const double step = 1.0 / static_cast<double>(1 << bits);
    const double disparity = focalPixels * baselineMm / wallMm;
    return {focalPixels * baselineMm / (disparity + step / 2.0), focalPixels * baselineMm / (disparity - step / 2.0)};
}

// The wall as a depth frame shows it: the median of the centre's pixels farther than the card
// could be (it stands at 1 m and slides across; the floor shows only below the centre), how many
// there were, and the nearest and farthest pixel measured anywhere in the frame.
struct WallSeen {
    double medianMm = 0.0;
    std::size_t pixels = 0;
    std::uint16_t nearest = 0, farthest = 0;
};

WallSeen wallSeen(ImgFrame& depth) {
    const cv::Mat values = depth.getFrame();
    WallSeen seen;
    std::vector<double> wall;
    seen.nearest = UINT16_MAX;
    for(int v = 0; v < values.rows; ++v) {
        for(int u = 0; u < values.cols; ++u) {
            const std::uint16_t mm = values.at<std::uint16_t>(v, u);
            if(mm == 0) continue;
            seen.nearest = std::min(seen.nearest, mm);
            seen.farthest = std::max(seen.farthest, mm);
            const bool centre = v >= values.rows * 35 / 100 && v < values.rows * 65 / 100 && u >= values.cols / 5 && u < values.cols * 4 / 5;
            if(centre && mm > 1500) wall.push_back(mm);
        }
    }
    seen.pixels = wall.size();
    seen.medianMm = test::median(wall);
    return seen;
}

class StereoSettingsAtLimit : public ::testing::TestWithParam<SettingsCase> {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::EmulatorOptions options;
        options.description = {{"frameRing", true}, {"platform", GetParam().platform}};
        emulator = std::make_unique<test::Emulator>(options);
        ASSERT_TRUE(emulator->waitListening()) << emulator->log();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// Depth read through a blocking host queue of 4 ten times a second for a while, then not until the
// node drops at the depth output's pool, then as fast as it comes. However heavy the settings make
// each pair, depth keeps coming within the one deadline, frames drop at the StereoDepth's pool, and
// once the application reads fast again it gets at most the old frames the queue, the link, the
// pool and the pair being matched hold, then one taken after it began: the node may match slower
// than the reader reads, but it matches no pair it took before. That frame has the size the
// settings make and shows the wall 3 m away, to the rounding of the settings' disparity steps.
TEST_P(StereoSettingsAtLimit, DepthStaysFreshAndShowsTheWall) {
    const SettingsCase& c = GetParam();
    SCOPED_TRACE(c.why);
    Pipeline pipeline(device);
    const test::SmallStereo pair = test::smallStereo(pipeline);
    c.settle(*pair.stereo);
    const StereoDepthConfig given = *pair.stereo->initialConfig;
    constexpr unsigned QueueSize = 4;
    auto queue = pair.stereo->depth.createOutputQueue(QueueSize, true);
    const CalibrationHandler calibration = device->readCalibration();
    pipeline.start();

    const std::string slow = test::readSlowly(*queue, 8);
    ASSERT_TRUE(slow.empty()) << slow << "\n" << emulator->log();
    json pool;
    EXPECT_TRUE(test::restUntilDropped(*emulator, pair.stereo->id, "depth", pool))
        << "no depth frame dropped at the StereoDepth's pool: " << pool.dump() << "\n" << emulator->log();
    EXPECT_EQ(pool.value("size", 0u), test::StereoDefaultPool) << pool.dump();
    const test::CatchUp caught = test::readFastAfterARest(*queue);
    pipeline.stop();
    ASSERT_TRUE(caught.failure.empty()) << caught.failure << "; ages at the fast reads' start: " << caught.ages << "\n" << emulator->log();
    EXPECT_LE(caught.older, test::mostOlderAfterARest(QueueSize, test::StereoDefaultPool))
        << "frames taken before the application read fast again; ages at its start: " << caught.ages;

    ImgFrame& depth = *caught.fresh;
    EXPECT_EQ(depth.getType(), ImgFrame::Type::RAW16);
    EXPECT_EQ(depth.getWidth(), c.width);
    EXPECT_EQ(depth.getHeight(), c.height);

    const auto socket = static_cast<CameraBoardSocket>(depth.getInstanceNum());
    const double focal = calibration.getCameraIntrinsics(socket, static_cast<int>(Width), static_cast<int>(Height))[0][0];
    const double baselineMm = calibration.getBaselineDistance(CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B, false, LengthUnit::MILLIMETER);
    const auto& control = given.algorithmControl;
    const WallRange rounded = wallAfterRounding(focal, baselineMm, control.enableSubpixel ? control.subpixelFractionalBits : 0);
    const WallSeen seen = wallSeen(depth);
    // The matcher itself errs by a few per cent on the small pair's wall, beyond the rounding.
    constexpr double MatcherError = 0.03;
    ASSERT_GT(seen.pixels, depth.getWidth() * depth.getHeight() / 50) << "pixels of the centre farther than the card";
    EXPECT_GT(seen.medianMm, rounded.nearMm * (1.0 - MatcherError)) << "the wall's median depth; by the rounding " << rounded.nearMm << " to " << rounded.farMm;
    EXPECT_LT(seen.medianMm, rounded.farMm * (1.0 + MatcherError)) << "the wall's median depth; by the rounding " << rounded.nearMm << " to " << rounded.farMm;
    const auto& range = given.postProcessing.thresholdFilter;
    EXPECT_GE(seen.nearest, range.minRange) << "depth nearer than the threshold filter keeps";
    EXPECT_LE(seen.farthest, range.maxRange) << "depth farther than the threshold filter keeps";
}

INSTANTIATE_TEST_SUITE_P(Settings, StereoSettingsAtLimit, ::testing::ValuesIn(SettingsCases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
