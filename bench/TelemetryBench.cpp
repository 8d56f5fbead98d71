// Queuing one usage event (identity file under its lock, budget, one queue file) against the same
// steps in plain system calls: a record lock, the count read from and written back to a small file,
// and one new file of an event's size per event, the oldest removed past the queue's bound.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

// The same work with plain system calls: under a record lock on a lock file, the budget count read
// from a small identity file, the event written to a file of its own in the same folder, and the
// identity file rewritten with the count moved on.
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
    const std::string bytes(EventFileSize, 'e');
    std::int64_t n = 0;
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
        if(n >= QueueBound) unlink((folder / (std::to_string(n - QueueBound) + ".json")).c_str());
        const std::string path = (folder / (std::to_string(n++) + ".json")).string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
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
