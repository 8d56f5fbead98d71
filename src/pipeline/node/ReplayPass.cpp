// The span of one pass through a recorded stream, its IMU reports' times included.
#include "ReplayPass.hpp"

#include <algorithm>

#include "pipeline/datatype/TimeSpan.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"

namespace zel {
namespace node {

void PassMeter::add(const Buffer& message) {
    const auto time = message.getTimestamp();
    if(count_ == 0) {
        firstSequence_ = message.getSequenceNum();
        earliest_ = latest_ = time;
    }
    previousTime_ = lastTime_;
    lastTime_ = time;
    lastSequence_ = message.getSequenceNum();
    widen(time);
    ++count_;
    const auto* imu = dynamic_cast<const IMUData*>(&message);
    if(imu == nullptr) return;
    for(const auto& packet : imu->packets) {
        for(const IMUReport* report : {static_cast<const IMUReport*>(&packet.acceleroMeter),
                                       static_cast<const IMUReport*>(&packet.gyroscope),
                                       static_cast<const IMUReport*>(&packet.magneticField),
                                       static_cast<const IMUReport*>(&packet.rotationVector)}) {
            // A report without a time belongs to a sensor the IMU did not enable.
            if(report->timestamp.sec == 0 && report->timestamp.nsec == 0) continue;
            widen(report->timestamp.get<std::chrono::steady_clock>());
        }
    }
}

std::optional<PassSpan> PassMeter::span(std::int64_t fallbackIntervalMs) const {
    if(count_ == 0) return std::nullopt;
    // The replay clock numbers from the first positive sequence number.
    const std::int64_t firstSequence = std::max<std::int64_t>(firstSequence_, 0);
    const auto ns = [](Buffer::SteadyTimePoint time) { return time.time_since_epoch().count(); };
    constexpr std::int64_t NsPerMs = 1000000;
    // Recorded times and numbers may lie anywhere in their range (a foreign file, a device clock that
    // jumped): spans are capped, numbers wrap.
    std::int64_t intervalMs = count_ > 1 ? impl::spanNs(ns(previousTime_), ns(lastTime_)) / NsPerMs : 0;
    if(intervalMs <= 0) intervalMs = fallbackIntervalMs;
    PassSpan span;
    span.sequences = std::max<std::int64_t>(impl::shiftSequence(impl::sequenceSpan(firstSequence, lastSequence_), 1), 1);
    span.duration = std::chrono::nanoseconds(impl::shiftNs(impl::spanNs(ns(earliest_), ns(latest_)), intervalMs * NsPerMs));
    return span;
}

void PassMeter::widen(Buffer::SteadyTimePoint time) {
    earliest_ = std::min(earliest_, time);
    latest_ = std::max(latest_, time);
}

}  // namespace node
}  // namespace zel
