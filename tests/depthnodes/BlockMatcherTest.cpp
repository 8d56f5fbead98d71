// The stereo matcher the emulated depth nodes run, on pairs of the emulator's scene rendered by ideal
// cameras 7.5 cm apart: disparity against the scene's known depth (focal length times baseline over
// depth), and against OpenCV's cv::StereoSGBM on the same pair; and every output value against the
// matcher's definition computed pixel by pixel, its window sums by cv::boxFilter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/stereo/BlockMatcher.hpp"
#include "scene/Scene.hpp"
#include "support/Median.hpp"
#include "utility/WorkerPool.hpp"

using zel::emulator::PinholeCamera;
using zel::emulator::Scene;

namespace {

constexpr int Width = 640;
constexpr int Height = 400;
constexpr double Baseline = 0.075;

PinholeCamera rigCamera(double x) {
    PinholeCamera camera;
    camera.width = Width;
    camera.height = Height;
    camera.fx = camera.fy = 450.0;
    camera.cx = (Width - 1) / 2.0;
    camera.cy = (Height - 1) / 2.0;
    camera.positionX = x;
    return camera;
}

cv::Mat grey(const PinholeCamera& camera, double t) {
    cv::Mat out;
    cv::cvtColor(Scene::render(camera, t), out, cv::COLOR_BGR2GRAY);
    return out;
}

using zel::test::median;

struct Score {
    double fill = 0.0;
    double medianError = 0.0;
};

// Disparity (with `bits` fractional bits) against the truth at `reference`'s pixels, over columns
// [firstColumn, lastColumn).
Score score(const cv::Mat& disparity, int bits, const PinholeCamera& reference, double t, int firstColumn, int lastColumn) {
    std::vector<double> errors;
    int considered = 0;
    for(int v = 4; v < Height - 4; ++v) {
        for(int u = firstColumn; u < lastColumn; ++u) {
            ++considered;
            const std::uint16_t d = disparity.at<std::uint16_t>(v, u);
            if(d == 0) continue;
            const double truth = reference.fx * Baseline / Scene::depthAt(reference, t, u, v);
            errors.push_back(std::abs(d / double(1 << bits) - truth));
        }
    }
    return {static_cast<double>(errors.size()) / considered, median(errors)};
}

}  // namespace

TEST(BlockMatcher, DisparityMatchesTheScene) {
    const PinholeCamera left = rigCamera(-Baseline / 2);
    const PinholeCamera right = rigCamera(Baseline / 2);
    const double t = 0.7;
    const cv::Mat l = grey(left, t);
    const cv::Mat r = grey(right, t);
    struct Case {
        const char* name;
        bool rightReference;
        int bits;
    };
    for(const Case c : {Case{"left, whole pixels", false, 0}, Case{"left, 5 bits", false, 5}, Case{"right, 3 bits", true, 3}}) {
        SCOPED_TRACE(c.name);
        zel::engine::StereoSettings settings;
        settings.rightReference = c.rightReference;
        settings.subpixelBits = c.bits;
        zel::engine::BlockMatcher matcher(settings);
        zel::engine::StereoResult result;
        matcher.compute(l, r, result);
        ASSERT_EQ(result.disparity.type(), CV_16UC1);
        ASSERT_EQ(result.confidence.type(), CV_8UC1);
        // The reference image's columns that have a partner within the search range.
        const Score s = c.rightReference ? score(result.disparity, c.bits, right, t, 4, Width - 100) : score(result.disparity, c.bits, left, t, 100, Width - 4);
        EXPECT_GT(s.fill, 0.9);
        // The truths here are 11.25 and 33.75 pixels: whole pixels are a quarter off at best. The
        // scene's pixels integrate the light over their footprint, so the pair carries the quarter
        // pixel and a sub-pixel fit recovers it.
        EXPECT_LT(s.medianError, c.bits > 0 ? 0.15 : 0.5);
    }
}

TEST(BlockMatcher, AgreesWithSemiGlobalMatching) {
    const double t = 1.9;
    const PinholeCamera left = rigCamera(-Baseline / 2);
    const cv::Mat l = grey(left, t);
    const cv::Mat r = grey(rigCamera(Baseline / 2), t);
    zel::engine::StereoSettings settings;
    settings.subpixelBits = 4;
    zel::engine::BlockMatcher matcher(settings);
    zel::engine::StereoResult ours;
    matcher.compute(l, r, ours);
    cv::Mat theirs;
    cv::StereoSGBM::create(0, 96, 5)->compute(l, r, theirs);  // 4 fractional bits too
    std::vector<double> differences, oursOff, theirsOff;
    for(int v = 4; v < Height - 4; ++v) {
        for(int u = 100; u < Width - 4; ++u) {
            const std::int16_t s = theirs.at<std::int16_t>(v, u);
            const std::uint16_t o = ours.disparity.at<std::uint16_t>(v, u);
            if(s <= 0 || o == 0) continue;
            differences.push_back(std::abs(o - s) / 16.0);
            const double truth = left.fx * Baseline / Scene::depthAt(left, t, u, v);
            oursOff.push_back(std::abs(o / 16.0 - truth));
            theirsOff.push_back(std::abs(s / 16.0 - truth));
        }
    }
    ASSERT_GT(differences.size(), 150000u);
    // The two agree to well under a pixel, and where they differ it is not ours that is off the
    // scene's truth (the semi-global matcher's sub-pixel fit is the coarser of the two).
    EXPECT_LT(median(differences), 0.4);
    EXPECT_LE(median(oursOff), median(theirsOff));
}

// Stricter confidence and the left-right check only take pixels away; a flat pair has no unique match.
TEST(BlockMatcher, ConfidenceAndConsistency) {
    const double t = 0.3;
    const cv::Mat l = grey(rigCamera(-Baseline / 2), t);
    const cv::Mat r = grey(rigCamera(Baseline / 2), t);
    const auto filled = [&](int threshold, bool check) {
        zel::engine::StereoSettings settings;
        settings.confidenceThreshold = threshold;
        settings.leftRightCheck = check;
        zel::engine::BlockMatcher matcher(settings);
        zel::engine::StereoResult result;
        matcher.compute(l, r, result);
        return cv::countNonZero(result.disparity);
    };
    EXPECT_LE(filled(255, true), filled(255, false));
    EXPECT_LT(filled(5, true), filled(255, true));

    const cv::Mat flat(Height, Width, CV_8UC1, cv::Scalar(128));
    zel::engine::BlockMatcher matcher(zel::engine::StereoSettings{});
    zel::engine::StereoResult result;
    matcher.compute(flat, flat, result);
    EXPECT_EQ(cv::countNonZero(result.disparity), 0);
}

TEST(BlockMatcher, RefusesBadSettingsAndPairs) {
    const auto refused = [](auto change) {
        zel::engine::StereoSettings settings;
        change(settings);
        EXPECT_THROW(zel::engine::BlockMatcher{settings}, std::invalid_argument);
    };
    refused([](auto& s) { s.blockSize = 4; });
    refused([](auto& s) { s.blockSize = 1; });
    refused([](auto& s) { s.blockSize = 17; });
    refused([](auto& s) { s.maxDisparity = 1; });
    refused([](auto& s) { s.maxDisparity = 257; });
    refused([](auto& s) { s.subpixelBits = 6; });
    // With aggregation the four paths' sums must fit 16 bits, and penalties and thresholds are bytes.
    refused([](auto& s) {
        s.aggregation.enable = true;
        s.blockSize = 9;
    });
    refused([](auto& s) {
        s.aggregation.enable = true;
        s.aggregation.large.edge = 256;
    });
    refused([](auto& s) {
        s.aggregation.enable = true;
        s.aggregation.small.normal = -1;
    });
    refused([](auto& s) {
        s.aggregation.enable = true;
        s.aggregation.smoothThreshold = 300;
    });
    zel::engine::BlockMatcher matcher(zel::engine::StereoSettings{});
    zel::engine::StereoResult result;
    EXPECT_THROW(matcher.compute(cv::Mat(10, 10, CV_8UC1), cv::Mat(10, 11, CV_8UC1), result), std::invalid_argument);
    EXPECT_THROW(matcher.compute(cv::Mat(10, 10, CV_8UC3), cv::Mat(10, 10, CV_8UC3), result), std::invalid_argument);
}

TEST(BlockMatcher, DepthFromDisparity) {
    cv::Mat disparity = (cv::Mat_<std::uint16_t>(1, 3) << 0, 32, 64);  // 5 bits: 0, 1 and 2 pixels
    cv::Mat depth;
    zel::engine::disparityToDepth(disparity, 5, 450.0, 75.0, depth);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 0), 0);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 1), 33750);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 2), 16875);
    disparity.at<std::uint16_t>(0, 1) = 1;  // 1/32 pixel: far beyond 16 bits
    zel::engine::disparityToDepth(disparity, 5, 450.0, 75.0, depth);
    EXPECT_EQ(depth.at<std::uint16_t>(0, 1), 65535);
}

namespace {

// What the matcher's header defines, computed the plain way: per pixel the range of the image's
// interpolant within half a pixel (the pixel and its rounded-up means with its four neighbours, the
// border repeated), per disparity the dissimilarity (how far either pixel lies outside the other's
// range, the smaller; 255 without a partner) summed over the window by cv::boxFilter with the border
// repeated, the winner (a tie keeps the smaller disparity), the uniqueness against the best cost more
// than one disparity away (both less the part of the best that the pictures' noise may explain),
// the reverse direction's winner for the left-right check, and the parabola
// through the winner's neighbours.
std::vector<cv::Mat> aggregatedOneByOne(const cv::Mat& picture, const std::vector<cv::Mat>& costs, const zel::engine::Aggregation& aggregation);

zel::engine::StereoResult matchedOneByOne(const cv::Mat& leftImage, const cv::Mat& rightImage, const zel::engine::StereoSettings& settings) {
    if(settings.rightReference) {
        cv::Mat l, r;
        cv::flip(leftImage, l, 1);
        cv::flip(rightImage, r, 1);
        auto mirrored = settings;
        mirrored.rightReference = false;
        auto result = matchedOneByOne(r, l, mirrored);
        cv::flip(result.disparity, result.disparity, 1);
        cv::flip(result.confidence, result.confidence, 1);
        return result;
    }
    const int width = leftImage.cols, height = leftImage.rows;
    const int range = std::min(settings.maxDisparity, width);
    const auto bounds = [](const cv::Mat& image, cv::Mat& low, cv::Mat& high) {
        low.create(image.size(), CV_8UC1);
        high.create(image.size(), CV_8UC1);
        const auto at = [&](int x, int y) { return static_cast<int>(image.at<std::uint8_t>(std::clamp(y, 0, image.rows - 1), std::clamp(x, 0, image.cols - 1))); };
        for(int y = 0; y < image.rows; ++y) {
            for(int x = 0; x < image.cols; ++x) {
                const int c = at(x, y);
                const int values[] = {c, (c + at(x - 1, y) + 1) / 2, (c + at(x + 1, y) + 1) / 2, (c + at(x, y - 1) + 1) / 2, (c + at(x, y + 1) + 1) / 2};
                low.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(*std::min_element(std::begin(values), std::end(values)));
                high.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(*std::max_element(std::begin(values), std::end(values)));
            }
        }
    };
    cv::Mat leftLow, leftHigh, rightLow, rightHigh;
    bounds(leftImage, leftLow, leftHigh);
    bounds(rightImage, rightLow, rightHigh);
    std::vector<cv::Mat> costs(static_cast<std::size_t>(range));
    for(int d = 0; d < range; ++d) {
        cv::Mat dissimilarity(height, width, CV_8UC1, cv::Scalar(255));
        for(int y = 0; y < height; ++y) {
            for(int x = d; x < width; ++x) {
                const int r = leftImage.at<std::uint8_t>(y, x), m = rightImage.at<std::uint8_t>(y, x - d);
                const int forward = std::max({0, r - rightHigh.at<std::uint8_t>(y, x - d), rightLow.at<std::uint8_t>(y, x - d) - r});
                const int backward = std::max({0, m - leftHigh.at<std::uint8_t>(y, x), leftLow.at<std::uint8_t>(y, x) - m});
                dissimilarity.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(std::min(forward, backward));
            }
        }
        // Sums of integers below 2^24 are exact in single precision.
        cv::boxFilter(dissimilarity, costs[static_cast<std::size_t>(d)], CV_32F, cv::Size(settings.blockSize, settings.blockSize), cv::Point(-1, -1), false,
                      cv::BORDER_REPLICATE);
    }
    // With aggregation, everything is chosen from the aggregated costs.
    const std::vector<cv::Mat> aggregated = settings.aggregation.enable ? aggregatedOneByOne(leftImage, costs, settings.aggregation) : costs;
    // The cost the pictures' noise may give the true match: twice the noise in grey levels for the
    // window's mean brightness (held to 0 to the limit; both pictures carry it), per pixel of the
    // window and per path.
    cv::Mat means;
    cv::boxFilter(leftImage, means, CV_32F, cv::Size(settings.blockSize, settings.blockSize), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    const auto noiseAt = [&](int x, int y) {
        const auto& n = settings.noise;
        if(!(n.limit > 0.0) || (!(n.offset > 0.0) && !(n.scale > 0.0))) return 0;
        const double levels = std::clamp(n.offset + n.scale * means.at<float>(y, x) / 256.0, 0.0, n.limit);
        return static_cast<int>(std::lround(2.0 * levels * settings.blockSize * settings.blockSize * (settings.aggregation.enable ? 4 : 1)));
    };
    const auto cost = [&](int x, int y, int d) { return static_cast<int>(aggregated[static_cast<std::size_t>(d)].at<float>(y, x)); };
    const auto pathPenalties = [&](int x, int y) {
        const auto& a = settings.aggregation;
        int sum = 0;
        for(const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
            const int px = x - dx, py = y - dy;
            if(px < 0 || px >= width || py < 0 || py >= height) continue;
            const int change = std::abs(leftImage.at<std::uint8_t>(y, x) - leftImage.at<std::uint8_t>(py, px));
            sum += !a.small.adaptive ? a.small.normal : change >= a.edgeThreshold ? a.small.edge : change <= a.smoothThreshold ? a.small.smooth : a.small.normal;
        }
        return sum;
    };
    const auto parabola = [](double before, double best, double after) {
        const double curvature = before - 2.0 * best + after;
        return curvature > 0.0 ? std::clamp((before - after) / (2.0 * curvature), -0.5, 0.5) : 0.0;
    };
    zel::engine::StereoResult result;
    result.disparity.create(height, width, CV_16UC1);
    result.confidence.create(height, width, CV_8UC1);
    for(int y = 0; y < height; ++y) {
        std::vector<int> rightWinner(static_cast<std::size_t>(width), 0);
        for(int x = 0; x < width; ++x) {
            int best = -1;
            for(int d = 0; d < range && x + d < width; ++d) {
                if(best < 0 || cost(x + d, y, d) < cost(x + best, y, best)) best = d;
            }
            rightWinner[static_cast<std::size_t>(x)] = best;
        }
        for(int x = 0; x < width; ++x) {
            int d = 0;
            for(int k = 1; k <= std::min(range - 1, x); ++k) {
                if(cost(x, y, k) < cost(x, y, d)) d = k;
            }
            int second = 65535;
            for(int k = 0; k <= std::min(range - 1, x); ++k) {
                if(std::abs(k - d) > 1) second = std::min(second, cost(x, y, k));
            }
            const int best = cost(x, y, d);
            // Both costs less the part of the best that noise may explain.
            const int explained = std::min(best, noiseAt(x, y));
            const int margin = second - explained;
            const int confidence = margin == 0 ? 255 : std::min(255, ((best - explained) * 255 + margin / 2) / margin);
            result.confidence.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(confidence);
            bool valid = d > 0 && confidence <= settings.confidenceThreshold;
            if(valid && settings.leftRightCheck) valid = std::abs(rightWinner[static_cast<std::size_t>(x - d)] - d) <= settings.leftRightThreshold;
            double value = d;
            if(valid && d + 1 < range && d + 1 <= x) {
                // With aggregation, the neighbours less the small penalties of the paths into the
                // pixel, at least the winner's cost.
                const int penalties = settings.aggregation.enable ? pathPenalties(x, y) : 0;
                value += parabola(std::max(best, cost(x, y, d - 1) - penalties), best, std::max(best, cost(x, y, d + 1) - penalties));
            }
            result.disparity.at<std::uint16_t>(y, x) = valid ? static_cast<std::uint16_t>(std::lround(value * (1 << settings.subpixelBits))) : 0;
        }
    }
    return result;
}

// The semi-global aggregation as its header defines it, path by path and pixel by pixel in plain
// integers: along each of the four paths (from the left, the right, above, below) the path's cost at
// a pixel and disparity is the window cost plus the cheapest of the path's costs at the pixel
// before at the same disparity, at a neighbouring one plus the small penalty, or at any plus the
// large one, less the cheapest at the pixel before (the window cost alone at a path's first pixel);
// the penalties chosen by the grey-level change from the pixel before; the four summed, saturating
// at 65535.
std::vector<cv::Mat> aggregatedOneByOne(const cv::Mat& picture, const std::vector<cv::Mat>& costs, const zel::engine::Aggregation& aggregation) {
    const int range = static_cast<int>(costs.size());
    const int width = picture.cols, height = picture.rows;
    const auto penalty = [&](const zel::engine::PathPenalty& p, int change) {
        if(!p.adaptive) return p.normal;
        if(change >= aggregation.edgeThreshold) return p.edge;
        return change <= aggregation.smoothThreshold ? p.smooth : p.normal;
    };
    const auto cost = [&](int x, int y, int d) { return static_cast<int>(costs[static_cast<std::size_t>(d)].at<float>(y, x)); };
    std::vector<cv::Mat> sums(static_cast<std::size_t>(range));
    for(auto& sum : sums) sum = cv::Mat::zeros(height, width, CV_32S);
    for(const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
        std::vector<cv::Mat> path(static_cast<std::size_t>(range));
        for(auto& p : path) p.create(height, width, CV_32S);
        const auto at = [&](int x, int y, int d) -> int& { return path[static_cast<std::size_t>(d)].at<int>(y, x); };
        for(int i = 0; i < height; ++i) {
            const int y = dy < 0 ? height - 1 - i : i;
            for(int k = 0; k < width; ++k) {
                const int x = dx < 0 ? width - 1 - k : k;
                const int px = x - dx, py = y - dy;
                if(px < 0 || px >= width || py < 0 || py >= height) {
                    for(int d = 0; d < range; ++d) at(x, y, d) = cost(x, y, d);
                    continue;
                }
                int least = at(px, py, 0);
                for(int d = 1; d < range; ++d) least = std::min(least, at(px, py, d));
                const int change = std::abs(picture.at<std::uint8_t>(y, x) - picture.at<std::uint8_t>(py, px));
                const int small = penalty(aggregation.small, change);
                const int large = std::max(small, penalty(aggregation.large, change));
                for(int d = 0; d < range; ++d) {
                    int reached = std::min(at(px, py, d), least + large);
                    if(d > 0) reached = std::min(reached, at(px, py, d - 1) + small);
                    if(d + 1 < range) reached = std::min(reached, at(px, py, d + 1) + small);
                    at(x, y, d) = std::min(65535, cost(x, y, d) + reached - least);
                }
            }
        }
        for(int d = 0; d < range; ++d) {
            cv::Mat& sum = sums[static_cast<std::size_t>(d)];
            sum = cv::min(sum + path[static_cast<std::size_t>(d)], 65535);
        }
    }
    for(auto& sum : sums) sum.convertTo(sum, CV_32F);
    return sums;
}

// A crop of the scene's pair, so that the cases stay small enough for the plain computation.
std::pair<cv::Mat, cv::Mat> scenePair(const cv::Rect& crop, double t) {
    return {grey(rigCamera(-Baseline / 2), t)(crop).clone(), grey(rigCamera(Baseline / 2), t)(crop).clone()};
}

// The same with the errors a lossy codec or a sensor adds: each pixel of either picture up to two
// grey levels off, at random.
std::pair<cv::Mat, cv::Mat> noisyScenePair(const cv::Rect& crop, double t, std::uint64_t seed) {
    auto pair = scenePair(crop, t);
    cv::RNG random(seed);
    for(cv::Mat* picture : {&pair.first, &pair.second}) {
        cv::Mat errors(picture->size(), CV_16SC1);
        random.fill(errors, cv::RNG::UNIFORM, -2, 3);
        cv::Mat wide;
        picture->convertTo(wide, CV_16SC1);
        wide += errors;
        wide.convertTo(*picture, CV_8UC1);
    }
    return pair;
}

std::pair<cv::Mat, cv::Mat> noisePair(cv::Size size, std::uint64_t seed) {
    cv::RNG random(seed);
    cv::Mat l(size, CV_8UC1), r(size, CV_8UC1);
    random.fill(l, cv::RNG::UNIFORM, 0, 256);
    // The right picture is the left one moved 3 pixels, with noise: matches exist, but not everywhere.
    r.setTo(0);
    l(cv::Rect(3, 0, size.width - 3, size.height)).copyTo(r(cv::Rect(0, 0, size.width - 3, size.height)));
    cv::Mat noise(size, CV_8UC1);
    random.fill(noise, cv::RNG::UNIFORM, 0, 24);
    r += noise;
    return {l, r};
}

}  // namespace

// Pictures with the errors of a grey level or two a lossy codec or a sensor adds: noise lifts the
// true match's cost off 0 on the card's flat squares, where the next candidates cost little more,
// so comparing the costs as they are finds most of the card ambiguous. With the noise stated, the
// confidence allows for it: the card is as valid as in the clean pair and its disparities as near
// the scene's, the wall too (the configuration's default noise, its flatness limit, the density
// preset's threshold and penalties).
TEST(BlockMatcher, ConfidenceAllowsForTheNoiseStated) {
    const double t = 0.7;
    const PinholeCamera left = rigCamera(-Baseline / 2);
    const cv::Rect whole(0, 0, Width, Height);
    const auto clean = scenePair(whole, t);
    const auto noisy = noisyScenePair(whole, t, 11);
    struct Shares {
        double card = 0.0;
        double cardWithin = 0.0;
        double wall = 0.0;
    };
    const auto shares = [&](const std::pair<cv::Mat, cv::Mat>& pair, zel::engine::PictureNoise noise) {
        zel::engine::StereoSettings settings;
        settings.subpixelBits = 3;
        settings.leftRightThreshold = 10;
        settings.confidenceThreshold = 15;
        settings.aggregation.enable = true;
        settings.aggregation.small = {true, 45, 40, 49};
        settings.aggregation.large = {true, 95, 90, 99};
        settings.noise = noise;
        zel::engine::BlockMatcher matcher(settings);
        zel::engine::StereoResult result;
        matcher.compute(pair.first, pair.second, result);
        int card = 0, cardValid = 0, cardWithin = 0, wall = 0, wallValid = 0;
        for(int v = 20; v < Height - 20; v += 2) {
            for(int u = 130; u < Width - 20; u += 2) {
                const auto onCard = [&](int du, int dv) { return Scene::depthAt(left, t, u + du, v + dv) < 2.0; };
                const bool isCard = onCard(0, 0);
                if(onCard(-16, 0) != isCard || onCard(16, 0) != isCard || onCard(0, -8) != isCard || onCard(0, 8) != isCard) continue;
                const std::uint16_t d = result.disparity.at<std::uint16_t>(v, u);
                const double depth = Scene::depthAt(left, t, u, v);
                if(!isCard) {
                    ++wall;
                    wallValid += d != 0;
                    continue;
                }
                ++card;
                if(d == 0) continue;
                ++cardValid;
                cardWithin += std::abs(left.fx * Baseline / (d / 8.0) - depth) <= 0.02 * depth;
            }
        }
        return Shares{static_cast<double>(cardValid) / card, cardValid ? static_cast<double>(cardWithin) / cardValid : 0.0, static_cast<double>(wallValid) / wall};
    };
    const zel::engine::PictureNoise stated{1, 1, 2};
    const Shares reference = shares(clean, {});
    const Shares asTheyAre = shares(noisy, {});
    const Shares allowed = shares(noisy, stated);
    std::printf("card valid: clean %.3f, noisy %.3f, noisy with the allowance %.3f; within 2 %%: %.3f, %.3f, %.3f; wall valid %.3f, %.3f, %.3f\n", reference.card,
                asTheyAre.card, allowed.card, reference.cardWithin, asTheyAre.cardWithin, allowed.cardWithin, reference.wall, asTheyAre.wall, allowed.wall);
    EXPECT_LT(asTheyAre.card, 0.5 * reference.card) << "the noise makes the costs as they are look ambiguous";
    EXPECT_GT(allowed.card, 0.9 * reference.card);
    EXPECT_GT(allowed.cardWithin, 0.9);
    EXPECT_GT(allowed.wall, 0.95);
    // The clean pair keeps its confidence with the allowance as well.
    EXPECT_GE(shares(clean, stated).card, reference.card);
}

namespace {

// The ways a matcher runs its parallel steps: OpenCV's pool on one thread and on eight, and threads
// of its own (three workers beside the caller, each taking parts of every step as they come free).
struct WaysToRun {
    const char* name;
    int opencvThreads;
    int ownWorkers;
};
constexpr WaysToRun Ways[] = {{"OpenCV's pool, one thread", 1, -1}, {"OpenCV's pool, eight threads", 8, -1}, {"three workers of its own", 8, 3}};

void runAs(zel::engine::BlockMatcher& matcher, const WaysToRun& way) {
    cv::setNumThreads(way.opencvThreads);
    matcher.useWorkers(way.ownWorkers >= 0 ? std::make_shared<zel::utility::WorkerPool>(way.ownWorkers) : nullptr);
}

}  // namespace

// Every disparity and confidence value against the plain computation, over pictures and settings
// that reach the fast paths' edges: windows at the borders, ranges wider than the picture or not a
// whole number of vectors, stripes of rows matched in parallel (on OpenCV's pool, on one thread and
// on workers of the matcher's own), textureless pictures full of ties.
TEST(BlockMatcher, EqualsItsDefinitionComputedPixelByPixel) {
    struct Case {
        const char* why;
        std::pair<cv::Mat, cv::Mat> pair;
        int blockSize;
        int maxDisparity;
        int bits;
        bool leftRightCheck;
        bool rightReference;
        int confidenceThreshold;
        zel::engine::PictureNoise noise;
    };
    const Case cases[] = {
        {"the scene's card and wall, device defaults", scenePair(cv::Rect(200, 150, 120, 60), 0.7), 7, 64, 5, true, false, 55, {}},
        {"the same with noise, and the noise the configuration's defaults state", noisyScenePair(cv::Rect(200, 150, 120, 60), 0.7, 5), 7, 64, 5, true, false, 55, {1, 1, 2}},
        {"noise below 0 in the dark, held to its limit in the light", noisyScenePair(cv::Rect(150, 100, 90, 45), 0.2, 6), 5, 37, 4, true, true, 55, {-0.5, 3, 1.5}},
        {"the same, right-referenced, whole pixels", scenePair(cv::Rect(200, 150, 120, 60), 0.7), 7, 64, 0, true, true, 255, {}},
        {"the smallest window over tall stripes", scenePair(cv::Rect(300, 0, 80, 160), 1.3), 3, 40, 3, true, false, 255, {}},
        {"the largest window, a range of no whole vectors", scenePair(cv::Rect(150, 100, 90, 45), 0.2), 15, 37, 4, true, false, 120, {}},
        {"a range wider than the picture", noisePair({21, 13}, 1), 5, 96, 3, true, false, 255, {}},
        {"noise moved 3 pixels, left-right check off", noisePair({67, 29}, 2), 5, 16, 5, false, false, 255, {}},
        {"noise, the most disparities", noisePair({300, 12}, 3), 3, 256, 2, true, true, 200, {}},
        {"a picture the window is taller than", noisePair({40, 4}, 4), 9, 8, 3, true, false, 255, {}},
        {"no texture: every disparity ties", {cv::Mat(20, 30, CV_8UC1, cv::Scalar(90)), cv::Mat(20, 30, CV_8UC1, cv::Scalar(90))}, 7, 16, 3, false, false, 255, {}},
    };
    const int threads = cv::getNumThreads();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        zel::engine::StereoSettings settings;
        settings.blockSize = c.blockSize;
        settings.maxDisparity = c.maxDisparity;
        settings.subpixelBits = c.bits;
        settings.leftRightCheck = c.leftRightCheck;
        settings.leftRightThreshold = 1;
        settings.rightReference = c.rightReference;
        settings.confidenceThreshold = c.confidenceThreshold;
        settings.noise = c.noise;
        const auto expected = matchedOneByOne(c.pair.first, c.pair.second, settings);
        zel::engine::BlockMatcher matcher(settings);
        for(const WaysToRun& way : Ways) {
            SCOPED_TRACE(way.name);
            runAs(matcher, way);
            zel::engine::StereoResult result;
            // Twice: scratch kept from the frame before must not change the next.
            matcher.compute(c.pair.first, c.pair.second, result);
            matcher.compute(c.pair.first, c.pair.second, result);
            EXPECT_EQ(cv::countNonZero(result.disparity != expected.disparity), 0);
            EXPECT_EQ(cv::countNonZero(result.confidence != expected.confidence), 0);
        }
    }
    cv::setNumThreads(threads);
}

namespace {

// The aggregation with the stereo configuration's default penalties: adaptive, 11 (10 at an edge,
// 22 where smooth) for a step of one disparity, 33 (22, 63) for a greater one.
zel::engine::Aggregation configurationDefaults() {
    zel::engine::Aggregation aggregation;
    aggregation.enable = true;
    aggregation.small = {true, 11, 10, 22};
    aggregation.large = {true, 33, 22, 63};
    return aggregation;
}

zel::engine::Aggregation fixedPenalties(int small, int large) {
    zel::engine::Aggregation aggregation;
    aggregation.enable = true;
    aggregation.small = {false, small, 0, 0};
    aggregation.large = {false, large, 0, 0};
    return aggregation;
}

}  // namespace

// The aggregated matcher against its definition computed path by path (the window costs again by
// cv::boxFilter): every disparity and confidence value, over penalties that are adaptive, fixed, 0,
// the largest, a large one below the small one, thresholds crossed, and the same edges of the fast
// paths as above (ranges of no whole vectors or wider than the picture, the column paths in bands
// on one and on eight threads of OpenCV's pool and on workers of the matcher's own, ties everywhere).
TEST(BlockMatcher, AggregationEqualsItsDefinitionComputedPixelByPixel) {
    struct Case {
        const char* why;
        std::pair<cv::Mat, cv::Mat> pair;
        int blockSize;
        int maxDisparity;
        int bits;
        bool rightReference;
        int confidenceThreshold;
        zel::engine::Aggregation aggregation;
        zel::engine::PictureNoise noise;
    };
    const auto crossed = [] {
        auto aggregation = configurationDefaults();
        aggregation.edgeThreshold = 3;
        aggregation.smoothThreshold = 40;
        return aggregation;
    }();
    const Case cases[] = {
        {"the scene's card and wall, the configuration's defaults", scenePair(cv::Rect(200, 150, 120, 60), 0.7), 7, 64, 5, false, 55, configurationDefaults(), {}},
        {"the same with noise, and the noise the configuration's defaults state", noisyScenePair(cv::Rect(200, 150, 120, 60), 0.7, 7), 7, 64, 5, false, 55, configurationDefaults(), {1, 1, 2}},
        {"noise that explains every best cost, right-referenced", noisyScenePair(cv::Rect(300, 0, 80, 160), 1.3, 8), 5, 40, 3, true, 15, fixedPenalties(16, 65), {255, 0, 255}},
        {"the same, right-referenced, whole pixels, fixed penalties as a preset sets them", scenePair(cv::Rect(200, 150, 120, 60), 0.7), 7, 64, 0, true, 255, fixedPenalties(16, 65), {}},
        {"no penalties: a path takes the cheapest of its neighbours' costs", scenePair(cv::Rect(300, 0, 80, 160), 1.3), 3, 40, 3, false, 255, fixedPenalties(0, 0), {}},
        {"the largest small penalty, the large one below it", scenePair(cv::Rect(150, 100, 90, 45), 0.2), 5, 37, 4, false, 120, fixedPenalties(255, 10), {}},
        {"thresholds crossed: a change is an edge before it is smooth", noisePair({67, 29}, 2), 5, 16, 5, false, 255, crossed, {}},
        {"a range wider than the picture", noisePair({21, 13}, 1), 5, 96, 3, false, 255, configurationDefaults(), {}},
        {"noise, the most disparities, right-referenced", noisePair({300, 12}, 3), 3, 256, 2, true, 200, configurationDefaults(), {}},
        {"a picture the window is taller than", noisePair({40, 4}, 4), 7, 8, 3, false, 255, fixedPenalties(255, 255), {}},
        {"no texture: every disparity ties", {cv::Mat(20, 30, CV_8UC1, cv::Scalar(90)), cv::Mat(20, 30, CV_8UC1, cv::Scalar(90))}, 7, 16, 3, false, 255, configurationDefaults(), {}},
    };
    const int threads = cv::getNumThreads();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        zel::engine::StereoSettings settings;
        settings.blockSize = c.blockSize;
        settings.maxDisparity = c.maxDisparity;
        settings.subpixelBits = c.bits;
        settings.leftRightThreshold = 1;
        settings.rightReference = c.rightReference;
        settings.confidenceThreshold = c.confidenceThreshold;
        settings.aggregation = c.aggregation;
        settings.noise = c.noise;
        const auto expected = matchedOneByOne(c.pair.first, c.pair.second, settings);
        zel::engine::BlockMatcher matcher(settings);
        for(const WaysToRun& way : Ways) {
            SCOPED_TRACE(way.name);
            runAs(matcher, way);
            zel::engine::StereoResult result;
            // Twice: the volumes and scratch kept from the frame before must not change the next.
            matcher.compute(c.pair.first, c.pair.second, result);
            matcher.compute(c.pair.first, c.pair.second, result);
            EXPECT_EQ(cv::countNonZero(result.disparity != expected.disparity), 0);
            EXPECT_EQ(cv::countNonZero(result.confidence != expected.confidence), 0);
        }
    }
    cv::setNumThreads(threads);
}

