// Host loops of the benchmark nodes.
#include <thread>

#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/BenchmarkIn.hpp"
#include "zelvio/pipeline/node/BenchmarkOut.hpp"

namespace zel {
namespace node {

using Clock = std::chrono::steady_clock;

namespace {
Buffer::SteadyTimePoint steadyNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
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
    const float fps = properties.fps;
    const std::int32_t numMessages = properties.numMessages;
    const auto period = fps > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / static_cast<double>(fps))) : std::chrono::nanoseconds(0);
    auto deadline = Clock::now();
    const auto frame = std::dynamic_pointer_cast<ImgFrame>(message);

    if(numMessages > 0 || numMessages == -1) {
        std::int64_t counter = 0;
        while(mainLoop()) {
            const auto loopStart = Clock::now();
            Clock::time_point sendStart;
            if(frame) {
                logger->trace("Sending img message with id {}", counter);
                // A new frame per send, sharing the pixels of the one frame taken.
                auto copy = std::make_shared<ImgFrame>();
                copy->setMetadata(*frame);
                copy->data = frame->data;
                if(runOnHost_) {
                    copy->setTimestamp(steadyNow());
                } else {
                    copy->setTimestampDevice(steadyNow());
                }
                sendStart = Clock::now();
                auto event = outputBlockEvent();
                out.send(copy);
            } else {
                logger->trace("Sending message with id {}", counter);
                sendStart = Clock::now();
                auto event = outputBlockEvent();
                out.send(message);
            }
            logTiming(logger, loopStart, loopStart, sendStart, Clock::now());
            if(fps > 0) {
                // Absolute deadlines: a late pass is followed by passes without sleep.
                deadline += period;
                std::this_thread::sleep_until(deadline);
            }
            ++counter;
            if(numMessages != -1 && counter >= numMessages) break;
        }
    }
    logger->trace("Benchmark out sent all messages!");
}

BenchmarkIn::~BenchmarkIn() = default;

void BenchmarkIn::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    const std::uint32_t reportEvery = properties.reportEveryNMessages;
    bool attach = properties.attachLatencies;
    const bool asWarnings = properties.logReportsAsWarnings;
    if(attach && reportEvery > 1000) {
        logger->warn("Number of messages > 1000, latencies not individually attached.");
        attach = false;
    }
    std::vector<float> latencies;
    if(attach) latencies.reserve(reportEvery);

    std::uint32_t counter = 0;
    double latencySum = 0.0;
    auto windowStart = Clock::now();
    while(mainLoop()) {
        const auto passStart = Clock::now();
        std::shared_ptr<Buffer> message;
        {
            auto event = inputBlockEvent();
            message = input.get<Buffer>();
        }
        const auto inputTaken = Clock::now();
        if(counter == 0) {
            windowStart = Clock::now();
            latencySum = 0.0;
            if(attach) latencies.clear();
        }
        std::shared_ptr<BenchmarkReport> made;
        if(counter >= reportEvery) {
            const float elapsed = std::chrono::duration<float>(Clock::now() - windowStart).count();
            made = std::make_shared<BenchmarkReport>();
            made->fps = static_cast<float>(reportEvery) / elapsed;
            made->timeTotal = elapsed;
            made->numMessagesReceived = static_cast<float>(reportEvery);
            made->averageLatency = static_cast<float>(latencySum / reportEvery);
            if(attach) made->latencies = latencies;
            const auto level = asWarnings ? spdlog::level::warn : spdlog::level::trace;
            logger->log(level, "FPS: {}", made->fps);
            logger->log(level, "Messages took {} s", made->timeTotal);
            logger->log(level, "Average latency: {} s", made->averageLatency);
            counter = 0;
        } else if(message) {
            const auto stamp = runOnHost_ ? message->getTimestamp() : message->getTimestampDevice();
            const float latency = std::chrono::duration<float>(steadyNow() - stamp).count();
            logger->trace("Frame latency: {} s", latency);
            latencySum += latency;
            if(attach) latencies.push_back(latency);
            ++counter;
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
