// A sensor's response to camera-control commands: exposure (manual or automatic), lens position,
// white balance and still captures, as the settings every frame reports.
#pragma once

#include <cstdint>
#include <optional>

#include "pipeline/node/host/camera/WhiteBalance.hpp"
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

    /// Under a manual exposure longer than a frame period, the exposure asked for: the frames are
    /// exposed for the period (the sensor keeps its frame rate) and state that. Empty otherwise.
    std::optional<std::int32_t> exposureCutFrom() const;

    /// The light a frame gathers against what the automatic exposure gathers at this frame rate
    /// without limits (exposure time x ISO over the automatic one's): exactly 1 under the automatic
    /// exposure without limits, and below 1 where its exposure and ISO limits leave it short.
    double exposureGain() const;

    /// The colour gains of the white balance for the scene's light: exactly 1 under the automatic
    /// white balance, which balances for that light; under a manual colour temperature those of a
    /// camera balanced for it.
    ChannelGains whiteBalanceGains() const;

    /// Under manual focus, the distance in metres the lens is focused at (infinity at lens position
    /// 0); empty under auto focus, which keeps the whole scene sharp.
    std::optional<double> focusDistance() const;

    /// The temperature of the scene's light, kelvin: what the automatic white balance reports.
    static constexpr std::int32_t SceneLightKelvin = 5000;

   private:
    void autoExposure();
    void manualExposure();
    void applyFocus(const CameraControl& control);
    void applyWhiteBalance(const CameraControl& control);

    double fps_;
    bool manualExposure_ = false;
    // The manual exposure time asked for, microseconds; the frames state it cut to a frame period.
    std::int32_t askedExposureUs_ = 0;
    // The longest exposure (microseconds) and the highest ISO the automatic exposure may use; 0: no limit.
    std::int32_t aeLimitUs_ = 0;
    std::int32_t aeMaxIso_ = 0;
    bool manualFocus_ = false;
    bool manualWhiteBalance_ = false;
    int pendingStills_ = 0;
    ImgFrame::CameraSettings settings_;
};

}  // namespace engine
}  // namespace zel
