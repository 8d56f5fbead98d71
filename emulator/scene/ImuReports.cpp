// IMU report generation on the scene's motion.
#include "scene/ImuReports.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "scene/Scene.hpp"

namespace zel {
namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

// Splits the device time into whole seconds and leftover nanoseconds, so 1250000000 ns becomes sec
// 1 and nsec 250000000. Both timestamps of the report carry that same instant, and the report's
// index doubles as its sequence number.
void stamp(IMUReport& report, std::int64_t index, Clock::time_point when) {
    report.sequence = static_cast<std::int32_t>(index);
    report.accuracy = IMUReport::Accuracy::HIGH;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    report.timestamp.sec = ns / 1000000000;
    report.timestamp.nsec = ns % 1000000000;
    report.tsDevice = report.timestamp;
}

}  // namespace

ImuReports::ImuReports(ImuRates rates, Clock::time_point sceneStart) : sceneStart_(sceneStart) {
    // Written as a negated comparison so that NaN is refused along with negative rates. An
    // infinite rate would put each report at the scene start, and the loop in advance would never
    // end.
    for(const double hz : {rates.accelerometerHz, rates.gyroscopeHz, rates.rotationVectorHz}) {
        if(!(hz >= 0.0) || !std::isfinite(hz)) throw std::invalid_argument("IMU report rates must be finite and not negative");
    }
    accelerometer_.hz = rates.accelerometerHz;
    gyroscope_.hz = rates.gyroscopeHz;
    rotationVector_.hz = rates.rotationVectorHz;
}

// Works from the report's index instead of adding up periods, so rounding does not accumulate: at
// 400 Hz report 3 is due 7500000 ns after the start. A switched-off sensor gets the latest
// possible time and so never wins the minimum in nextDue.
Clock::time_point ImuReports::dueAt(const Sensor& sensor) const {
    if(sensor.hz <= 0.0) return Clock::time_point::max();
    // Rounded to whole nanoseconds, so sensors whose rates share an instant agree on it exactly.
    return sceneStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::llround(static_cast<double>(sensor.next) * 1e9 / sensor.hz)));
}

Clock::time_point ImuReports::nextDue() const {
    return std::min({dueAt(accelerometer_), dueAt(gyroscope_), dueAt(rotationVector_)});
}

std::vector<IMUPacket> ImuReports::advance(Clock::time_point until) {
    std::vector<IMUPacket> packets;
    // One pass serves one instant. The sensors due then advance their index, which moves nextDue
    // forward; the test against max ends the loop even when until is itself max.
    for(Clock::time_point when = nextDue(); when != Clock::time_point::max() && when <= until; when = nextDue()) {
        IMUPacket packet;
        const double t = std::chrono::duration<double>(when - sceneStart_).count();
        // Exact comparison works because when is the minimum of these same dueAt results, so at
        // least one of the three sensors matches.
        if(dueAt(accelerometer_) == when) {
            stamp(packet.acceleroMeter, accelerometer_.next++, when);
            packet.acceleroMeter.x = static_cast<float>(Scene::rigAccelerationX(t));
            packet.acceleroMeter.y = -Gravity;
            packet.acceleroMeter.z = 0.0f;
        }
        if(dueAt(gyroscope_) == when) {
            stamp(packet.gyroscope, gyroscope_.next++, when);
        }
        if(dueAt(rotationVector_) == when) {
            stamp(packet.rotationVector, rotationVector_.next++, when);
            packet.rotationVector.real = 1.0f;
            packet.rotationVector.rotationVectorAccuracy = 0.0f;
        }
        packets.push_back(packet);
    }
    return packets;
}

}  // namespace emulator
}  // namespace zel
