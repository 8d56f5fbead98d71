// Feeds the telemetry uploader the event files it reads back from its queue folder, as a full disk,
// another program or an older version may have left them: the input is up to eight files split by
// "\n@@\n", placed at the head of the queue, followed by one event queued the ordinary way. The
// capture service (a stand-in on loopback HTTPS) accepts everything. A file may be sent or dropped,
// but it must leave the queue and the folder, and the ordinary event behind it must reach the
// service: a crash, undefined behaviour, a file that stays queued or an event held back for good is
// a fault. Runs in a private network namespace.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TelemetryStandIn.hpp"
#include "utility/TelemetryState.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zel::utility::telemetry;

using zel::fuzz::kCapturePath;
constexpr std::size_t kMaxFiles = 8;
// Far beyond the few flushes the uploader needs; reaching it means an event is held back.
constexpr auto kDeadline = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_telemetry_queue: %s\n", what.c_str());
    std::abort();
}

struct Harness : zel::fuzz::TelemetryStandIn {
    std::uint64_t inputs = 0;
};

Harness& harness() {
    // As in the answers target: one request first, so that the stand-in's end, registered after
    // it, runs before the server's own statics go (and after the uploader's last batch).
    static Harness* const instance = [] {
        auto* made = new Harness;
        made->warmUp();
        std::atexit([] { harness().end(); });
        // The telemetry state, and its upload thread, are made by the first event of the process.
        zel::utility::Telemetry::getInstance().event("zelvio_fuzz_start", {});
        return made;
    }();
    return *instance;
}

std::vector<std::string_view> filesOf(std::string_view input) {
    constexpr std::string_view separator = "\n@@\n";
    std::vector<std::string_view> files;
    std::size_t start = 0;
    while(start <= input.size() && files.size() < kMaxFiles) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        files.push_back(input.substr(start, end - start));
        start = end + separator.size();
    }
    return files;
}

// The event budget is shared through the identity file: a long run would spend it, and the
// ordinary event would then never be queued. Each input starts a fresh window.
void refillBudget() {
    TmpIdsState state = loadTmpIds(tmpIdsPath());
    state.rateLimitCount = 0;
    state.rateLimitTriggered = false;
    state.rateLimitExpiresAtMs = nowMs() + RateLimitWindowMs;
    saveTmpIds(tmpIdsPath(), state);
}

bool arrived(const zel::test::CloudStandIn& standIn, const std::string& name) {
    for(const auto& request : standIn.requests(kCapturePath)) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if(body.is_object() && body.value("event", std::string()) == name) return true;
    }
    return false;
}

// Whether a queued name is still in the queue or its file still in the folder.
bool anyLeft(zel::utility::TelemetrySharedState& state, const std::vector<std::string>& names) {
    const std::lock_guard<std::mutex> lock(state.mutex);
    for(const auto& name : names) {
        for(const auto& queued : state.queue) {
            if(queued == name) return true;
        }
        std::error_code error;
        if(fs::exists(state.runDirectory / name, error)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    auto* state = zel::utility::telemetrySharedState();
    if(state == nullptr || !state->enabled) fail("telemetry is not on");
    h.standIn->clearRequests();
    const std::uint64_t input = h.inputs++;

    // Names that sort before the queue's own, put at the head of the queue.
    std::vector<std::string> names;
    const auto files = filesOf(std::string_view(reinterpret_cast<const char*>(data), size));
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        for(std::size_t i = 0; i < files.size(); ++i) {
            const std::string name = "00000000000000000000_fuzz_" + std::to_string(input) + "_" + std::to_string(i) + ".json";
            std::ofstream(state->runDirectory / name, std::ios::binary | std::ios::trunc).write(files[i].data(), static_cast<std::streamsize>(files[i].size()));
            names.push_back(name);
        }
        state->queue.insert(state->queue.begin(), names.begin(), names.end());
    }
    refillBudget();
    const std::string name = "zelvio_fuzz_" + std::to_string(input);
    zel::utility::Telemetry::getInstance().event(name, {{"files", files.size()}});
    {
        // Sent at once rather than at the next flush.
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->flushRequested = true;
    }
    state->wakeUp.notify_all();

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while(!arrived(*h.standIn, name) || anyLeft(*state, names)) {
        if(std::chrono::steady_clock::now() > deadline) {
            fail(arrived(*h.standIn, name) ? "a queue file was neither sent nor dropped" : "the event " + name + " never reached the capture service");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
