// Host loops of the benchmark nodes.
#include <thread>

#include "pipeline/node/host/benchmark/Benchmark.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/node/BenchmarkIn.hpp"
#include "zelvio/pipeline/node/BenchmarkOut.hpp"

namespace zel {
namespace node {

using Clock = std::chrono::steady_clock;

namespace {

// How long a wait for the next send sleeps before it asks again whether the node still runs: at a
// low rate the next deadline may lie hours away, and the pipeline's stop waits for the node.
constexpr std::chrono::milliseconds StopCheckPeriod{20};

// Sleeps until `deadline`, or until the node stops.
void waitForDeadline(const ThreadedNode& node, Clock::time_point deadline) {
    while(node.isRunning()) {
        const auto now = Clock::now();
        if(now >= deadline) return;
        std::this_thread::sleep_until(deadline - now > StopCheckPeriod ? now + StopCheckPeriod : deadline);
    }
}

}  // namespace

BenchmarkOut::~BenchmarkOut() = default;

void BenchmarkOut::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    logger->trace("Wait for the input message.");
    std::shared_ptr<ADatatype> message;
    {
        auto event = inputBlockEvent();
        message = input.get<ADatatype>();
    }
    engine::BenchmarkSource source(message, properties.fps, properties.numMessages, runOnHost_, Clock::now());
    while(source.more() && mainLoop()) {
        const auto loopStart = Clock::now();
        if(source.sendsFrames()) {
            logger->trace("Sending img message with id {}", source.sent());
        } else {
            logger->trace("Sending message with id {}", source.sent());
        }
        auto next = source.next();
        const auto sendStart = Clock::now();
        {
            auto event = outputBlockEvent();
            out.send(next);
        }
        logTiming(logger, loopStart, loopStart, sendStart, Clock::now());
        if(const auto deadline = source.nextDeadline()) waitForDeadline(*this, *deadline);
    }
    logger->trace("Benchmark out sent all messages!");
}

BenchmarkIn::~BenchmarkIn() = default;

void BenchmarkIn::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    const bool asWarnings = properties.logReportsAsWarnings;
    engine::BenchmarkWindow window(properties.reportEveryNMessages, properties.attachLatencies);
    if(properties.attachLatencies && !window.attachesLatencies()) logger->warn("Number of messages > 1000, latencies not individually attached.");
    if(const auto notice = window.zeroWindowNotice()) logger->warn("{}", *notice);

    while(mainLoop()) {
        const auto passStart = Clock::now();
        std::shared_ptr<Buffer> message;
        {
            auto event = inputBlockEvent();
            message = input.get<Buffer>();
        }
        const auto inputTaken = Clock::now();
        std::optional<float> latency;
        if(message) {
            latency = engine::benchmarkLatency(*message, runOnHost_);
            logger->trace("Frame latency: {} s", *latency);
        }
        auto made = window.arrive(Clock::now(), latency);
        if(made) {
            const auto level = asWarnings ? spdlog::level::warn : spdlog::level::trace;
            logger->log(level, "FPS: {}", made->fps);
            logger->log(level, "Messages took {} s", made->timeTotal);
            logger->log(level, "Average latency: {} s", made->averageLatency);
        }
        const auto sendStart = Clock::now();
        {
            auto event = outputBlockEvent();
            if(made) {
                report.send(made);
                logger->trace("Sent report message");
            }
            if(message) passthrough.send(message);
        }
        logTiming(logger, passStart, inputTaken, sendStart, Clock::now());
    }
}

}  // namespace node
}  // namespace zel
