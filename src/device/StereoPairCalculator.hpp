// Finds which cameras of a device can form stereo pairs, in which order and how far apart, from the
// cameras the device reports and its calibration.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraSensorType.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/StereoPair.hpp"

namespace zel {
namespace detail {

class StereoPairCalculator {
   public:
    /// Pairs sorted by baseline, largest first (equal baselines in no defined order). `Calibration`
    /// is the device's calibration handler; only its read-only queries are used. Errors of its
    /// queries end the search, except those of the origin query, which only skip the refinement.
    template <typename Calibration>
    static std::vector<StereoPair> find(const Calibration& calibration, const std::vector<CameraFeatures>& features) {
        std::map<CameraBoardSocket, const CameraFeatures*> remembered;
        std::vector<CameraBoardSocket> candidates;
        for(const auto& camera : features) {
            const auto& types = camera.supportedTypes;
            const bool stereoCapable = std::find(types.begin(), types.end(), CameraSensorType::COLOR) != types.end()
                                       || std::find(types.begin(), types.end(), CameraSensorType::MONO) != types.end();
            if(!stereoCapable) continue;
            remembered.emplace(camera.socket, &camera);  // the first entry of a socket describes it
            candidates.push_back(camera.socket);
        }

        std::vector<StereoPair> pairs;
        for(std::size_t i = 0; i < candidates.size(); ++i) {
            const auto a = candidates[i];
            if(!calibration.hasCameraCalibration(a)) continue;
            const float fovA = calibration.getFov(a, false);
            for(std::size_t j = i + 1; j < candidates.size(); ++j) {
                const auto b = candidates[j];
                if(!calibration.hasCameraCalibration(b)) continue;
                if(!calibration.checkExtrinsicsLink(a, b) && !calibration.checkExtrinsicsLink(b, a)) continue;
                const float fovB = calibration.getFov(b, false);
                if(remembered.at(a)->sensorName != remembered.at(b)->sensorName) continue;

                float limit = kPi * std::min(fovA, fovB) / 180.0f * 0.5f;
                if(limit == 0.0f) limit = kQuarterPi;
                if(calibration.getCameraZAxisAngle(a, b) > limit) continue;

                const auto translation = calibration.getCameraTranslationVector(a, b, false, LengthUnit::CENTIMETER);
                const float x = translation[0];
                const float y = translation[1];
                const float z = translation[2];
                const bool isVertical = std::fabs(y) > std::fabs(x);
                if(std::fabs(z) > std::max(std::fabs(x), std::fabs(y))) continue;
                const float baseline = isVertical ? std::fabs(y) : std::fabs(x);

                bool aFirst = (isVertical ? y : x) < 0.0f;
                refineOrder(calibration, a, b, isVertical, aFirst);
                pairs.push_back(StereoPair{aFirst ? a : b, aFirst ? b : a, baseline, isVertical});
            }
        }
        std::sort(pairs.begin(), pairs.end(), [](const StereoPair& l, const StereoPair& r) { return l.baseline > r.baseline; });
        return pairs;
    }

   private:
    static constexpr float kPi = 3.1415927f;
    static constexpr float kQuarterPi = 0.7853982f;
    static constexpr float kEpsilon = 1e-6f;
    using Vec3 = std::array<float, 3>;

    static float length(const Vec3& v) {
        return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    static float dot(const Vec3& l, const Vec3& r) {
        return l[0] * r[0] + l[1] * r[1] + l[2] * r[2];
    }

    template <typename Matrix>
    static bool is4x4(const Matrix& m) {
        if(m.size() != 4) return false;
        for(const auto& row : m)
            if(row.size() != 4) return false;
        return true;
    }

    // When both cameras lead to the same origin, the side of B relative to A seen from the mean
    // viewing direction decides the order, whatever the sign conventions of the direct link.
    template <typename Calibration>
    static void refineOrder(const Calibration& calibration, CameraBoardSocket a, CameraBoardSocket b, bool isVertical, bool& aFirst) {
        auto originA = CameraBoardSocket::AUTO;
        auto originB = CameraBoardSocket::AUTO;
        decltype(calibration.getExtrinsicsToOrigin(a, false, originA)) ma;
        decltype(ma) mb;
        try {
            ma = calibration.getExtrinsicsToOrigin(a, false, originA);
            mb = calibration.getExtrinsicsToOrigin(b, false, originB);
        } catch(const std::exception&) {
            return;
        }
        if(originA != originB || !is4x4(ma) || !is4x4(mb)) return;

        Vec3 f{ma[0][2] + mb[0][2], ma[1][2] + mb[1][2], ma[2][2] + mb[2][2]};
        const float fLength = length(f);
        if(fLength <= kEpsilon) return;
        for(auto& c : f) c /= fLength;

        Vec3 u{-f[1] * f[0], 1.0f - f[1] * f[1], -f[1] * f[2]};
        const float uLength = length(u);
        if(uLength <= kEpsilon) return;
        for(auto& c : u) c /= uLength;

        const Vec3 d{mb[0][3] - ma[0][3], mb[1][3] - ma[1][3], mb[2][3] - ma[2][3]};
        const Vec3 right{u[1] * f[2] - u[2] * f[1], u[2] * f[0] - u[0] * f[2], u[0] * f[1] - u[1] * f[0]};
        const float v = isVertical ? dot(d, u) : dot(d, right);
        if(std::fabs(v) > kEpsilon) aFirst = v > 0.0f;
    }
};

}  // namespace detail
}  // namespace zel
