// A thin lens's focus: blur discs from the distance of each pixel, rendered through a short ladder of
// Gaussian blurs between which every pixel takes its own blend.
#include "pipeline/node/host/camera/LensFocus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "utility/ParallelFor.hpp"

namespace zel {
namespace engine {
namespace {

// Deviation of the first blurred rung; each further rung doubles it. A pixel between two rungs
// blends them, so the ladder stays short even for a lens focused at the macro end.
constexpr double FirstRungSigma = 0.5;
// A blur this small changes no 8-bit value by more than rounding: such a pixel is in focus.
constexpr double InFocusSigma = 0.05;
// A rung wider than this is blurred on a picture shrunk by a power of two, at the same cost as this.
constexpr double WidestDirectSigma = 3.0;

double dioptres(double metres) {
    if(!(metres > 0.0) || std::isinf(metres)) return 0.0;
    return 1.0 / metres;
}

// The picture blurred by a Gaussian of `sigma` pixels. A wide blur is done on a copy shrunk by a
// power of two and grown back, which the blur leaves no detail to lose on.
cv::Mat blurred(const cv::Mat& sharp, double sigma) {
    cv::Mat result;
    if(sigma <= WidestDirectSigma) {
        cv::GaussianBlur(sharp, result, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        return result;
    }
    int shrink = 1;
    while(sigma / (2 * shrink) > WidestDirectSigma / 2) shrink *= 2;
    const cv::Size small(std::max(1, (sharp.cols + shrink - 1) / shrink), std::max(1, (sharp.rows + shrink - 1) / shrink));
    cv::Mat reduced;
    cv::resize(sharp, reduced, small, 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(reduced, reduced, cv::Size(0, 0), sigma / shrink, sigma / shrink, cv::BORDER_REPLICATE);
    cv::resize(reduced, result, sharp.size(), 0, 0, cv::INTER_LINEAR);
    return result;
}

}  // namespace

double focusDistance(int lensPosition) {
    const int position = std::clamp(lensPosition, FocusLens::FarthestPosition, FocusLens::NearestPosition);
    if(position == FocusLens::FarthestPosition) return std::numeric_limits<double>::infinity();
    return 1.0 / (FocusLens::MacroDioptres * position / FocusLens::NearestPosition);
}

double circleOfConfusion(double aperture, double focalPixels, double focus, double depth) {
    return aperture * focalPixels * std::abs(dioptres(focus) - dioptres(depth));
}

cv::Mat defocused(const cv::Mat& sharp, const cv::Mat& depth, double focalPixels, double aperture, double focus) {
    if(sharp.type() != CV_8UC1 && sharp.type() != CV_8UC3) throw std::invalid_argument("defocus needs an 8-bit grey or BGR picture");
    if(depth.type() != CV_32FC1 || depth.size() != sharp.size()) throw std::invalid_argument("defocus needs one distance per pixel of the picture");

    // Each pixel's deviation, and the widest of them, which says how many rungs the ladder needs.
    // A blur wider than the picture leaves it one even colour: no wider one is needed.
    const double widestUseful = std::max(sharp.cols, sharp.rows);
    cv::Mat sigmas(sharp.size(), CV_32FC1);
    // Rows go to the pool, as the blend below does: on one thread this pass took a fifth of a
    // focused 1080p frame. The widest is read from the finished map.
    zel::utility::parallelFor(cv::Range(0, sharp.rows), [&](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) {
            const auto* d = depth.ptr<float>(y);
            auto* s = sigmas.ptr<float>(y);
            for(int x = 0; x < sharp.cols; ++x) {
                const double sigma = circleOfConfusion(aperture, focalPixels, focus, d[x]) / 4.0;
                s[x] = static_cast<float>(sigma >= 0.0 ? std::min(sigma, widestUseful) : 0.0);
            }
        }
    });
    double widest = 0.0;
    cv::minMaxLoc(sigmas, nullptr, &widest);
    if(widest < InFocusSigma) return sharp;

    std::vector<double> rungSigmas{0.0};
    std::vector<cv::Mat> rungs{sharp};
    for(double sigma = FirstRungSigma; rungSigmas.back() < widest; sigma *= 2.0) {
        rungSigmas.push_back(sigma);
        rungs.push_back(blurred(sharp, sigma));
    }

    cv::Mat result(sharp.size(), sharp.type());
    const int channels = sharp.channels();
    zel::utility::parallelFor(cv::Range(0, sharp.rows), [&](const cv::Range& rows) {
        std::vector<const std::uint8_t*> rungRow(rungs.size());
        for(int y = rows.start; y < rows.end; ++y) {
            const auto* s = sigmas.ptr<float>(y);
            for(std::size_t k = 0; k < rungs.size(); ++k) rungRow[k] = rungs[k].ptr<std::uint8_t>(y);
            auto* out = result.ptr<std::uint8_t>(y);
            for(int x = 0; x < sharp.cols; ++x) {
                const double sigma = s[x];
                const int first = x * channels;
                if(sigma < InFocusSigma) {
                    for(int c = 0; c < channels; ++c) out[first + c] = rungRow[0][first + c];
                    continue;
                }
                std::size_t upper = 1;
                while(upper + 1 < rungSigmas.size() && rungSigmas[upper] < sigma) ++upper;
                const double share = std::clamp((sigma - rungSigmas[upper - 1]) / (rungSigmas[upper] - rungSigmas[upper - 1]), 0.0, 1.0);
                for(int c = 0; c < channels; ++c) {
                    const double v = (1.0 - share) * rungRow[upper - 1][first + c] + share * rungRow[upper][first + c];
                    out[first + c] = static_cast<std::uint8_t>(v + 0.5);
                }
            }
        }
    });
    return result;
}

}  // namespace engine
}  // namespace zel
