// The benchmark source and report windows.
#include "pipeline/node/host/benchmark/Benchmark.hpp"

#include <algorithm>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/BenchmarkInProperties.hpp"

namespace zel {
namespace engine {

Buffer::SteadyTimePoint benchmarkNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(BenchmarkClock::now());
}

namespace {
// The longest period between two sends, a century: a lower rate is taken as that one, so that the
// period stays a whole number of nanoseconds and the deadlines stay far inside what the steady
// clock counts.
constexpr double MaxPeriodNs = 100.0 * 365.25 * 24.0 * 3600.0 * 1e9;
}  // namespace

BenchmarkSource::BenchmarkSource(std::shared_ptr<ADatatype> message, float fps, std::int32_t numMessages, bool hostTimestamps, BenchmarkClock::time_point start)
    : message_(std::move(message)), numMessages_(numMessages), hostTimestamps_(hostTimestamps), deadline_(start) {
    if(fps > 0) period_ = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(1e9 / static_cast<double>(fps), MaxPeriodNs)));
}

bool BenchmarkSource::more() const {
    if(numMessages_ == -1) return true;
    return numMessages_ > 0 && sent_ < numMessages_;
}

bool BenchmarkSource::sendsFrames() const {
    return std::dynamic_pointer_cast<ImgFrame>(message_) != nullptr;
}

std::shared_ptr<ADatatype> BenchmarkSource::next() {
    ++sent_;
    const auto frame = std::dynamic_pointer_cast<ImgFrame>(message_);
    if(!frame) return message_;
    // A new frame per send, sharing the pixels of the one frame taken.
    auto copy = std::make_shared<ImgFrame>();
    copy->setMetadata(*frame);
    copy->data = frame->data;
    if(hostTimestamps_) {
        copy->setTimestamp(benchmarkNow());
    } else {
        copy->setTimestampDevice(benchmarkNow());
    }
    return copy;
}

std::optional<BenchmarkClock::time_point> BenchmarkSource::nextDeadline() {
    if(period_.count() == 0) return std::nullopt;
    // Past the end of the clock (a century of waits) the deadline stays at its end.
    if(deadline_ > BenchmarkClock::time_point::max() - period_) {
        deadline_ = BenchmarkClock::time_point::max();
    } else {
        deadline_ += period_;
    }
    return deadline_;
}

BenchmarkWindow::BenchmarkWindow(std::uint32_t reportEvery, bool attachLatencies)
    : zeroAsked_(reportEvery == 0),
      reportEvery_(zeroAsked_ ? BenchmarkInProperties{}.reportEveryNMessages : reportEvery),
      attach_(attachLatencies && reportEvery_ <= 1000) {
    if(attach_) latencies_.reserve(reportEvery_);
}

std::shared_ptr<BenchmarkReport> BenchmarkWindow::arrive(BenchmarkClock::time_point now, std::optional<float> latency) {
    if(counter_ == 0) {
        windowStart_ = now;
        latencySum_ = 0.0;
        if(attach_) latencies_.clear();
    }
    if(counter_ >= reportEvery_) {
        const float elapsed = std::chrono::duration<float>(now - windowStart_).count();
        auto report = std::make_shared<BenchmarkReport>();
        report->fps = static_cast<float>(reportEvery_) / elapsed;
        report->timeTotal = elapsed;
        report->numMessagesReceived = static_cast<float>(reportEvery_);
        report->averageLatency = static_cast<float>(latencySum_ / reportEvery_);
        if(attach_) report->latencies = latencies_;
        counter_ = 0;
        return report;
    }
    if(latency) {
        latencySum_ += *latency;
        if(attach_) latencies_.push_back(*latency);
        ++counter_;
    }
    return nullptr;
}

float benchmarkLatency(const Buffer& message, bool hostTimestamps) {
    const auto stamp = hostTimestamps ? message.getTimestamp() : message.getTimestampDevice();
    return std::chrono::duration<float>(benchmarkNow() - stamp).count();
}

}  // namespace engine
}  // namespace zel
