// nnarchive.open: NNArchive (configuration pass, then model pass) against one libarchive pass reading
// every entry of the same 50 MB tar.xz, each into a new buffer of its size. zoo.download.100MB:
// ZooManager::downloadModel with a JSON progress reporter (its lines written to a file) against a
// bare libcurl GET into a file of the same folder, both from the same loopback server.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "zelvio/modelzoo/HubClient.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/utility/Platform.hpp"

namespace {

namespace fs = std::filesystem;

// Bytes that compress a little, like model weights: random low bits over a slow pattern.
std::string modelBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 rng(5);
    for(std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i / 4096) ^ (rng() & 0x0F));
    return bytes;
}

const fs::path& workFolder() {
    static const fs::path folder = [] {
        auto path = zel::platform::getTempPath();
        return path;
    }();
    static const bool cleanup = [] {
        // Runs before the path above is destroyed (registered after it was made).
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(workFolder(), ignored);
        });
        return true;
    }();
    (void)cleanup;
    return folder;
}

const fs::path& archivePath() {
    static const fs::path path = [] {
        const auto src = workFolder() / "src";
        fs::create_directories(src);
        std::ofstream(src / "model.dlc", std::ios::binary) << modelBytes(50u << 20);
        std::ofstream(src / "config.json") << R"({"model": {"metadata": {"name": "m", "path": "model.dlc"}, "inputs": [], "outputs": []}})";
        const auto archive = workFolder() / "model.tar.xz";
        const std::string command = "XZ_OPT=-1 tar -C '" + src.string() + "' -cJf '" + archive.string() + "' config.json model.dlc";
        if(std::system(command.c_str()) != 0) std::abort();
        return archive;
    }();
    return path;
}

void nnArchiveOpenOurs(benchmark::State& state) {
    const auto& path = archivePath();
    for(auto _ : state) {
        zel::NNArchive archive(path);
        benchmark::DoNotOptimize(archive.getModelType());
    }
}

void nnArchiveOpenBaseline(benchmark::State& state) {
    const auto& path = archivePath();
    for(auto _ : state) {
        archive* a = archive_read_new();
        archive_read_support_filter_all(a);
        archive_read_support_format_all(a);
        if(archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) std::abort();
        archive_entry* entry = nullptr;
        while(archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            // A new buffer per entry, as an opened archive holds its model in one of its own.
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(archive_entry_size(entry)));
            if(archive_read_data(a, buffer.data(), buffer.size()) < 0) std::abort();
            benchmark::DoNotOptimize(buffer.data());
        }
        archive_read_free(a);
    }
}

// A plain http loopback server with one 100 MB file; the library speaks plain http to it because the
// configured hub is on the loopback host.
struct Server {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string body = modelBytes(100u << 20);
    Server() {
        server.Get("/files/model.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(body.size(), "application/octet-stream", [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                sink.write(body.data() + offset, std::min<std::size_t>(length, 1u << 20));
                return true;
            });
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while(!server.is_running()) std::this_thread::yield();
    }
    ~Server() {
        server.stop();
        thread.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port) + "/files/model.bin";
    }
};

Server& server() {
    static Server instance;
    return instance;
}

void downloadOurs(benchmark::State& state) {
    auto& hub = server();
    zel::modelzoo::setDownloadEndpoint("http://127.0.0.1:" + std::to_string(hub.port) + "/models/api/v1/models/download");
    zel::NNModelDescription description;
    description.model = "bench";
    description.platform = "QEL4";
    const auto cache = workFolder() / "cache";
    // Progress lines go to a file while the benchmark runs, not to its report.
    std::ofstream progress(workFolder() / "progress.jsonl");
    auto* const console = std::cout.rdbuf(progress.rdbuf());
    const nlohmann::json answer = {{"hash", "h"}, {"download_links", {hub.url()}}};
    for(auto _ : state) {
        zel::ZooManager manager(description, cache, "");
        manager.createFolder(manager.getModelCacheFolderName());
        const auto reporter = zel::getCprCallback("json", "bench");
        manager.downloadModel(answer, reporter->getCprProgressCallback());
        state.PauseTiming();
        manager.removeModelCacheFolder();
        state.ResumeTiming();
    }
    std::cout.rdbuf(console);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hub.body.size()));
}

// The same file into the same cache folder by a bare libcurl GET with its default writer (fwrite).
void downloadBaseline(benchmark::State& state) {
    auto& hub = server();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto folder = workFolder() / "plain";
    const auto file = folder / "model.bin";
    for(auto _ : state) {
        fs::create_directories(folder);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if(out == nullptr) std::abort();
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, hub.url().c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
        const bool ok = curl_easy_perform(curl) == CURLE_OK;
        curl_easy_cleanup(curl);
        std::fclose(out);
        if(!ok || fs::file_size(file) != hub.body.size()) std::abort();
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hub.body.size()));
}

}  // namespace

BENCHMARK(nnArchiveOpenOurs)->Name("nnarchive.open/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(nnArchiveOpenBaseline)->Name("nnarchive.open/baseline")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(downloadOurs)->Name("zoo.download.100MB/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(downloadBaseline)->Name("zoo.download.100MB/baseline")->Unit(benchmark::kMillisecond)->Iterations(5);
