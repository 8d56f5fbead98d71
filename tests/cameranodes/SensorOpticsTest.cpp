// Oracles: Planck's law against the colour-matching functions (tests/support/BlackBodyLight.hpp) for
// the white balance, OpenCV's per-channel convertTo for its gains on pixels, a thin lens's exact
// image distances for the blur disc, and the line spread of a blurred step edge for the focus: its
// deviation is the blur's. The sensor's commands switch manual and automatic modes as a table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/camera/LensFocus.hpp"
#include "pipeline/node/host/camera/SensorControl.hpp"
#include "pipeline/node/host/camera/WhiteBalance.hpp"
#include "support/BlackBodyLight.hpp"

namespace {

using namespace zel::engine;

TEST(WhiteBalance, BlackBodyColoursFollowPlancksLaw) {
    const struct {
        double kelvin;
        double tolerance;
        const char* why;
    } rows[] = {
        {2000.0, 0.08, "the red end of the range: blue is a few per cent of green, so its share is coarse"},
        {2500.0, 0.03, "candle to lamp light"},
        {3000.0, 0.015, "a warm lamp"},
        {4000.0, 0.01, "the locus's pieces meet at 4000 K"},
        {5000.0, 0.01, "the scene's own light"},
        {6500.0, 0.01, "overcast daylight"},
        {12000.0, 0.01, "blue sky"},
        {25000.0, 0.01, "the blue end of the range"},
    };
    // The tolerances are relative because the ratio to the oracle is compared with 1: at 2000 K
    // blue may be off by 8 % of its own small value, not by 0.08 of green.
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const auto oracle = zel::test::blackBodyLight(row.kelvin);
        const ChannelGains colour = blackBodyColour(row.kelvin);
        // Green is the reference channel, so it must be exactly 1 and the other two are shares of
        // it.
        EXPECT_EQ(colour.green, 1.0);
        EXPECT_NEAR(colour.blue / oracle.blue, 1.0, row.tolerance) << row.kelvin << " K";
        EXPECT_NEAR(colour.red / oracle.red, 1.0, row.tolerance) << row.kelvin << " K";
    }
    // Outside the range the nearer end holds, instead of a blue below zero or a cubic run wild.
    EXPECT_EQ(blackBodyColour(0.0), blackBodyColour(MinColourTemperature));
    EXPECT_EQ(blackBodyColour(65535.0), blackBodyColour(MaxColourTemperature));
    // NaN compares false with both ends of the range, so holding to the nearer end cannot deal
    // with it and it needs its own rejection.
    EXPECT_THROW(blackBodyColour(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(WhiteBalance, GainsMakeTheLightsWhiteTheBalancedOnesColour) {
    const struct {
        double balanced;
        const char* why;
    } rows[] = {
        {3000.0, "balanced for a lamp in daylight: the picture turns blue"},
        {4000.0, "a little warmer than the light: a little bluer"},
        {6500.0, "balanced for cooler light: the picture turns warm"},
        {10000.0, "far cooler: red well above green"},
    };
    // The light stays at 5000 K while the balanced temperature varies, so the rows fall on both
    // sides of the point where the gains are 1.
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const auto oracle = zel::test::balanceGains(row.balanced, 5000.0);
        const ChannelGains gains = whiteBalanceGains(row.balanced, 5000.0);
        EXPECT_EQ(gains.green, 1.0);
        EXPECT_NEAR(gains.blue / oracle.blue, 1.0, 0.02);
        EXPECT_NEAR(gains.red / oracle.red, 1.0, 0.02);
        // These two checks fix the direction, which a swap of the arguments would turn round.
        // Balanced for 3000 K under 5000 K light, blue must exceed 1 and red must not; balanced
        // for 6500 K it is the other way about.
        EXPECT_EQ(gains.blue > 1.0, row.balanced < 5000.0);
        EXPECT_EQ(gains.red > 1.0, row.balanced > 5000.0);
    }
    EXPECT_EQ(whiteBalanceGains(5000.0, 5000.0), ChannelGains{}) << "balanced for the light it gets, a camera changes nothing";
}

TEST(WhiteBalance, EachChannelIsScaledRoundedAndClippedOnItsOwn) {
    // Random bytes put many different values through the rounding and clipping, at a width and
    // height that are both odd.
    cv::Mat picture(37, 53, CV_8UC3);
    cv::randu(picture, 0, 256);
    const ChannelGains gains{1.7, 1.0, 0.45};
    const cv::Mat balanced = whiteBalanced(picture, gains);
    std::vector<cv::Mat> channels;
    cv::split(picture, channels);
    // OpenCV keeps colour pictures in the order blue, green, red, so channel 0 takes the blue
    // gain.
    const double scale[3] = {gains.blue, gains.green, gains.red};
    // A depth of -1 keeps the channel at 8 bits, and convertTo then rounds and saturates: 200 x
    // 1.7 = 340 is stored as 255, and 101 x 0.45 = 45.45 as 45.
    for(int c = 0; c < 3; ++c) channels[c].convertTo(channels[c], -1, scale[c]);
    cv::Mat expected;
    cv::merge(channels, expected);
    // The largest single difference must be 0, so rounding that is off by one level in one pixel
    // already fails.
    EXPECT_EQ(cv::norm(balanced, expected, cv::NORM_INF), 0.0);
    // The data pointers are equal, so with gains of 1 the result shares its pixels with the input
    // and writing to one changes the other.
    EXPECT_EQ(whiteBalanced(picture, ChannelGains{}).data, picture.data) << "gains of 1 leave the very picture";
    EXPECT_THROW(whiteBalanced(cv::Mat(4, 4, CV_8UC1), gains), std::invalid_argument);
}

// The travel of 255 steps covers 0 to 10 dioptres evenly. Position 51 is 51 / 255 x 10 = 2
// dioptres, which is 1 / 2 = 0.5 m; position 0 is 0 dioptres, hence infinity.
TEST(LensFocus, PositionsAreEvenInDioptresFromInfinityToTheMacroEnd) {
    const struct {
        int position;
        double metres;
        const char* why;
    } rows[] = {
        {0, std::numeric_limits<double>::infinity(), "the far end: infinity"},
        {255, 0.1, "the macro end: 10 cm"},
        {51, 0.5, "a fifth of the travel: 2 dioptres"},
        {-4, std::numeric_limits<double>::infinity(), "below the travel: held at the far end"},
        {300, 0.1, "beyond the travel: held at the macro end"},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The difference of two infinities is NaN, so the far end is tested for being infinite
        // instead of near.
        if(std::isinf(row.metres)) {
            EXPECT_TRUE(std::isinf(focusDistance(row.position)));
        } else {
            EXPECT_NEAR(focusDistance(row.position), row.metres, 1e-12);
        }
    }
}

TEST(LensFocus, TheBlurDiscIsAThinLensOnes) {
    // A lens of 4 mm behind pixels of 3 um: the exact blur disc from both image distances,
    // A |v_d - v_s| / v_d, in pixels of the sensor.
    const double f = 0.004, pitch = 3e-6, aperture = 0.012;
    // Both image distances follow from 1/f = 1/s + 1/v. Focused at 1 m with the subject at 2.3 m,
    // the image planes lie about 9 um apart and the disc comes to about 9.08 pixels.
    const auto exact = [&](double focus, double depth) {
        const double vs = 1.0 / (1.0 / f - 1.0 / focus), vd = 1.0 / (1.0 / f - 1.0 / depth);
        return aperture * std::abs(vd - vs) / vd / pitch;
    };
    const struct {
        double focus, depth;
        const char* why;
    } rows[] = {
        {1.0, 2.3, "focused on the card: the poster behind"},
        {2.3, 1.0, "focused on the poster: the card before"},
        {0.1, 3.0, "at the macro end: the wall"},
        {1.0, 1.0, "in focus: no disc"},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Taking the image distance for the focal length is off by f / (s - f): 4 % at the macro end.
        const double share = 0.005 + f / (row.focus - f);
        // The allowance is a share of the exact disc, which is 0 in the row that is in focus; the
        // added 1e-9 keeps the tolerance above zero there.
        EXPECT_NEAR(circleOfConfusion(aperture, f / pitch, row.focus, row.depth), exact(row.focus, row.depth), share * exact(row.focus, row.depth) + 1e-9);
    }
    // With focus and depth both at infinity the disc must be 0. Subtracting the distances
    // themselves would give NaN, while their reciprocals are both 0.
    EXPECT_EQ(circleOfConfusion(aperture, 1000.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()), 0.0);
    // Focused at 1 m, a far point has a disc of 0.012 x 1000 / 1 = 12 pixels, and a depth of 0
    // must give the same instead of a division by zero.
    EXPECT_NEAR(circleOfConfusion(aperture, 1000.0, 1.0, 0.0), aperture * 1000.0, 1e-12) << "a pixel of no distance counts as far";
}

// The deviation of the line spread across a vertical step edge in row `y`: the blur's own.
double edgeSpread(const cv::Mat& picture, int y) {
    // These gather the zeroth, first and second moments of the brightness steps along the row,
    // from which the mean and the deviation follow.
    double sum = 0.0, first = 0.0, second = 0.0;
    for(int x = 1; x < picture.cols; ++x) {
        // The step lies between pixels x - 1 and x, so it is weighted at x - 0.5. The absolute
        // value makes a falling edge count like a rising one.
        const double d = std::abs(static_cast<double>(picture.at<std::uint8_t>(y, x)) - picture.at<std::uint8_t>(y, x - 1));
        sum += d;
        first += d * (x - 0.5);
        second += d * (x - 0.5) * (x - 0.5);
    }
    // The row must contain some change in brightness, because the sum of the steps divides here.
    const double mean = first / sum;
    // For an unblurred edge the two terms are nearly equal and rounding may leave their difference
    // just below zero; without the lower bound the root would be NaN.
    return std::sqrt(std::max(0.0, second / sum - mean * mean));
}

TEST(LensFocus, EachPixelIsBlurredByItsOwnDistance) {
    // Top half 1 m away, bottom half 2 m; a step edge from black to white down the middle.
    const int width = 400, height = 200;
    cv::Mat sharp(height, width, CV_8UC1, cv::Scalar(20));
    sharp(cv::Rect(width / 2, 0, width / 2, height)).setTo(230);
    cv::Mat depth(height, width, CV_32FC1, cv::Scalar(1.0f));
    depth(cv::Rect(0, height / 2, width, height / 2)).setTo(2.0f);
    // With these values a focus of 1 m gives the half at 2 m a disc of about 12 x (1 - 1/2) = 6
    // pixels, so a deviation of 1.5. A focus of 0.25 m gives about 36 and 42 pixels, so deviations
    // of 9 and 10.5.
    const double focal = 1000.0, aperture = 0.012;
    const struct {
        double focus;
        const char* why;
    } rows[] = {
        {1.0, "focused on the top half"},
        {2.0, "focused on the bottom half"},
        {0.25, "focused nearer than both: a wide blur, done on a shrunk picture"},
        {std::numeric_limits<double>::infinity(), "focused at infinity"},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const cv::Mat picture = defocused(sharp, depth, focal, aperture, row.focus);
        for(const double distance : {1.0, 2.0}) {
            // Rows 50 and 150 are the middles of the two halves, 50 rows away from the depth
            // boundary at row 100, so that blur from the other half hardly disturbs the
            // measurement.
            const int y = distance == 1.0 ? height / 4 : 3 * height / 4;
            // An evenly filled disc of diameter D has a deviation of D / 4 along any axis, which
            // turns the disc into the number edgeSpread measures.
            const double sigma = circleOfConfusion(aperture, focal, row.focus, distance) / 4.0;
            // Comparing with exactly 0 works because focus and distance are then the same number.
            // That half must come back unchanged to the last level.
            if(sigma == 0.0) {
                EXPECT_EQ(cv::norm(picture.row(y), sharp.row(y), cv::NORM_INF), 0.0) << "the half in focus keeps its pixels";
            } else {
                // The allowance is 10 % plus a tenth of a pixel; for a deviation of 1.5 that makes
                // 0.25, and the fixed part weighs most on small blurs.
                EXPECT_NEAR(edgeSpread(picture, y), sigma, 0.1 * sigma + 0.1) << "at " << distance << " m";
            }
        }
    }
    cv::Mat colour;
    cv::cvtColor(sharp, colour, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(defocused(colour, depth, focal, aperture, 2.0).type(), CV_8UC3);
    // The depth map must match the picture in size and hold 32-bit floats. The first call breaks
    // the size rule, the next one the type rule.
    EXPECT_THROW(defocused(sharp, cv::Mat(10, 10, CV_32FC1, cv::Scalar(1.0f)), focal, aperture, 1.0), std::invalid_argument);
    EXPECT_THROW(defocused(sharp, cv::Mat(height, width, CV_64FC1, cv::Scalar(1.0)), focal, aperture, 1.0), std::invalid_argument);
}

// Sends the sensor one control message, made by `command`.
void apply(SensorControl& sensor, void (*command)(zel::CameraControl&)) {
    // A fresh control is built for each call, so a message carries only what its command sets;
    // whatever persists between rows must be kept by the sensor.
    zel::CameraControl control;
    command(control);
    sensor.apply(control);
}

TEST(SensorControl, FocusAndWhiteBalanceSwitchBetweenManualAndAutomatic) {
    using Control = zel::CameraControl;
    // The rows are steps of one sequence, not separate cases: each expects what the earlier
    // messages left behind. Lens position 26, set in the second row, is still expected three rows
    // later. Moving or adding a row changes what the following ones must expect.
    const struct {
        const char* why;
        void (*command)(Control&);
        bool manualFocus;
        int lensPosition;
        bool manualBalance;
        int kelvin;
    } rows[] = {
        {"a new sensor focuses and balances by itself", [](Control&) {}, false, 120, false, 5000},
        {"a lens position sets the focus by hand", [](Control& c) { c.setManualFocus(26); }, true, 26, false, 5000},
        {"auto focus again keeps the lens where it was but the picture sharp", [](Control& c) { c.setAutoFocusMode(Control::AutoFocusMode::CONTINUOUS_VIDEO); }, false, 26, false, 5000},
        {"auto focus off holds the lens", [](Control& c) { c.setAutoFocusMode(Control::AutoFocusMode::OFF); }, true, 26, false, 5000},
        {"a colour temperature balances by hand", [](Control& c) { c.setManualWhiteBalance(3000); }, true, 26, true, 3000},
        {"the automatic balance again: the scene's light", [](Control& c) { c.setAutoWhiteBalanceMode(Control::AutoWhiteBalanceMode::AUTO); }, true, 26, false, 5000},
        {"the balance off holds the temperature in force", [](Control& c) { c.setAutoWhiteBalanceMode(Control::AutoWhiteBalanceMode::OFF); }, true, 26, true, 5000},
        {"auto focus and a lens position in one message: the lens position wins",
         [](Control& c) { c.setAutoFocusMode(Control::AutoFocusMode::AUTO).setManualFocus(11); }, true, 11, true, 5000},
    };
    // The sensor is created outside the loop so that its state carries over from row to row.
    SensorControl sensor(30.0);
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        apply(sensor, row.command);
        EXPECT_EQ(sensor.settings().lensPosition, row.lensPosition);
        EXPECT_EQ(sensor.settings().wbColorTemp, row.kelvin);
        // An empty distance stands for automatic focus, even though settings() still reports the
        // last lens position. The assertion ends the test on a mismatch, before an empty optional
        // could be dereferenced below.
        ASSERT_EQ(sensor.focusDistance().has_value(), row.manualFocus);
        if(row.manualFocus) {
            EXPECT_EQ(*sensor.focusDistance(), focusDistance(row.lensPosition));
        }
        const ChannelGains gains = sensor.whiteBalanceGains();
        if(row.manualBalance) {
            // In manual balance the gains must equal those of the free function for the
            // temperature in force, so the sensor adds no correction of its own.
            EXPECT_EQ(gains, whiteBalanceGains(row.kelvin, SensorControl::SceneLightKelvin));
        } else {
            EXPECT_EQ(gains, ChannelGains{}) << "the automatic balance leaves the light as rendered";
        }
    }
}

// The automatic exposure's own time is 60 % of a frame period, at most 20 ms, at ISO 100; the gain
// is the light against it (exposure time x ISO over 20 ms x 100 at 30, 10 and 5 fps, 10 ms x 100 at
// 60 fps).
TEST(SensorControl, ExposureKeepsToTheFramePeriodAndTheAutomaticExposureToItsLimits) {
    using Control = zel::CameraControl;
    // This is the automatic exposure's light at 30 fps: 60 % of 33333 us is about 20000 us, times
    // ISO 100. At 60 fps its own time is only 10000 us, so that row divides by its own product.
    constexpr double Own = 20000.0 * 100.0;
    // These rows also build on each other. The 100000 us asked for at 30 fps is cut to 33333, yet
    // the next row at 5 fps gets it whole without a new command, so the sensor has to remember the
    // request and not just the cut value. The automatic limits likewise outlast a spell of manual
    // exposure.
    const struct {
        const char* why;
        double fps;
        void (*command)(Control&);
        std::int32_t exposureUs, iso;
        std::optional<std::int32_t> cutFrom;  // the manual exposure asked for, when it was cut
        // An example from the limits: at most 5000 us needs ISO 400 to match 20000 us at ISO 100,
        // for a gain of 1; capped at ISO 200 it reaches 5000 x 200 / 2000000 = 0.5.
        double gain;
    } rows[] = {
        {"an exposure within a frame at 30 fps is taken as it is", 30.0, [](Control& c) { c.setManualExposure(20000, 400); }, 20000, 400, std::nullopt, 20000.0 * 400 / Own},
        {"an exposure of exactly one frame period is taken", 30.0, [](Control& c) { c.setManualExposure(33333, 400); }, 33333, 400, std::nullopt, 33333.0 * 400 / Own},
        {"a tenth of a second at 30 fps is cut to the period, 1e6 / 30 us rounded down", 30.0, [](Control& c) { c.setManualExposure(100000, 400); }, 33333, 400, 100000,
         33333.0 * 400 / Own},
        {"the sensor slowed to 5 fps: the exposure asked fits and is taken whole", 5.0, [](Control&) {}, 100000, 400, std::nullopt, 100000.0 * 400 / Own},
        {"back at 60 fps it is cut again", 60.0, [](Control&) {}, 16666, 400, 100000, 16666.0 * 400 / (10000.0 * 100)},
        {"the largest exposure a command holds at half a frame a second: two seconds", 0.5, [](Control& c) { c.setManualExposure(0xFFFFFFFFu, 100); }, 2000000, 100,
         std::numeric_limits<std::int32_t>::max(), 2000000.0 * 100 / Own},
        {"the automatic exposure: its own time and ISO, nothing cut", 10.0, [](Control& c) { c.setAutoExposureEnable(); }, 20000, 100, std::nullopt, 1.0},
        {"at most 5 ms: a quarter of the time at four times the ISO, the same light", 10.0, [](Control& c) { c.setAutoExposureLimit(5000); }, 5000, 400, std::nullopt, 1.0},
        {"and at most ISO 200: half the light", 10.0, [](Control& c) { c.setAutoExposureMaxISO(200); }, 5000, 200, std::nullopt, 0.5},
        {"the time limit lifted: its own time again, within the ISO limit", 10.0, [](Control& c) { c.setAutoExposureLimit(0); }, 20000, 100, std::nullopt, 1.0},
        {"a manual exposure is not held to the automatic one's limits", 10.0, [](Control& c) { c.setManualExposure(1000, 400); }, 1000, 400, std::nullopt, 0.2},
        {"a time limit set under the manual exposure waits for the automatic one", 10.0, [](Control& c) { c.setAutoExposureLimit(10000); }, 1000, 400, std::nullopt, 0.2},
        {"automatic again: the limits set hold", 10.0, [](Control& c) { c.setAutoExposureEnable(); }, 10000, 200, std::nullopt, 1.0},
        {"an ISO limit below its own: its own time, less light", 10.0, [](Control& c) { c.setAutoExposureLimit(0).setAutoExposureMaxISO(50); }, 20000, 50, std::nullopt, 0.5},
    };
    SensorControl sensor(30.0);
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The rate is set before the command so that the message meets the frame period of its own
        // row. Rows with an empty command test the change of rate alone.
        sensor.setFrameRate(row.fps);
        apply(sensor, row.command);
        EXPECT_EQ(sensor.settings().exposureTimeUs, row.exposureUs);
        EXPECT_EQ(sensor.settings().sensitivityIso, row.iso);
        // This holds the time asked for only while a manual exposure is being shortened. The
        // automatic exposure reports nothing here, even when its time limit shortens it.
        EXPECT_EQ(sensor.exposureCutFrom(), row.cutFrom);
        EXPECT_DOUBLE_EQ(sensor.exposureGain(), row.gain);
        EXPECT_EQ(sensor.settings().fps, static_cast<float>(row.fps)) << "the frame rate is kept";
    }
}

}  // namespace
