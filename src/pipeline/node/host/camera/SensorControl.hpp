// A sensor's response to camera-control commands: exposure (manual or automatic), lens position,
// white balance and still captures, as the settings every frame reports.
#pragma once

#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace engine {

class SensorControl {
   public:
    /// Starts in automatic exposure at `fps` frames per second.
    explicit SensorControl(double fps);

    /// The sensor's frame rate; automatic exposure follows it.
    void setFrameRate(double fps);
    double frameRate() const {
        return fps_;
    }

    /// Acts on every command `control` carries that the sensor knows; the rest are left alone.
    void apply(const CameraControl& control);

    /// True once for every still capture asked for, in order.
    bool takeStill();

    /// What the next frame reports of the sensor.
    const ImgFrame::CameraSettings& settings() const {
        return settings_;
    }

    /// The light a frame gathers against what the automatic exposure gathers at this frame rate
    /// (exposure time x ISO over the automatic one's): exactly 1 under the automatic exposure.
    double exposureGain() const;

   private:
    void autoExposure();

    double fps_;
    bool manualExposure_ = false;
    int pendingStills_ = 0;
    ImgFrame::CameraSettings settings_;
};

}  // namespace engine
}  // namespace zel
