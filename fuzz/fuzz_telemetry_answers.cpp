// Feeds the capture service's answers to the telemetry uploader, through a stand-in on loopback
// HTTPS: the answers to the next uploads, split by "\n@@\n", each with its HTTP status (first byte,
// from a table), a delay of up to 63 ms (low bits of the second byte) and a body (the rest); later
// uploads are answered 200. After the answers are scripted one event is queued, and it must reach
// the stand-in: an answer may make the uploader retry or drop an event it already sent, but never
// stop the upload thread or lose an event before its first upload. A crash, undefined behaviour or
// an event that never arrives is a fault. Runs in a private network namespace.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TelemetryStandIn.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace {

constexpr int kStatuses[] = {200, 200, 201, 204, 301, 400, 401, 404, 413, 429, 500, 502, 503};
using zel::fuzz::kCapturePath;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_telemetry_answers: %s\n", what.c_str());
    std::abort();
}

struct Harness : zel::fuzz::TelemetryStandIn {
    std::uint64_t events = 0;
    // Past the uploader's budget of events its limit event arrives, and later ones are not sent.
    bool budgetSpent = false;
};

Harness& harness() {
    // The uploader sends its last batch while the process exits, and the stand-in's server keeps
    // state of its own in function statics, made at its first request: one request first, then the
    // stand-in's end registered after them, so it goes before they do (and after the uploader).
    static Harness* const instance = [] {
        auto* made = new Harness;
        made->warmUp();
        std::atexit([] { harness().end(); });
        return made;
    }();
    return *instance;
}

std::vector<zel::test::CloudAnswer> answersOf(std::string_view input) {
    constexpr std::string_view separator = "\n@@\n";
    std::vector<zel::test::CloudAnswer> answers;
    std::size_t start = 0;
    while(start < input.size() && answers.size() < 8) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        const std::string_view part = input.substr(start, end - start);
        start = end + separator.size();
        zel::test::CloudAnswer answer;
        answer.status = part.empty() ? 200 : kStatuses[static_cast<std::uint8_t>(part[0]) % std::size(kStatuses)];
        answer.delay = std::chrono::milliseconds(part.size() > 1 ? static_cast<std::uint8_t>(part[1]) & 0x3F : 0);
        answer.body = part.size() > 2 ? std::string(part.substr(2)) : std::string();
        answers.push_back(std::move(answer));
    }
    return answers;
}

bool arrived(const zel::test::CloudStandIn& standIn, const std::string& name, bool& budgetSpent) {
    for(const auto& request : standIn.requests(kCapturePath)) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if(!body.is_object()) continue;
        const auto event = body.value("event", std::string());
        if(event == "zelvio_rate_limit") budgetSpent = true;
        if(event == name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    h.standIn->clearRequests();
    h.standIn->script(kCapturePath, answersOf(std::string_view(reinterpret_cast<const char*>(data), size)), {200, "{}"});
    const std::string name = "zelvio_fuzz_" + std::to_string(h.events++);
    zel::utility::Telemetry::getInstance().event(name, {{"input", size}});
    if(h.budgetSpent) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while(!arrived(*h.standIn, name, h.budgetSpent)) {
        if(h.budgetSpent) return 0;
        if(std::chrono::steady_clock::now() > deadline) fail("the event " + name + " never reached the capture service");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}
