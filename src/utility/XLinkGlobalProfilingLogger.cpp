// The link throughput sampler: one thread that logs speeds and totals at the chosen rate.
#include "zelvio/utility/XLinkGlobalProfilingLogger.hpp"

#include <chrono>

#include "zelvio/utility/Logging.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {

namespace {
constexpr float kMiB = 1024.0f * 1024.0f;
// A rate of zero would make one pause endless; such a sampler checks back this often instead.
constexpr auto kIdlePause = std::chrono::milliseconds(100);
}  // namespace

XLinkGlobalProfilingLogger& XLinkGlobalProfilingLogger::getInstance() {
    static XLinkGlobalProfilingLogger instance;
    return instance;
}

XLinkGlobalProfilingLogger::~XLinkGlobalProfilingLogger() {
    enable(false);
}

void XLinkGlobalProfilingLogger::enable(bool on) {
    running = false;
    if(sampler.joinable()) sampler.join();
    if(on) {
        running = true;
        XLinkProfStart();
        sampler = std::thread([this] { run(); });
    }
}

void XLinkGlobalProfilingLogger::setRate(float samplesPerSecond) {
    rate = samplesPerSecond;
}

float XLinkGlobalProfilingLogger::getRate() const {
    return rate;
}

void XLinkGlobalProfilingLogger::run() {
    uint64_t lastWritten = 0;
    uint64_t lastRead = 0;
    auto& logger = Logging::getInstance().logger;
    while(running) {
        const float currentRate = rate;
        // Without a readable record (link layer not started) the totals stay where they were.
        XLinkProfile_t prof{};
        if(XLinkGetGlobalProfilingData(&prof) != X_LINK_SUCCESS) {
            prof.writeBytes = lastWritten;
            prof.readBytes = lastRead;
        }
        if(logger.should_log(spdlog::level::debug)) {
            const auto writeSpeed = static_cast<uint64_t>(static_cast<float>(prof.writeBytes - lastWritten) * currentRate);
            const auto readSpeed = static_cast<uint64_t>(static_cast<float>(prof.readBytes - lastRead) * currentRate);
            logger.debug("Profiling global write speed: {:.2f} MiB/s, read speed: {:.2f} MiB/s, total written: {:.2f} MiB, read: {:.2f} MiB",
                         static_cast<float>(writeSpeed) / kMiB, static_cast<float>(readSpeed) / kMiB,
                         static_cast<float>(prof.writeBytes) / kMiB, static_cast<float>(prof.readBytes) / kMiB);
        }
        lastWritten = prof.writeBytes;
        lastRead = prof.readBytes;
        // Paused in short steps so that a stop or a new rate takes effect without a long wait.
        const auto pause = currentRate > 0 ? std::chrono::duration<float>(1.0f / currentRate) : std::chrono::duration<float>(kIdlePause);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
        while(running && std::chrono::steady_clock::now() < until) {
            const auto left = until - std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
        }
    }
}

}  // namespace zel
