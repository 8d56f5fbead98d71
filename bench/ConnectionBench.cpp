// resources.extract: unpacking a firmware package on a background thread and patching its image,
// against one libarchive pass over the same package on the calling thread and the same patch.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include "utility/LazyTarXz.hpp"
#include "zelvio/utility/Bspatch.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

const fs::path DataDir = ZEL_BENCH_DATA_DIR;
constexpr std::size_t ImageSize = 40u << 20;  // about the size of the real universal image

void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A synthetic image with the mix of repeated words and random runs of a firmware image, a variant
// with scattered changes, the BSDIFF40 patch between them, and both packed as tar.xz. Made once.
const fs::path& package() {
    static const fs::path path = [] {
        const auto pkg = DataDir / "fwp.tar.xz";
        if(fs::exists(pkg)) return pkg;
        fs::create_directories(DataDir / "members");
        std::mt19937 rng(42);
        Bytes universal;
        universal.reserve(ImageSize);
        while(universal.size() < ImageSize) {
            if(rng() % 10 < 6) {
                const std::uint32_t word = rng();
                for(unsigned n = 4 + rng() % 60; n > 0; --n)
                    for(int i = 0; i < 4; ++i) universal.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
            } else {
                for(unsigned n = 16 + rng() % 240; n > 0; --n) universal.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        universal.resize(ImageSize);
        Bytes variant = universal;
        for(int i = 0; i < 200; ++i) {
            const std::size_t at = rng() % (ImageSize - 512);
            for(unsigned n = 8 + rng() % 300; n > 0; --n) variant[at + n] = static_cast<std::uint8_t>(rng());
        }
        writeFile(DataDir / "members" / "universal.cmd", universal);
        writeFile(DataDir / "variant.cmd", variant);
        const auto m = (DataDir / "members").string();
        const std::string make = "bsdiff " + m + "/universal.cmd " + (DataDir / "variant.cmd").string() + " " + m + "/variant.patch && tar -C " + m +
                                 " -cf - universal.cmd variant.patch | xz -T1 -6 -c > " + pkg.string() + ".tmp && mv " + pkg.string() + ".tmp " + pkg.string();
        if(std::system(make.c_str()) != 0) throw std::runtime_error("could not make the benchmark package");
        return pkg;
    }();
    return path;
}

void oursExtractAndPatch(benchmark::State& state) {
    const Bytes archive = readFile(package());
    static const std::array<const char*, 2> list = {"universal.cmd", "variant.patch"};
    for(auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        bool ready = false;
        std::unordered_map<std::string, Bytes> members;
        // As at library start-up: extraction on its own thread, the reader waits for the flag.
        std::thread worker([&] {
            zel::detail::extractListedMembers(zel::span<const std::uint8_t>(archive), "bench", list, members);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ready = true;
            }
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return ready; });
        }
        const auto& universal = members.at("universal.cmd");
        const auto& patch = members.at("variant.patch");
        Bytes out(static_cast<std::size_t>(bspatch_mem_get_newsize(patch.data(), static_cast<std::int64_t>(patch.size()))));
        if(bspatch_mem(universal.data(), static_cast<std::int64_t>(universal.size()), patch.data(), static_cast<std::int64_t>(patch.size()), out.data()) != 0) {
            state.SkipWithError("patch failed");
        }
        benchmark::DoNotOptimize(out.data());
        worker.join();
    }
}

// The same package read from memory by one libarchive pass on this thread into buffers of each
// member's size, then the same patch step (Debian ships bspatch only as a program, whose process
// start and file writes are not the library's work).
void baselineXzTarBspatch(benchmark::State& state) {
    const Bytes archive = readFile(package());
    for(auto _ : state) {
        std::unordered_map<std::string, Bytes> members;
        ::archive* reader = archive_read_new();
        archive_read_support_filter_xz(reader);
        archive_read_support_format_tar(reader);
        if(archive_read_open_memory(reader, archive.data(), archive.size()) != ARCHIVE_OK) {
            state.SkipWithError("libarchive cannot open the package");
            archive_read_free(reader);
            break;
        }
        archive_entry* entry = nullptr;
        while(archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            Bytes& member = members[archive_entry_pathname(entry)];
            member.resize(static_cast<std::size_t>(archive_entry_size(entry)));
            if(archive_read_data(reader, member.data(), member.size()) != static_cast<la_ssize_t>(member.size())) state.SkipWithError("short member");
        }
        archive_read_free(reader);
        const auto& universal = members.at("universal.cmd");
        const auto& patch = members.at("variant.patch");
        Bytes out(static_cast<std::size_t>(bspatch_mem_get_newsize(patch.data(), static_cast<std::int64_t>(patch.size()))));
        if(bspatch_mem(universal.data(), static_cast<std::int64_t>(universal.size()), patch.data(), static_cast<std::int64_t>(patch.size()), out.data()) != 0) {
            state.SkipWithError("patch failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(oursExtractAndPatch)->Name("resources.extract/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(baselineXzTarBspatch)->Name("resources.extract/baseline")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
