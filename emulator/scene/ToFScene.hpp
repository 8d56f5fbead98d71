// What the emulated time-of-flight sensor measures of the synthetic scene: per pixel the distance to
// the surface the layout puts there, the strength of the returned light, the ambient light, a confidence from
// them and the phase of the modulated light, with the measurement noise a real sensor has.
#pragma once

#include <cmath>
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "scene/Scene.hpp"

namespace zel {
namespace emulator {

/// The physics of the emulated sensor. The light is modulated at two frequencies: the phase picture
/// is that of the first, and the second lets the block tell which turn of the first a phase belongs
/// to (phase unwrapping). Once both phases are unwrapped, each gives the distance, the second more
/// finely (a turn of it covers less), and the block reports their mean weighted by their
/// precisions; how far the two distances lie apart is the pixel's unwrap error. Without
/// unwrapping, a distance wraps to the first frequency's range, and only the first frequency's
/// phase measures it.
struct ToFSensor {
    static constexpr double ModulationHz = 80.0e6;
    static constexpr double SecondModulationHz = 100.0e6;
    static constexpr double LightSpeed = 299792458.0;
    /// Amplitude of a fully reflecting surface seen head-on at 1 m; it falls with the square of the
    /// distance and with the cosine of the angle between the ray and the surface's normal.
    static constexpr double AmplitudeAtOneMetre = 3000.0;
    static constexpr double CardReflectivity = 0.9;
    static constexpr double WallReflectivity = 0.6;
    /// The room's other surfaces.
    static constexpr double BoxReflectivity = 0.8;
    static constexpr double PosterReflectivity = 0.7;
    static constexpr double FloorReflectivity = 0.4;
    /// Ambient light a surface of reflectivity 1 sends back, in amplitude units.
    static constexpr double Ambient = 100.0;
    /// Samples the block averages per frame; the phase noise falls with their square root.
    static constexpr double Samples = 16.0;
    /// Confidence is the signal-to-noise ratio (amplitude over the shot noise of all the light) times this.
    static constexpr double ConfidenceScale = 100.0;

    /// The distance one turn of the first frequency's phase covers: c / (2 f).
    static double unambiguousRange() {
        return LightSpeed / (2.0 * ModulationHz);
    }

    /// The standard deviation in metres of the distance along the ray that a pixel whose returned
    /// light has signal-to-noise ratio `snr` reports: the phase noise of the averaged samples,
    /// 1 / (snr sqrt(Samples)) radians at each frequency, over the radians per metre of that
    /// frequency; with `unwrapped`, the precision-weighted mean of the two frequencies' distances,
    /// else the first frequency's alone.
    static double distanceSigma(double snr, bool unwrapped = true) {
        const double phaseSigma = 1.0 / (snr * std::sqrt(Samples));
        const double first = phaseSigma * LightSpeed / (4.0 * Pi * ModulationHz);
        if(!unwrapped) return first;
        const double second = phaseSigma * LightSpeed / (4.0 * Pi * SecondModulationHz);
        return 1.0 / std::sqrt(1.0 / (first * first) + 1.0 / (second * second));
    }

    /// The standard deviation in metres of the unwrap error (the first frequency's distance less the
    /// second's) of a pixel whose returned light has signal-to-noise ratio `snr`. The two errors are
    /// independent, so their difference has the sum of their variances; and it is independent of
    /// their precision-weighted mean (each weight is the inverse of its variance), which is why
    /// the depth a pixel reports says nothing of its unwrap error.
    static double unwrapErrorSigma(double snr) {
        const double phaseSigma = 1.0 / (snr * std::sqrt(Samples));
        const double first = phaseSigma * LightSpeed / (4.0 * Pi * ModulationHz);
        const double second = phaseSigma * LightSpeed / (4.0 * Pi * SecondModulationHz);
        return std::sqrt(first * first + second * second);
    }

   private:
    static constexpr double Pi = 3.14159265358979323846;
};

/// How the block is set: the switches of its configuration the emulated sensor acts on.
struct ToFSettings {
    bool phaseUnwrapping = true;
    /// With unwrapping, a pixel whose unwrap error exceeds this many millimetres (rounded to the
    /// millimetre) measures nothing: its depth is 0.
    std::uint16_t unwrapErrorThreshold = 100;
    /// Adds the per-pixel measurement noise (off gives the exact distances).
    bool noise = true;
};

/// The pictures of one ToF frame, each CV_16UC1 of the camera's size:
/// - depth: millimetres along the optical axis, 0 where nothing was measured (and where the unwrap
///   error exceeds the settings' threshold);
/// - amplitude: the returned light, AmplitudeAtOneMetre x reflectivity x cos(angle) / distance^2;
/// - intensity: amplitude plus the ambient light (Ambient x reflectivity);
/// - confidence: ConfidenceScale x amplitude / sqrt(intensity);
/// - phase: the first frequency's phase of the distance travelled (4 pi f r / c modulo 2 pi, r the
///   distance along the ray), a whole turn being 65536.
struct ToFPictures {
    cv::Mat depth;
    cv::Mat amplitude;
    cv::Mat intensity;
    cv::Mat confidence;
    cv::Mat phase;
};

/// What `camera` measures of `layout` at scene time `t`; `frame` seeds the noise, so the same frame
/// number gives the same pictures and successive frames differ.
ToFPictures measureToF(const PinholeCamera& camera, double t, std::int64_t frame, const ToFSettings& settings, SceneLayout layout = SceneLayout::Card);

}  // namespace emulator
}  // namespace zel
