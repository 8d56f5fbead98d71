// bootloader.bootmemory.30MiB: DeviceBootloader::bootMemory with a 30 MiB package to the emulated
// flash bootloader over TCP loopback, against the same exchange driven by hand on a bare connection:
// the BootMemory request, the 30 MiB in 5 MiB packets on the raw stream, and the wait for the device
// to leave. Each iteration has a fresh emulator (the device leaves its bootloader), started with
// the clock stopped; the client's own connection set-up is outside the timed call too.
//
// gate.upload.64MiB: the gate client's session creation with a 64 MiB firmware package (its request
// and multipart upload, the package read from the file the library is pointed at), against a bare
// cpp-httplib session request and multipart post of the same file read the same way. Both go to one stand-in gate in
// this process that takes any upload.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/Emulator.hpp"
#include "zelvio/device/BootloaderMessages.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/device/DeviceGate.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for(std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
    return out;
}

std::unique_ptr<zel::test::Emulator> startBootloader() {
    zel::test::EmulatorOptions options;
    options.bootloader = true;
    // The benchmark runner already gives the process a network namespace of its own.
    options.isolateNetwork = false;
    options.port = 11490;
    // The hand-driven side sends no keep-alives.
    options.description = {{"bootloader", {{"version", "0.0.29"}, {"type", "USB"}, {"watchdogMs", 0}}}};
    return std::make_unique<zel::test::Emulator>(options);
}

zel::DeviceInfo bootloaderInfo(const zel::test::Emulator& emu) {
    return zel::DeviceInfo(emu.name(), emu.deviceId(), X_LINK_BOOTLOADER, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
}

const std::vector<std::uint8_t>& bootPackage() {
    static const auto package = pattern(30u * 1024 * 1024);
    return package;
}

void bootMemoryOurs(benchmark::State& state) {
    for(auto _ : state) {
        state.PauseTiming();
        auto emu = startBootloader();
        auto bl = std::make_unique<zel::DeviceBootloader>(bootloaderInfo(*emu));
        state.ResumeTiming();
        bl->bootMemory(bootPackage());
        state.PauseTiming();
        bl.reset();
        emu.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bootPackage().size()));
}

void bootMemoryBaseline(benchmark::State& state) {
    using namespace zel::bootloader;
    for(auto _ : state) {
        state.PauseTiming();
        auto emu = startBootloader();
        auto connection = std::make_shared<zel::XLinkConnection>(bootloaderInfo(*emu), X_LINK_BOOTLOADER);
        auto stream = std::make_unique<zel::XLinkStream>(connection, kBootloaderStreamName, kBootloaderStreamMaxWrite);
        state.ResumeTiming();
        request::BootMemory boot;
        boot.totalSize = static_cast<std::uint32_t>(bootPackage().size());
        boot.numPackets = static_cast<std::uint32_t>((bootPackage().size() + kBootloaderStreamMaxWrite - 1) / kBootloaderStreamMaxWrite);
        stream->write(&boot, sizeof(boot));
        stream->writeSplit(bootPackage(), kBootloaderStreamMaxWrite);
        try {
            std::vector<std::uint8_t> answer;
            stream->read(answer, std::chrono::milliseconds(10000));
        } catch(const std::exception&) {
            // The device leaves; the link goes with it.
        }
        state.PauseTiming();
        stream.reset();
        connection.reset();
        emu.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bootPackage().size()));
}

// The stand-in gate: a session for every request, any upload taken.
class StandInGate {
   public:
    StandInGate() {
        server_.Post("/api/v1/sessions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(json({{"id", "bench1"}, {"fwp_exists", false}}).dump(), "application/json");
        });
        server_.Post("/api/v1/sessions/bench1/fwp", [this](const httplib::Request& req, httplib::Response& res) {
            received_ = req.has_file("file") ? req.get_file_value("file").content.size() : 0;
            res.set_content("{}", "application/json");
        });
        // Bound before the client's first request; served on a thread of its own.
        if(!server_.bind_to_port("127.0.0.1", 11492)) throw std::runtime_error("the stand-in gate cannot take port 11492");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while(!server_.is_running()) std::this_thread::yield();
    }
    ~StandInGate() {
        server_.stop();
        thread_.join();
    }
    std::size_t received() const {
        return received_;
    }

   private:
    httplib::Server server_;
    std::thread thread_;
    std::atomic<std::size_t> received_{0};
};

constexpr std::size_t kUploadBytes = 64u * 1024 * 1024;

// The 64 MiB package file the library is pointed at, removed when the process ends.
const std::filesystem::path& uploadFile() {
    struct Upload {
        std::filesystem::path path = std::filesystem::temp_directory_path() / ("zel_bench_fwp_" + std::to_string(::getpid()) + ".tar.xz");
        Upload() {
            const auto bytes = pattern(kUploadBytes);
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        ~Upload() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    };
    static const Upload upload;
    return upload.path;
}

void gateUploadOurs(benchmark::State& state) {
    setenv("ZELVIO_DEVICE_QEL4_FWP", uploadFile().c_str(), 1);
    StandInGate gate;
    zel::DeviceGate client(zel::DeviceInfo("127.0.0.1", "GATE0001", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS));
    for(auto _ : state) {
        if(!client.createSession(true) || gate.received() != kUploadBytes) {
            state.SkipWithError("the upload did not arrive whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}

void gateUploadBaseline(benchmark::State& state) {
    StandInGate gate;
    httplib::Client client("127.0.0.1", 11492);
    const std::string session = json({{"name", "bench"}, {"protected", true}}).dump();
    for(auto _ : state) {
        // The same two requests as the client: the session, then the package.
        const auto created = client.Post("/api/v1/sessions", session, "application/json");
        if(!created || created->status != 200) {
            state.SkipWithError("no session");
            break;
        }
        std::ifstream in(uploadFile(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const httplib::MultipartFormDataItems items = {{"file", std::move(content), "package.tar.xz", "application/octet-stream"}};
        const auto reply = client.Post("/api/v1/sessions/bench1/fwp", items);
        if(!reply || reply->status != 200 || gate.received() != kUploadBytes) {
            state.SkipWithError("the upload did not arrive whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}

BENCHMARK(bootMemoryOurs)->Name("bootloader.bootmemory.30MiB/ours")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bootMemoryBaseline)->Name("bootloader.bootmemory.30MiB/baseline")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gateUploadOurs)->Name("gate.upload.64MiB/ours")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gateUploadBaseline)->Name("gate.upload.64MiB/baseline")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
