// The sensor's response to camera-control commands.
#include "pipeline/node/host/camera/SensorControl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "pipeline/datatype/CameraControlCommands.hpp"
#include "pipeline/node/host/camera/LensFocus.hpp"

namespace zel {
namespace engine {

using namespace camera_command;

SensorControl::SensorControl(double fps) : fps_(fps) {
    settings_.sensorMode = 0;
    settings_.sensitivityIso = 100;
    settings_.wbColorTemp = SceneLightKelvin;
    settings_.lensPosition = 120;
    settings_.sensorTemperatureC = 40.0f;
    setFrameRate(fps);
}

void SensorControl::setFrameRate(double fps) {
    fps_ = fps;
    settings_.fps = static_cast<float>(fps);
    if(manualExposure_) {
        manualExposure();
    } else {
        autoExposure();
    }
}

namespace {

constexpr std::int32_t AutoSensitivityIso = 100;

// The exposure takes at most 60 % of a frame period, and never above 20 ms.
std::int32_t autoExposureTimeUs(double fps) {
    return std::min(20000, static_cast<std::int32_t>(1e6 / fps * 0.6));
}

// A frame period in whole microseconds: the longest a frame can be exposed at `fps`.
std::int32_t framePeriodUs(double fps) {
    const double period = std::floor(1e6 / fps);
    return period >= static_cast<double>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(period);
}

}  // namespace

// The automatic exposure takes its own time unless a limit asks for less, and then makes up the
// light with sensitivity, up to the highest ISO it may use when one is set; light it cannot make up
// leaves the picture darker.
void SensorControl::autoExposure() {
    const std::int32_t own = autoExposureTimeUs(fps_);
    const std::int32_t time = aeLimitUs_ > 0 ? std::min(own, aeLimitUs_) : own;
    double iso = time > 0 ? AutoSensitivityIso * static_cast<double>(own) / time : AutoSensitivityIso;
    if(aeMaxIso_ > 0) iso = std::min(iso, static_cast<double>(aeMaxIso_));
    settings_.exposureTimeUs = time;
    settings_.sensitivityIso = static_cast<std::int32_t>(std::min(std::llround(iso), static_cast<long long>(std::numeric_limits<std::int32_t>::max())));
}

// The sensor starts a frame every period, so no exposure outlasts one: a longer exposure asked for
// is cut to the period and the frame rate stays (timestamps keep their spacing).
void SensorControl::manualExposure() {
    settings_.exposureTimeUs = std::min(askedExposureUs_, framePeriodUs(fps_));
}

std::optional<std::int32_t> SensorControl::exposureCutFrom() const {
    if(!manualExposure_ || askedExposureUs_ <= settings_.exposureTimeUs) return std::nullopt;
    return askedExposureUs_;
}

double SensorControl::exposureGain() const {
    if(!manualExposure_ && aeLimitUs_ == 0 && aeMaxIso_ == 0) return 1.0;
    // A frame rate so high that the automatic exposure rounds to no time at all still gathers some light.
    const double automatic = std::max(1.0, static_cast<double>(autoExposureTimeUs(fps_))) * AutoSensitivityIso;
    return static_cast<double>(settings_.exposureTimeUs) * static_cast<double>(settings_.sensitivityIso) / automatic;
}

namespace {

// The frame reports its settings as signed 32-bit numbers; a command's unsigned value beyond them is
// held at the largest instead of wrapping round to a negative exposure or sensitivity.
std::int32_t reportable(std::uint32_t value) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void SensorControl::apply(const CameraControl& control) {
    const auto mask = control.cmdMask;
    if(commanded(mask, kAeManual)) {
        manualExposure_ = true;
        askedExposureUs_ = reportable(control.expManual.exposureTimeUs);
        settings_.sensitivityIso = reportable(control.expManual.sensitivityIso);
        manualExposure();
    }
    // The automatic exposure's limits hold from when they are set, under a manual exposure too,
    // for when the automatic one takes over again; 0 lifts a limit.
    if(commanded(mask, kAeTargetFpsRange)) aeLimitUs_ = reportable(control.aeMaxExposureTimeUs);
    if(commanded(mask, kAeMaxIso)) aeMaxIso_ = reportable(control.aeMaxISO);
    if(commanded(mask, kAeAuto)) manualExposure_ = false;
    if(!manualExposure_) autoExposure();
    applyFocus(control);
    if(commanded(mask, kMoveLensRaw)) settings_.lensPositionRaw = control.lensPositionRaw;
    applyWhiteBalance(control);
    if(commanded(mask, kStillCapture)) ++pendingStills_;
}

// A mode first, then a lens position in the same message: auto focus turned off with a position
// given leaves the lens there, and a position given always ends auto focus.
void SensorControl::applyFocus(const CameraControl& control) {
    if(commanded(control.cmdMask, kAfMode)) manualFocus_ = control.autoFocusMode == CameraControl::AutoFocusMode::OFF;
    if(commanded(control.cmdMask, kMoveLens)) {
        manualFocus_ = true;
        settings_.lensPosition = control.lensPosition;
    }
}

// The automatic mode balances for the scene's light again; turned off, the balance holds at the
// temperature in force; a colour temperature given sets the balance by hand.
void SensorControl::applyWhiteBalance(const CameraControl& control) {
    if(commanded(control.cmdMask, kAwbMode)) {
        if(control.awbMode == CameraControl::AutoWhiteBalanceMode::AUTO) {
            manualWhiteBalance_ = false;
            settings_.wbColorTemp = SceneLightKelvin;
        } else if(control.awbMode == CameraControl::AutoWhiteBalanceMode::OFF) {
            manualWhiteBalance_ = true;
        }
    }
    if(commanded(control.cmdMask, kWbColorTemp)) {
        manualWhiteBalance_ = true;
        settings_.wbColorTemp = control.wbColorTemp;
    }
}

ChannelGains SensorControl::whiteBalanceGains() const {
    if(!manualWhiteBalance_) return {};
    return engine::whiteBalanceGains(settings_.wbColorTemp, SceneLightKelvin);
}

std::optional<double> SensorControl::focusDistance() const {
    if(!manualFocus_) return std::nullopt;
    return engine::focusDistance(settings_.lensPosition);
}

bool SensorControl::takeStill() {
    if(pendingStills_ == 0) return false;
    --pendingStills_;
    return true;
}

}  // namespace engine
}  // namespace zel
