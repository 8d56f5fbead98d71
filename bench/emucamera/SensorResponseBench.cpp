// emu.focus.card.1080p, emu.focus.macro.1080p: absolute, time to make one 1920 x 1080 BGR frame
// of the room with the lens focused on the card (1 m; the poster and wall blur by a few pixels) and
// at the macro end (10 cm; everything blurs by tens of pixels): the render, its distance pass and a
// Gaussian of its own width at every pixel. No plain tool blurs each pixel by its own width, and
// the sharp frame under auto focus does neither the distance pass nor the blur, so these report
// their own figure. emu.whitebalance.1080p: the same frame under a manual colour temperature
// against the automatic white balance. The camera renders every frame at its own time, so these
// say how far a control lowers the frame rate a sensor can keep.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "pipeline/node/host/camera/LensFocus.hpp"
#include "pipeline/node/host/camera/WhiteBalance.hpp"
#include "scene/CameraFrames.hpp"

namespace {

using namespace zel::emulator;

CameraOutput roomOutput() {
    CameraOutput output;
    output.sensorWidth = output.width = 1920;
    output.sensorHeight = output.height = 1080;
    output.type = zel::ImgFrame::Type::BGR888i;
    output.scene = SceneLayout::Room;
    return output;
}

void frames(benchmark::State& state, const SensorResponse& response) {
    const zel::CalibrationHandler calibration;
    const CameraOutput output = roomOutput();
    zel::ImgFrame::CameraSettings settings;
    settings.fps = 30.0f;
    std::int64_t n = 0;
    for(auto _ : state) benchmark::DoNotOptimize(makeFrame(calibration, output, n++, {}, settings, false, response));
}

SensorResponse focusedAt(int lensPosition) {
    SensorResponse response;
    response.focus = zel::engine::focusDistance(lensPosition);
    return response;
}

SensorResponse balancedFor(double kelvin) {
    const auto gains = zel::engine::whiteBalanceGains(kelvin, 5000.0);
    SensorResponse response;
    response.whiteBalance = {gains.blue, gains.green, gains.red};
    return response;
}

bool registerAll() {
    const auto add = [](const char* name, SensorResponse response) {
        benchmark::RegisterBenchmark(name, [response](benchmark::State& st) { frames(st, response); })->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    add("emu.focus.card.1080p/absolute", focusedAt(26));
    add("emu.focus.macro.1080p/absolute", focusedAt(255));
    add("emu.whitebalance.1080p/ours", balancedFor(3000.0));
    add("emu.whitebalance.1080p/baseline", {});
    return true;
}

const bool registered = registerAll();

}  // namespace
