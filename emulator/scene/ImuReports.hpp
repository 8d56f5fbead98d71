// IMU reports of the emulated device, measured on the swaying rig of the scene so that they agree
// with what the cameras see.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "zelvio/pipeline/datatype/IMUData.hpp"

namespace zel {
namespace emulator {

/// Report rates in hertz; 0 switches a report off.
struct ImuRates {
    double accelerometerHz = 0.0;
    double gyroscopeHz = 0.0;
    double rotationVectorHz = 0.0;
};

/// Produces the reports of each enabled sensor at its own rate on the device clock. The IMU axes are
/// the rig's (x right, y down, z forward): at rest the accelerometer reads -9.80665 m/s^2 on y, the
/// rig's sideways acceleration shows on x, the rig does not turn (gyroscope 0 rad/s) and the
/// rotation vector is the identity quaternion.
class ImuReports {
   public:
    static constexpr float Gravity = 9.80665f;

    /// `sceneStart` is the device time of scene time 0, shared with the cameras.
    ImuReports(ImuRates rates, std::chrono::steady_clock::time_point sceneStart);

    /// Every report due after the previous call up to and including `until`, oldest first; reports
    /// of several sensors due at the same instant share one packet.
    std::vector<IMUPacket> advance(std::chrono::steady_clock::time_point until);

    /// The device time of the next report due, or time_point::max() when no sensor is enabled.
    std::chrono::steady_clock::time_point nextDue() const;

   private:
    struct Sensor {
        double hz = 0.0;
        std::int64_t next = 0;  // index of the next report; report k is due at sceneStart + k / hz
    };
    std::chrono::steady_clock::time_point dueAt(const Sensor& sensor) const;

    std::chrono::steady_clock::time_point sceneStart_;
    Sensor accelerometer_;
    Sensor gyroscope_;
    Sensor rotationVector_;
};

}  // namespace emulator
}  // namespace zel
