// Stereo depth configuration: the largest output disparity under the settings that change it, and
// the setters that narrow their argument.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"

namespace zel {
namespace {

using Filter = StereoDepthConfig::PostProcessing::Filter;
using Width = StereoDepthConfig::CostMatching::DisparityWidth;

// Checks getMaxDisparity() through a table of edits, and a few setters by hand. A case pairs a
// function that alters a default-constructed StereoDepthConfig with the maximum expected
// afterwards. disparityCases() builds the table, the suite instantiation turns each entry into a
// named test, and the parameterised body applies the edit and compares. Each test makes its own
// config, so no case depends on what another one set.
struct DisparityCase {
    std::string name;
    std::function<void(StereoDepthConfig&)> edit;
    float expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const DisparityCase& c, std::ostream* os) {
    *os << c.name;
}

// Unless a filter rescales the output, the expected value is the whole-pixel maximum times
// 2^(fractional bits). Extended mode doubles the maximum, and the shift counts before the
// doubling: 95 x 2 x 8 = 1520, and with a shift of 10, (95 + 10) x 2 x 8 = 1680.
std::vector<DisparityCase> disparityCases() {
    return {
        // 95 x 2^5, no filter runs by default.
        {"Defaults", [](StereoDepthConfig&) {}, 3040.0f},
        {"ExtendedWithThreeBits",
         [](StereoDepthConfig& c) { c.setExtendedDisparity(true).setSubpixelFractionalBits(3); },
         1520.0f},
        {"ExtendedThreeBitsShifted",
         [](StereoDepthConfig& c) { c.setExtendedDisparity(true).setSubpixelFractionalBits(3).setDisparityShift(10); },
         1680.0f},
        {"Width64WithoutSubpixel",
         [](StereoDepthConfig& c) {
             c.costMatching.disparityWidth = Width::DISPARITY_64;
             // With 64 levels the disparities run from 0 to 63; subpixel has to be off here, or
             // the fractional bits would multiply the 63.
             c.setSubpixel(false);
         },
         63.0f},
        {"CompandingIgnoresWidth",
         [](StereoDepthConfig& c) {
             c.costMatching.disparityWidth = Width::DISPARITY_64;
             c.costMatching.enableCompanding = true;
             c.setSubpixel(false);
         },
         175.0f},
        // The last filter that runs is not the median, so the output is rescaled to 13 bits.
        {"TemporalLast", [](StereoDepthConfig& c) { c.postProcessing.temporalFilter.enable = true; }, 8192.0f},
        {"DecimationRuns", [](StereoDepthConfig& c) { c.postProcessing.decimationFilter.decimationFactor = 2; }, 8192.0f},
        {"MedianOnlyKeepsRange", [](StereoDepthConfig& c) { c.setMedianFilter(filters::params::MedianFilter::KERNEL_3X3); }, 3040.0f},
        {"MedianAfterSpatialKeepsRange",
         [](StereoDepthConfig& c) {
             c.setMedianFilter(filters::params::MedianFilter::KERNEL_3X3);
             c.postProcessing.spatialFilter.enable = true;
             // The spatial filter alone would rescale, but the median comes last in the order, so
             // 95 x 32 = 3040 stands.
             c.postProcessing.filteringOrder = {Filter::SPATIAL, Filter::MEDIAN, Filter::NONE, Filter::NONE, Filter::NONE};
         },
         3040.0f},
        {"SpatialAfterMedianRescales",
         [](StereoDepthConfig& c) {
             c.setMedianFilter(filters::params::MedianFilter::KERNEL_3X3);
             c.postProcessing.spatialFilter.enable = true;
             // The same two filters swapped: now the spatial one is last, and the result is 2^13 =
             // 8192.
             c.postProcessing.filteringOrder = {Filter::MEDIAN, Filter::SPATIAL, Filter::NONE, Filter::NONE, Filter::NONE};
         },
         8192.0f},
        // An enabled filter that is not in the order never runs.
        {"EnabledButNotOrdered",
         [](StereoDepthConfig& c) {
             c.postProcessing.temporalFilter.enable = true;
             c.postProcessing.filteringOrder = {Filter::MEDIAN, Filter::NONE, Filter::NONE, Filter::NONE, Filter::NONE};
         },
         3040.0f},
    };
}

class MaxDisparity : public ::testing::TestWithParam<DisparityCase> {};

TEST_P(MaxDisparity, FollowsTheSettings) {
    StereoDepthConfig config;
    GetParam().edit(config);
    EXPECT_FLOAT_EQ(config.getMaxDisparity(), GetParam().expected);
}

// The case name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Settings, MaxDisparity, ::testing::ValuesIn(disparityCases()), [](const auto& info) { return info.param.name; });

TEST(StereoDepthConfig, SettersStoreTheirArgumentNarrowedToTheMember) {
    StereoDepthConfig config;
    // The threshold keeps the low 8 bits, 300 - 256 = 44. The sigma lands in a signed 16-bit
    // member as 40000 - 65536 = -25536, and its getter still gives back 40000.
    config.setConfidenceThreshold(300).setBilateralFilterSigma(40000).setDepthUnit(LengthUnit::METER).setLeftRightCheckThreshold(7);
    EXPECT_EQ(config.getConfidenceThreshold(), 44);
    EXPECT_EQ(config.getBilateralFilterSigma(), 40000);
    EXPECT_EQ(config.postProcessing.bilateralSigmaValue, -25536);
    EXPECT_EQ(config.getDepthUnit(), LengthUnit::METER);
    EXPECT_EQ(config.getLeftRightCheckThreshold(), 7);
    EXPECT_EQ(config.getFiltersComputeBackend(), ProcessorType::CPU);
    EXPECT_EQ(static_cast<int>(config.getFiltersComputeBackend()), 2);
}

TEST(StereoDepthConfig, OutOfRangeFractionalBitsDoNotScaleInsteadOfOverflowing) {
    StereoDepthConfig config;
    // A bit count that cannot be used as a shift leaves the factor at 1, so the plain 95 comes
    // back for 40 and for -1.
    config.setSubpixelFractionalBits(40);
    EXPECT_FLOAT_EQ(config.getMaxDisparity(), 95.0f);
    config.setSubpixelFractionalBits(-1);
    EXPECT_FLOAT_EQ(config.getMaxDisparity(), 95.0f);
}

}  // namespace
}  // namespace zel
