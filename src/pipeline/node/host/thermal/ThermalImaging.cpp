// The thermal camera's correction, gain and colour view.
#include "pipeline/node/host/thermal/ThermalImaging.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/thermal/ThermalField.hpp"

namespace zel {
namespace engine {

void ThermalImaging::measure(const cv::Mat& sceneC, cv::Mat& reportedC) const {
    CV_Assert(sceneC.type() == CV_32FC1);
    if(settings_.shutterClosed) {
        reportedC.create(sceneC.size(), CV_32FC1);
        reportedC.setTo(ShutterC);
        return;
    }
    // target = (sensor - (1 - t) * air) / (t * e) - (1 - e) * reflected / e, one scale and one
    // offset; with the defaults they are exactly 1 and 0.
    const double e = std::clamp(static_cast<double>(settings_.emissivity), 0.01, 1.0);
    const double t = std::clamp(static_cast<double>(settings_.transmittance), 0.01, 1.0);
    const double scale = 1.0 / (t * e);
    const double offset = -(1.0 - t) * settings_.atmosphereC / (t * e) - (1.0 - e) * settings_.reflectedC / e;
    sceneC.convertTo(reportedC, CV_32F, scale, offset);
    if(settings_.lowGain) {
        for(int y = 0; y < reportedC.rows; ++y) {
            auto* row = reportedC.ptr<float>(y);
            for(int x = 0; x < reportedC.cols; ++x) row[x] = std::round(row[x] / LowGainStepC) * LowGainStepC;
        }
    }
}

void ThermalImaging::view(const cv::Mat& reportedC, cv::Mat& bgr) {
    CV_Assert(reportedC.type() == CV_32FC1);
    cv::Mat picture = reportedC;
    if(settings_.spatialFilter > 0) {
        const int side = 2 * std::min(settings_.spatialFilter, 15) + 1;
        cv::GaussianBlur(reportedC, picture, cv::Size(side, side), 0.0, 0.0, cv::BORDER_REPLICATE);
    }
    if(settings_.temporalFilter > 0) {
        // Each view weighs 1 / (1 + level) against the running picture.
        const double weight = 1.0 / (1.0 + settings_.temporalFilter);
        if(history_.size() != picture.size()) {
            picture.copyTo(history_);
        } else {
            cv::addWeighted(picture, weight, history_, 1.0 - weight, 0.0, history_);
        }
        picture = history_;
    } else {
        history_.release();
    }
    if(settings_.detailEnhance > 0) {
        // Unsharp masking: the detail above a 5 x 5 blur is added back, a tenth per level.
        cv::Mat blurred;
        cv::GaussianBlur(picture, blurred, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REPLICATE);
        cv::Mat sharpened;
        cv::addWeighted(picture, 1.0 + settings_.detailEnhance / 10.0, blurred, -settings_.detailEnhance / 10.0, 0.0, sharpened);
        picture = sharpened;
    }
    // Levels of the colour map: contrast scales about the middle level, brightness shifts.
    const double gain = std::clamp(settings_.contrast, 0, 100) / 50.0;
    const double shift = (std::clamp(settings_.brightness, 0, 100) - 50) * 255.0 / 100.0;
    const double scale = 255.0 / (ThermalField::ColourHighC - ThermalField::ColourLowC);
    cv::Mat levels;
    picture.convertTo(levels, CV_8U, scale * gain, -ThermalField::ColourLowC * scale * gain + 127.5 * (1.0 - gain) + shift);
    cv::applyColorMap(levels, bgr, cv::COLORMAP_INFERNO);
}

}  // namespace engine
}  // namespace zel
