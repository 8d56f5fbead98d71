// The emulated time-of-flight measurement: the scene's distance per pixel turned into what the sensor
// reports, with phase noise that grows as the returned light gets weaker.
#include "scene/ToFScene.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "utility/ParallelFor.hpp"

namespace zel {
namespace emulator {
namespace {

double reflectivity(const SceneHit& hit) {
    switch(hit.surface) {
        case SceneSurface::Wall:
            return ToFSensor::WallReflectivity;
        case SceneSurface::Floor:
            return ToFSensor::FloorReflectivity;
        case SceneSurface::Object:
            break;
    }
    return hit.label == 1 ? ToFSensor::CardReflectivity : hit.label == 2 ? ToFSensor::BoxReflectivity : ToFSensor::PosterReflectivity;
}

std::uint16_t clampedWord(double value) {
    if(!(value > 0.0)) return 0;
    return static_cast<std::uint16_t>(std::min(65535.0, std::round(value)));
}

}  // namespace

ToFPictures measureToF(const PinholeCamera& camera, double t, std::int64_t frame, const ToFSettings& settings, SceneLayout layout) {
    ToFPictures out;
    for(cv::Mat* picture : {&out.depth, &out.amplitude, &out.intensity, &out.confidence, &out.phase}) picture->create(camera.height, camera.width, CV_16UC1);
    // One standard normal draw per pixel, the same for the same frame number; with unwrapping a
    // second, independent one for the unwrap error, from a generator of its own so that the first
    // draws are the same with unwrapping or without.
    cv::Mat noise(camera.height, camera.width, CV_64FC1, cv::Scalar(0.0));
    cv::Mat unwrapNoise(camera.height, camera.width, CV_64FC1, cv::Scalar(0.0));
    if(settings.noise) {
        cv::RNG random(0x70F5EEDULL ^ static_cast<std::uint64_t>(frame) * 0x9E3779B97F4A7C15ULL);
        random.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
        if(settings.phaseUnwrapping) {
            cv::RNG unwrapRandom(0x0E22025EEDULL ^ static_cast<std::uint64_t>(frame) * 0xC2B2AE3D27D4EB4FULL);
            unwrapRandom.fill(unwrapNoise, cv::RNG::NORMAL, 0.0, 1.0);
        }
    }
    std::vector<SceneHit> hits;
    Scene::surfaces(camera, t, layout, hits);
    const double range = ToFSensor::unambiguousRange();
    zel::utility::parallelFor(cv::Range(0, camera.height), [&](const cv::Range& rows) {
        for(int v = rows.start; v < rows.end; ++v) {
            auto* depth = out.depth.ptr<std::uint16_t>(v);
            auto* amplitude = out.amplitude.ptr<std::uint16_t>(v);
            auto* intensity = out.intensity.ptr<std::uint16_t>(v);
            auto* confidence = out.confidence.ptr<std::uint16_t>(v);
            auto* phase = out.phase.ptr<std::uint16_t>(v);
            const auto* draw = noise.ptr<double>(v);
            const auto* unwrapDraw = unwrapNoise.ptr<double>(v);
            for(int u = 0; u < camera.width; ++u) {
                // The pixel's ray in the rig frame, of unit z in the camera's frame. The objects and the
                // wall are planes of constant rig z, the floor one of constant rig y: the angle to
                // the surface's normal is the ray's angle to that axis.
                const cv::Vec3d ray = camera.rotation * cv::Vec3d((u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0);
                const double rayLength = cv::norm(ray);
                const SceneHit& hit = hits[static_cast<std::size_t>(v) * static_cast<std::size_t>(camera.width) + static_cast<std::size_t>(u)];
                const double surface = reflectivity(hit);
                const double distance = hit.depth * rayLength;
                const double cosine = std::abs(hit.surface == SceneSurface::Floor ? ray[1] : ray[2]) / rayLength;
                const double signal = ToFSensor::AmplitudeAtOneMetre * surface * cosine / (distance * distance);
                const double light = signal + ToFSensor::Ambient * surface;
                const double snr = signal / std::sqrt(light);
                // The two frequencies' errors are independent and normal, so their weighted mean
                // errs by one normal draw of the combined deviation.
                double measured = distance + ToFSensor::distanceSigma(snr, settings.phaseUnwrapping) * draw[u];
                measured = std::max(measured, 0.0);
                const double wrapped = std::fmod(measured, range);
                if(!settings.phaseUnwrapping) measured = wrapped;
                depth[u] = clampedWord(measured / rayLength * 1000.0);
                // The two frequencies' distances lie this far apart; beyond the threshold the block
                // trusts neither.
                if(settings.phaseUnwrapping && std::round(std::abs(ToFSensor::unwrapErrorSigma(snr) * unwrapDraw[u]) * 1000.0) > settings.unwrapErrorThreshold) {
                    depth[u] = 0;
                }
                amplitude[u] = clampedWord(signal);
                intensity[u] = clampedWord(light);
                confidence[u] = clampedWord(ToFSensor::ConfidenceScale * snr);
                phase[u] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(std::floor(wrapped / range * 65536.0)) & 0xFFFFU);
            }
        }
    });
    return out;
}

}  // namespace emulator
}  // namespace zel
