// Queuing one usage event (identity file under its lock, budget, one queue file) against a plain
// write of a 200-byte file in the same folder; both run on device and pipeline threads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace {

namespace fs = std::filesystem;

// One cache folder for the process; the capture address is a loopback port nobody listens on, so
// the upload thread fails fast and nothing leaves the machine.
const fs::path& cacheFolder() {
    static const fs::path folder = [] {
        const fs::path path = zel::platform::getTempPath();
        setenv("ZELVIO_CACHE_DIR", path.c_str(), 1);
        setenv("ZELVIO_TELEMETRY_URL", "https://127.0.0.1:9", 1);
        unsetenv("ZELVIO_TELEMETRY");
        return path;
    }();
    return folder;
}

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

void telemetryEventBaseline(benchmark::State& state) {
    const fs::path folder = cacheFolder() / "plain";
    fs::create_directories(folder);
    const std::string bytes(200, 'e');
    std::int64_t n = 0;
    for(auto _ : state) {
        // A bounded set of names, like the bounded queue.
        const std::string path = (folder / (std::to_string(n++ % 1000) + ".json")).string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(telemetryEventOurs)->Name("telemetry.event/ours");
BENCHMARK(telemetryEventBaseline)->Name("telemetry.event/baseline");
