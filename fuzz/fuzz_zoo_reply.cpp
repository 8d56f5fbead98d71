// Feeds the model hub's answers to the model zoo client, through a stand-in hub on loopback HTTPS:
// the health check, the download-link query, the model details and the model file, in that order,
// split by "\n@@\n". Each answer's first byte picks its HTTP status from a table; the rest is its body
// ("@HUB@" in a body stands for the stand-in's address, so links of the seeds reach it; the file is
// served at @HUB@/files/model.tar.xz). The first byte of the input picks the call: a fresh
// resolution, one that may use the cache, or the health check alone. A refusal is an exception; a
// crash, undefined behaviour, a resolved path that is no file inside the cache folder, or a file
// written outside it is a fault. Runs in a private network namespace.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nnarchive/ArchiveFixtures.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/Oracle.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kStatuses[] = {200, 200, 200, 200, 201, 204, 301, 400, 401, 403, 404, 429, 500, 503};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_zoo_reply: %s\n", what.c_str());
    std::abort();
}

struct Harness {
    zel::test::ScratchDir scratch;
    std::unique_ptr<zel::test::TestCertificate> certificate;
    std::unique_ptr<zel::test::HubStandIn> hub;

    Harness() {
        setenv("ZELVIO_TELEMETRY", "0", 1);
        setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", "20000", 1);
        certificate = std::make_unique<zel::test::TestCertificate>(scratch.path() / "tls");
        hub = std::make_unique<zel::test::HubStandIn>(*certificate);
        zel::modelzoo::setHealthEndpoint(hub->healthEndpoint());
        zel::modelzoo::setDownloadEndpoint(hub->downloadEndpoint());
        zel::http::setCaBundle(certificate->certificate.string());
    }
};

Harness& harness() {
    static Harness instance;
    return instance;
}

std::vector<std::string> split(std::string_view input) {
    constexpr std::string_view separator = "\n@@\n";
    std::vector<std::string> parts;
    std::size_t start = 0;
    while(start <= input.size() && parts.size() < 4) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        parts.emplace_back(input.substr(start, end - start));
        start = end + separator.size();
    }
    parts.resize(4);
    return parts;
}

std::string withBase(std::string body, const std::string& base) {
    for(std::size_t at = body.find("@HUB@"); at != std::string::npos; at = body.find("@HUB@", at + base.size())) body.replace(at, 5, base);
    return body;
}

zel::test::HubAnswer answerOf(const std::string& part, const std::string& base) {
    if(part.empty()) return {404, ""};
    return {kStatuses[static_cast<std::uint8_t>(part[0]) % std::size(kStatuses)], withBase(part.substr(1), base)};
}

bool isInside(const fs::path& path, const fs::path& folder) {
    const auto relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(folder));
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    Harness& h = harness();
    const auto parts = split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string base = h.hub->base();
    h.hub->setHealth(answerOf(parts[0], base));
    h.hub->setDownloadLinks(answerOf(parts[1], base));
    h.hub->setDetails(answerOf(parts[2], base));
    h.hub->serveFile("model.tar.xz", parts[3]);

    // Each input resolves into a fresh folder; what lands beside the cache folder is a fault.
    const fs::path run = h.scratch.path() / "run";
    const fs::path cache = run / "cache";
    fs::remove_all(run);
    fs::create_directories(cache);
    const zel::NNModelDescription description = zel::test::md({"team/model", "QEL4"});
    const auto mode = data[0] % 3;
    try {
        if(mode == 2) {
            (void)zel::ZooManager::connectionToZooAvailable();
        } else {
            const auto path = zel::getModelFromZoo(description, mode == 1, cache);
            if(!fs::is_regular_file(path) || !isInside(path, cache)) fail("resolved to " + path.string() + ", which is no file in the cache folder");
        }
    } catch(const std::exception&) {
    }
    for(const auto& entry : fs::directory_iterator(run)) {
        if(entry.path().filename() != "cache") fail("wrote " + entry.path().string() + " outside the cache folder");
    }
    return 0;
}
