// The command bits of a camera-control message: the one list both sides of the message use, the
// setters that raise a bit and the sensor that acts on it.
#pragma once

#include <cstdint>

namespace zel {
namespace camera_command {

// Bit numbers of the command mask, as the camera firmware reads them.
constexpr int kStartStreaming = 1;
constexpr int kStopStreaming = 2;
constexpr int kStillCapture = 3;
constexpr int kMoveLens = 4;
constexpr int kAfTrigger = 5;
constexpr int kAeManual = 6;
constexpr int kAeAuto = 7;
constexpr int kAwbMode = 8;
constexpr int kSceneMode = 9;
constexpr int kAntiBandingMode = 10;
constexpr int kExposureCompensation = 11;
constexpr int kAeLock = 13;
constexpr int kAeTargetFpsRange = 14;
constexpr int kAwbLock = 16;
constexpr int kCaptureIntent = 17;
constexpr int kControlMode = 18;
constexpr int kEffectMode = 24;
constexpr int kAfMode = 26;
constexpr int kSaturation = 28;
constexpr int kBrightness = 31;
constexpr int kSharpness = 35;
constexpr int kContrast = 44;
constexpr int kAeRegion = 45;
constexpr int kAfRegion = 46;
constexpr int kLumaDenoise = 47;
constexpr int kChromaDenoise = 48;
constexpr int kWbColorTemp = 49;
constexpr int kExternalTrigger = 50;
constexpr int kAfLensRange = 51;
constexpr int kFrameSync = 52;
constexpr int kStrobeConfig = 53;
constexpr int kMoveLensRaw = 55;
constexpr int kHdr = 56;
constexpr int kAeMaxIso = 57;

constexpr std::uint64_t bitOf(int bit) {
    return std::uint64_t{1} << bit;
}

/// Whether `mask` carries command `bit`.
constexpr bool commanded(std::uint64_t mask, int bit) {
    return (mask & bitOf(bit)) != 0;
}

}  // namespace camera_command
}  // namespace zel
