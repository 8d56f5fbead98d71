// Feeds the events client what the events service answers and what its offline cache holds: the
// input is parts split by "\n@@\n", each led by a kind byte. Kinds 0 to 3 are answers of the
// service (a stand-in on loopback, plain http as the client allows there) to the limits fetch,
// the file batch preparation, the event batch and the file uploads, in order, each with its HTTP
// status (the next byte, from a table) and its body (the rest); the last answer of a path repeats.
// In an answer the five digits "PPPPP" stand for the stand-in's port (zero-padded), so an upload
// address can lead back to it. Kind 4 is a cached event entry's event.pb, kind 5 a cached snap
// entry's snap.pb, kind 6 a file of the last snap entry (its extension from the next byte). The
// client then starts with the cache, sends one event and one snap, waits for its uploads a little
// and is destroyed. Its failures are log lines and callbacks: a crash, undefined behaviour, an end
// that never comes, or a file of the cache folder that is no entry of its own removed is a fault.
// Runs in a private network namespace.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/CloudStandIn.hpp"
#include "support/Oracle.hpp"
#include "zelvio/utility/EventsManager.hpp"
#include "zelvio/utility/FileGroup.hpp"

namespace {

namespace fs = std::filesystem;
using zel::test::CloudAnswer;

constexpr int kStatuses[] = {200, 200, 201, 204, 301, 400, 401, 404, 413, 429, 500, 502, 503};
constexpr const char* kPaths[] = {"/v2/api-usage", "/v2/files/prepare-batch", "/v2/events", "/upload"};
constexpr const char* kExtensions[] = {".jpg", ".png", ".json", ".txt", ".annotation", ".bin", ""};
constexpr std::size_t kMaxParts = 16;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_events_service: %s\n", what.c_str());
    std::abort();
}

struct Harness {
    // Removed at the process's end, unlike the harness; a crash leaves it.
    static inline const zel::test::ScratchDir scratch{"zelvio-fuzz-events"};
    std::unique_ptr<zel::test::CloudStandIn> standIn;
    fs::path folder;
    std::string port;

    Harness() {
        standIn = std::make_unique<zel::test::CloudStandIn>();
        folder = scratch.path() / "run";
        const std::string base = standIn->base();
        port = base.substr(base.rfind(':') + 1);
        port.insert(0, 5 - port.size(), '0');
        setenv("ZELVIO_HUB_EVENTS_BASE_URL", base.c_str(), 1);
        setenv("ZELVIO_HUB_API_KEY", "zk_fuzz_0123456789abcdef", 1);
        // One second of the client's clock lasts a millisecond: a cycle takes 30 ms, retries less.
        setenv("ZELVIO_EVENTS_TIME_UNIT_MS", "1", 1);
    }
};

Harness& harness() {
    // Left to the end of the process: the stand-in's server keeps state in function statics.
    static Harness* const instance = new Harness;
    return *instance;
}

std::vector<std::string_view> partsOf(std::string_view input) {
    constexpr std::string_view separator = "\n@@\n";
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while(start <= input.size() && parts.size() < kMaxParts) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        parts.push_back(input.substr(start, end - start));
        start = end + separator.size();
    }
    return parts;
}

std::string withPort(std::string text, const std::string& port) {
    for(auto at = text.find("PPPPP"); at != std::string::npos; at = text.find("PPPPP", at + port.size())) text.replace(at, 5, port);
    return text;
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    const fs::path cache = h.folder / "cache";
    std::error_code ignored;
    fs::remove_all(h.folder, ignored);
    fs::create_directories(cache);
    // Not an entry of the client's: it must outlive every clean-up of the cache.
    const fs::path keep = cache / "keep.txt";
    write(keep, "kept");

    std::vector<std::vector<CloudAnswer>> answers(std::size(kPaths));
    fs::path lastSnap;
    int entries = 0;
    for(const auto part : partsOf(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if(part.empty()) continue;
        const auto kind = static_cast<std::uint8_t>(part[0]);
        const std::string_view rest = part.substr(1);
        if(kind < std::size(kPaths)) {
            CloudAnswer answer;
            answer.status = rest.empty() ? 200 : kStatuses[static_cast<std::uint8_t>(rest[0]) % std::size(kStatuses)];
            answer.body = withPort(std::string(rest.empty() ? rest : rest.substr(1)), h.port);
            answer.contentType = "application/octet-stream";
            answers[kind].push_back(std::move(answer));
        } else if(kind == 4) {
            const fs::path entry = cache / ("event_fuzz_" + std::to_string(1700000000 + entries++));
            fs::create_directories(entry);
            write(entry / "event.pb", rest);
        } else if(kind == 5) {
            lastSnap = cache / ("snap_fuzz_" + std::to_string(1700000000 + entries++));
            fs::create_directories(lastSnap);
            write(lastSnap / "snap.pb", rest);
        } else if(kind == 6 && !lastSnap.empty()) {
            const char* extension = rest.empty() ? "" : kExtensions[static_cast<std::uint8_t>(rest[0]) % std::size(kExtensions)];
            write(lastSnap / ("file" + std::to_string(entries++) + extension), rest.empty() ? rest : rest.substr(1));
        }
    }
    h.standIn->clearRequests();
    for(std::size_t i = 0; i < std::size(kPaths); ++i) {
        const CloudAnswer fallback = answers[i].empty() ? CloudAnswer{200, "", "application/octet-stream"} : answers[i].back();
        h.standIn->script(kPaths[i], std::move(answers[i]), fallback);
    }

    const auto started = std::chrono::steady_clock::now();
    {
        zel::utility::EventsManager client("", true);
        client.setCacheDir(cache.string());
        client.setCacheIfCannotSend(true);
        client.setLogResponse(true);
        // The first limits fetch and the start of the first cycle, or what the answers allow.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while(h.standIn->count(kPaths[0]) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)client.sendEvent("fuzz_event", {"fuzz"}, {{"input", std::to_string(size)}});
        auto group = std::make_shared<zel::utility::FileGroup>();
        group->addFile("note", std::string("a small file"), "text/plain");
        (void)client.sendSnap("fuzz_snap", group, {"fuzz"}, {}, nullptr, nullptr);
        (void)client.waitForPendingUploads(100);
    }
    if(std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) fail("the client took more than 20 s to stop");
    if(!fs::exists(keep)) fail("a file of the cache folder that is no entry was removed");
    return 0;
}
