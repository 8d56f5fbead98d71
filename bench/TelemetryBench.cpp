// Queuing one usage event (identity file under its lock, budget, one queue file) against the same
// steps in plain system calls: a record lock, the count read from and written back to a small file,
// and one new file per event holding the event's document made with a plain formatter (time and
// random ids filled in), the oldest removed past the queue's bound.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace {

namespace fs = std::filesystem;

// One cache folder for the process, removed at exit (after the telemetry's own exit work, which
// starts later); the capture address is a loopback port nobody listens on, so the upload thread
// fails fast and nothing leaves the machine.
const fs::path& cacheFolder() {
    static const fs::path folder = [] {
        const fs::path path = zel::platform::getTempPath();
        setenv("ZELVIO_CACHE_DIR", path.c_str(), 1);
        setenv("ZELVIO_TELEMETRY_URL", "https://127.0.0.1:9", 1);
        unsetenv("ZELVIO_TELEMETRY");
        return path;
    }();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(cacheFolder(), ignored);
        });
        return true;
    }();
    (void)cleanup;
    return folder;
}

// A queued event's file: its JSON document with the default properties.
constexpr std::size_t EventFileSize = 436;
constexpr std::int64_t QueueBound = 1000;

// Opens a fresh event budget, as the next day's window would.
void resetBudget() {
    std::error_code ignored;
    fs::remove(cacheFolder() / "telemetry" / "tmpIds.json", ignored);
}

void telemetryEventOurs(benchmark::State& state) {
    cacheFolder();
    auto& telemetry = zel::utility::Telemetry::getInstance();
    const nlohmann::json properties = {{"value", 0.5}, {"device_id", "0190f5c4-7d1e-7c3a-9b2e-5f8a1c2d3e4f"}};
    std::int64_t sinceReset = 0;
    for(auto _ : state) {
        // The budget allows 30001 events per window; later ones would take the short refusal path.
        if(++sinceReset == 20000) {
            state.PauseTiming();
            resetBudget();
            sinceReset = 0;
            state.ResumeTiming();
        }
        telemetry.event("zelvio_ir_intensity", properties);
    }
    state.SetItemsProcessed(state.iterations());
}

// A random id in the layout of a version-4 UUID.
std::string plainUuid(std::mt19937_64& random) {
    const std::uint64_t high = (random() & ~std::uint64_t(0xF000)) | 0x4000;
    const std::uint64_t low = (random() & ~(std::uint64_t(3) << 62)) | (std::uint64_t(2) << 62);
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFull);
}

// The event's document as a plain formatter writes it: the members ours writes for this event in
// their order, the time in milliseconds and a random id filled in.
std::string plainEventText(std::int64_t ms, const std::string& uuid) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format(
        "{{\"distinct_id\":\"0190f5c4-7d1e-7c3a-9b2e-5f8a1c2d3e4f\",\"event\":\"zelvio_ir_intensity\",\"properties\":{{\"$lib\":\"zelvio-core\","
        "\"$lib_version\":\"{}\",\"$process_person_profile\":false,\"$session_id\":\"0190f5c4-7d1e-7c3a-9b2e-5f8a1c2d3e4f\","
        "\"device_id\":\"0190f5c4-7d1e-7c3a-9b2e-5f8a1c2d3e4f\",\"source_component\":\"zelvio-core\",\"source_product\":\"zelvio\",\"value\":0.5}},"
        "\"timestamp\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z\",\"uuid\":\"{}\"}}",
        zel::LIBRARY_VERSION, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000, uuid);
}

// The same work with plain system calls and a plain formatter: under a record lock on a lock file,
// the budget count read from a small identity file, the event's document written to a new file of
// its own (named by the time and a random id, as ours is), the oldest one removed past the queue's
// bound, and the identity file rewritten with the count moved on.
void telemetryEventBaseline(benchmark::State& state) {
    const fs::path folder = cacheFolder() / "plain";
    fs::create_directories(folder);
    const std::string lockPath = (folder / "ids.json.lock").string();
    const std::string idsPath = (folder / "ids.json").string();
    // The identity file as ours writes it: two spaces per level, its count the only number that moves.
    const auto idsText = [](long long count) {
        return fmt::format(
            "{{\n  \"rate_limit\": {{\n    \"expires_at_ms\": 1893456000000,\n    \"triggered\": false,\n    \"value\": {}\n  }},\n"
            "  \"tmp_device_ids\": [],\n  \"tmp_host_id\": {{\n    \"expires_at_ms\": 1893456000000,\n"
            "    \"value\": \"0190f5c4-7d1e-7c3a-9b2e-5f8a1c2d3e4f\"\n  }}\n}}",
            count);
    };
    std::ofstream(idsPath, std::ios::binary | std::ios::trunc) << idsText(0);
    std::mt19937_64 random{std::random_device{}()};
    // Kept from one run of the benchmark to the next, as ours keeps its queue for the process: past
    // the first 1000 events of the process every event on both sides removes the oldest file, and
    // the folder never holds more than the bound.
    static std::deque<std::string> queued;
    if(plainEventText(0, plainUuid(random)).size() != EventFileSize) state.SkipWithError("the plain document is not an event's size");
    for(auto _ : state) {
        const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        if(lock < 0 || fcntl(lock, F_SETLKW, &request) != 0) throw std::runtime_error("cannot lock " + lockPath);
        const int ids = open(idsPath.c_str(), O_RDWR | O_CLOEXEC);
        char text[512];
        const ssize_t got = pread(ids, text, sizeof(text) - 1, 0);
        text[got > 0 ? got : 0] = '\0';
        const char* value = std::strstr(text, "\"value\": ");
        const long long count = value != nullptr ? std::strtoll(value + 9, nullptr, 10) : 0;
        // A new file per event; past the queue's bound of 1000 the oldest one goes, as in ours.
        if(static_cast<std::int64_t>(queued.size()) >= QueueBound) {
            unlink(queued.front().c_str());
            queued.pop_front();
        }
        const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        const std::string document = plainEventText(ms, plainUuid(random));
        queued.push_back((folder / fmt::format("{:020}_{}.json", ms, plainUuid(random))).string());
        const int fd = open(queued.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(write(fd, document.data(), document.size()));
        close(fd);
        const std::string next = idsText(count + 1);
        benchmark::DoNotOptimize(pwrite(ids, next.data(), next.size(), 0));
        benchmark::DoNotOptimize(ftruncate(ids, static_cast<off_t>(next.size())));
        close(ids);
        request.l_type = F_UNLCK;
        fcntl(lock, F_SETLK, &request);
        close(lock);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(telemetryEventOurs)->Name("telemetry.event/ours");
BENCHMARK(telemetryEventBaseline)->Name("telemetry.event/baseline");
