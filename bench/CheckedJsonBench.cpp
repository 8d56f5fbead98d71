// The checked JSON parse (a depth check at every event, as the calibration and telemetry readers
// use it) against the JSON library's plain parse of the same text: an array of 100,000 small
// objects, where the library's own callback parser took time growing with the square of the array.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "utility/CheckedJsonParse.hpp"

namespace {

const std::string& arrayOfObjects() {
    static const std::string text = [] {
        std::string t = "{\"list\": [";
        for(int i = 0; i < 100000; ++i) t += i == 0 ? R"({"id": 1, "name": "x"})" : R"(, {"id": 1, "name": "x"})";
        return t + "]}";
    }();
    return text;
}

void checkedJsonOurs(benchmark::State& state) {
    const auto& text = arrayOfObjects();
    for(auto _ : state) {
        benchmark::DoNotOptimize(zel::utility::parseJsonChecked(text, [](int depth, nlohmann::json::parse_event_t) {
            if(depth > 32) throw std::runtime_error("too deep");
        }));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void checkedJsonBaseline(benchmark::State& state) {
    const auto& text = arrayOfObjects();
    for(auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(checkedJsonOurs)->Name("json.checked.100k_objects/ours");
BENCHMARK(checkedJsonBaseline)->Name("json.checked.100k_objects/baseline");
