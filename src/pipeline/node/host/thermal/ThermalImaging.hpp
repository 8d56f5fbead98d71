// What a thermal camera makes of the field it looks at: the temperatures it reports after its
// radiometric correction and gain, and the colour view its image processing draws from them.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zel {
namespace engine {

/// The camera's settings; the defaults change nothing (an ideal target seen through clear air).
struct ThermalImagingSettings {
    /// Emissivity the camera assumes for the target and transmittance for the air, both in (0, 1].
    float emissivity = 1.0f;
    float transmittance = 1.0f;
    /// Temperature of what the target reflects and of the air (degrees Celsius).
    float reflectedC = 20.0f;
    float atmosphereC = 20.0f;
    /// Low gain: a wider range in coarser steps (LowGainStepC).
    bool lowGain = false;
    /// A closed shutter covers the sensor: every pixel sees the shutter (ShutterC).
    bool shutterClosed = false;
    /// Colour view only; 0 switches a filter off.
    int temporalFilter = 0;
    int spatialFilter = 0;
    int detailEnhance = 0;
    /// 0..100; 50 is neutral.
    int brightness = 50;
    int contrast = 50;
};

class ThermalImaging {
   public:
    static constexpr float LowGainStepC = 0.25f;
    static constexpr float ShutterC = 25.0f;

    void setSettings(const ThermalImagingSettings& settings) {
        settings_ = settings;
    }
    const ThermalImagingSettings& settings() const {
        return settings_;
    }

    /// `reportedC` becomes the temperatures the camera reports for a scene at `sceneC` (both
    /// CV_32FC1). The camera inverts its model of what reaches the sensor,
    /// sensor = t * (e * target + (1 - e) * reflected) + (1 - t) * air, for the target.
    void measure(const cv::Mat& sceneC, cv::Mat& reportedC) const;

    /// `bgr` (CV_8UC3) becomes the colour view of `reportedC`: spatial, temporal and detail
    /// filters, then brightness and contrast around the colour map's middle. The temporal filter
    /// blends with the views before, so call this once per frame.
    void view(const cv::Mat& reportedC, cv::Mat& bgr);

   private:
    ThermalImagingSettings settings_;
    // The temporal filter's running picture (temperatures), empty while the filter is off.
    cv::Mat history_;
};

}  // namespace engine
}  // namespace zel
