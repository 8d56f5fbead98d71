// The emulated time-of-flight sensor measures the scene: depth against the distances the scene's
// geometry defines (a card 1 m and a wall 3 m away, the card moving), amplitude falling with the
// square of the distance and the cube of the cosine off the axis (inverse-square law and the slant of
// a plane seen off-axis), phase against the distance at the sensor's modulation frequency, and the
// configuration's median filter and phase unwrapping, also when a configuration comes at run time
// (the filtered frame against numpy's median of the unfiltered one). The ToF confidence filter on
// the device is checked on a frame of this sensor against the host engine and against numpy
// (python3-numpy) computing the filter as the node's documentation states it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/node/host/filters/DepthConfidence.hpp"
#include "scene/Scene.hpp"
#include "scene/ToFScene.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ToFBase.hpp"
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"

namespace zel {
namespace {

constexpr int Width = 640;
constexpr int Height = 480;
constexpr float Fps = 10.0f;

nlohmann::json tofSensor() {
    CameraFeatures features;
    features.socket = CameraBoardSocket::CAM_A;
    features.sensorName = "ZT-1";
    features.name = "tof";
    features.width = Width;
    features.height = Height;
    features.supportedTypes = {CameraSensorType::TOF};
    CameraSensorConfig mode;
    mode.width = Width;
    mode.height = Height;
    mode.minFps = 1.0f;
    mode.maxFps = 30.0f;
    mode.type = CameraSensorType::TOF;
    features.configs = {mode};
    nlohmann::json j;
    to_json(j, features);
    return j;
}

std::uint16_t at(const ImgFrame& frame, int u, int v) {
    std::uint16_t value = 0;
    std::memcpy(&value, frame.getData().data() + (static_cast<std::size_t>(v) * Width + u) * 2, 2);
    return value;
}

// The next frame of `queue` with sequence number `sequence`, dropping older ones.
std::shared_ptr<ImgFrame> frameNumbered(MessageQueue& queue, std::int64_t sequence) {
    bool timedOut = false;
    while(auto frame = queue.get<ImgFrame>(test::patience(), timedOut)) {
        if(frame->getSequenceNum() == sequence) return frame;
        if(frame->getSequenceNum() > sequence) return nullptr;
    }
    return nullptr;
}

class DeviceToFScene : public ::testing::Test {
   protected:
    void SetUp() override {
        open();
    }

    // A fresh device looking at `scene` ("card" or "room"): a pipeline that stops closes its device.
    void open(const char* scene = "card") {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        device_.reset();
        emulator_.reset();
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}, {"scene", scene}, {"cameras", nlohmann::json::array({tofSensor()})}};
        emulator_ = std::make_unique<test::Emulator>(options);
        device_ = std::make_shared<Device>(emulator_->deviceInfo());
        // The sensor is the calibration's origin: the scene puts it at the rig's centre, looking ahead.
        camera_ = emulator::cameraFromCalibration(device_->readCalibration(), CameraBoardSocket::CAM_A, Width, Height);
    }

    // The intrinsics the frame states (the calibration's at the picture's size, in the frame's precision).
    void useIntrinsicsOf(const ImgFrame& frame) {
        const auto k = frame.transformation.getIntrinsicMatrix();
        camera_.fx = k[0][0];
        camera_.fy = k[1][1];
        camera_.cx = k[0][2];
        camera_.cy = k[1][2];
    }

    // The ray of pixel (u, v), of unit z: its length turns depth along the axis into distance.
    double rayLength(int u, int v) const {
        return std::hypot((u - camera_.cx) / camera_.fx, (v - camera_.cy) / camera_.fy, 1.0);
    }
    double sceneTime(const ImgFrame& frame) const {
        return emulator::Scene::frameTime(frame.getSequenceNum(), Fps);
    }
    bool onCard(const ImgFrame& frame, int u, int v) const {
        return emulator::Scene::depthAt(camera_, sceneTime(frame), u, v) < 2.0;
    }

    std::unique_ptr<test::Emulator> emulator_;
    std::shared_ptr<Device> device_;
    emulator::PinholeCamera camera_;
};

TEST_F(DeviceToFScene, DepthAmplitudeAndPhaseFollowTheScene) {
    struct Case {
        const char* why;
        filters::params::MedianFilter median;
        std::optional<bool> unwrapping;
        double withinOnePercent;  // share of the pixels whose depth lies within 1% of the scene's
    };
    const Case cases[] = {
        {"the block's defaults: noise of a few millimetres", filters::params::MedianFilter::OFF, std::nullopt, 0.99},
        {"a 5x5 median filter keeps the planes and their edges", filters::params::MedianFilter::KERNEL_5X5, true, 0.99},
        {"without phase unwrapping the wall wraps to the first frequency's range; the card is inside it", filters::params::MedianFilter::OFF, false, 0.98},
    };
    const double range = emulator::ToFSensor::LightSpeed / (2.0 * emulator::ToFSensor::ModulationHz);
    std::map<std::string, double> wallSpread;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if(&c != &cases[0]) open();
        Pipeline pipeline(device_);
        auto tof = pipeline.create<node::ToFBase>();
        tof->build(CameraBoardSocket::CAM_A, ToFConfig::Profile::PROFILE_1, Fps);
        tof->initialConfig->median = c.median;
        tof->initialConfig->enablePhaseUnwrapping = c.unwrapping;
        auto depthQueue = tof->depth.createOutputQueue(8, false);
        auto amplitudeQueue = tof->amplitude.createOutputQueue(8, false);
        auto phaseQueue = tof->phase.createOutputQueue(8, false);
        pipeline.start();
        bool timedOut = false;
        const auto depth = depthQueue->get<ImgFrame>(test::patience(), timedOut);
        ASSERT_TRUE(depth) << emulator_->log();
        useIntrinsicsOf(*depth);
        const auto amplitude = frameNumbered(*amplitudeQueue, depth->getSequenceNum());
        const auto phase = frameNumbered(*phaseQueue, depth->getSequenceNum());
        ASSERT_TRUE(amplitude && phase) << "no amplitude or phase of frame " << depth->getSequenceNum();
        ASSERT_EQ(depth->getData().size(), static_cast<std::size_t>(Width) * Height * 2);

        std::size_t within = 0, cardPixels = 0, phaseAgrees = 0;
        double wallSquares = 0.0;
        std::size_t wallPixels = 0;
        for(int v = 0; v < Height; ++v) {
            for(int u = 0; u < Width; ++u) {
                const double axial = emulator::Scene::depthAt(camera_, sceneTime(*depth), u, v);
                const double distance = axial * rayLength(u, v);
                double expected = axial * 1000.0;
                // A sensor that does not unwrap reports the distance modulo the range.
                if(c.unwrapping == false) expected = std::fmod(distance, range) / rayLength(u, v) * 1000.0;
                const double measured = at(*depth, u, v);
                // The error budget is 1% of the distance the light travelled, wrapped or not.
                if(std::abs(measured - expected) <= 0.01 * axial * 1000.0) ++within;
                if(!onCard(*depth, u, v)) {
                    wallSquares += (measured - expected) * (measured - expected);
                    ++wallPixels;
                } else {
                    ++cardPixels;
                }
                // The phase of the measured distance at the first frequency, a whole turn 65536.
                const double turns = std::fmod(measured / 1000.0 * rayLength(u, v), range) / range;
                double apart = std::abs(turns - at(*phase, u, v) / 65536.0);
                apart = std::min(apart, 1.0 - apart);
                if(apart * range < 0.002) ++phaseAgrees;
            }
        }
        const double pixels = static_cast<double>(Width) * Height;
        EXPECT_GE(within / pixels, c.withinOnePercent);
        EXPECT_GT(cardPixels, 5000u) << "the card is in view";
        wallSpread[c.why] = std::sqrt(wallSquares / static_cast<double>(wallPixels));
        if(c.median == filters::params::MedianFilter::OFF) {
            EXPECT_GE(phaseAgrees / pixels, 0.999) << "phase consistent with the depth at 80 MHz";
        }

        // Amplitude: a 3 m wall returns (1/3)^2 of the light of a 1 m card, times their reflectivities;
        // off the axis a plane's amplitude falls with cos^3 (cos^2 from the longer distance, cos from
        // the slant).
        const int cu = static_cast<int>(std::lround(camera_.cx)), cv = static_cast<int>(std::lround(camera_.cy));
        if(onCard(*amplitude, cu, cv)) {
            const double card = at(*amplitude, cu, cv);
            const double cardReference = emulator::ToFSensor::AmplitudeAtOneMetre * emulator::ToFSensor::CardReflectivity;
            EXPECT_NEAR(card, cardReference, 0.02 * cardReference);
        }
        const double wallCentreReference = emulator::ToFSensor::AmplitudeAtOneMetre * emulator::ToFSensor::WallReflectivity / 9.0;
        for(const auto& [u, v] : {std::pair{2, 2}, std::pair{Width - 3, Height - 3}}) {
            ASSERT_FALSE(onCard(*amplitude, u, v));
            const double cosine = 1.0 / rayLength(u, v);
            EXPECT_NEAR(at(*amplitude, u, v), wallCentreReference * std::pow(cosine, 3), 1.0) << "corner " << u << ", " << v;
        }
        pipeline.stop();
    }
    // The median filter lowers the wall's noise.
    EXPECT_LT(wallSpread[cases[1].why], 0.7 * wallSpread[cases[0].why]) << "spread without " << wallSpread[cases[0].why] << " mm, with " << wallSpread[cases[1].why];
}

// The room the demo shows: the sensor measures the surfaces it lays out, each at the distance the
// scene's geometry defines (the card, the box, the poster, the floor and the wall), within 1 % at
// nearly every pixel of each; the floor seen at a slant, returns the light of its angle: at the
// same distance it sends back less than the wall facing the sensor, by the cosine of the ray's angle
// to the floor's normal over that to the wall's (times their reflectivities).
TEST_F(DeviceToFScene, TheRoomIsMeasuredAtItsDistances) {
    open("room");
    Pipeline pipeline(device_);
    auto tof = pipeline.create<node::ToFBase>();
    tof->build(CameraBoardSocket::CAM_A, ToFConfig::Profile::PROFILE_1, Fps);
    auto depthQueue = tof->depth.createOutputQueue(8, false);
    auto amplitudeQueue = tof->amplitude.createOutputQueue(8, false);
    pipeline.start();
    bool timedOut = false;
    const auto depth = depthQueue->get<ImgFrame>(test::patience(), timedOut);
    ASSERT_TRUE(depth) << emulator_->log();
    const auto amplitude = frameNumbered(*amplitudeQueue, depth->getSequenceNum());
    ASSERT_TRUE(amplitude) << "no amplitude of frame " << depth->getSequenceNum();
    pipeline.stop();
    useIntrinsicsOf(*depth);

    const double t = sceneTime(*depth);
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;  // per surface: pixels, within 1 %
    std::vector<double> floorOverWall;
    for(int v = 0; v < Height; ++v) {
        for(int u = 0; u < Width; ++u) {
            const auto hit = emulator::Scene::surfaceAt(camera_, t, u, v, emulator::SceneLayout::Room);
            std::string name = hit.surface == emulator::SceneSurface::Wall ? "wall" : hit.surface == emulator::SceneSurface::Floor ? "floor" : "";
            if(name.empty()) name = hit.label == 1 ? "card" : hit.label == 2 ? "box" : "poster";
            auto& [pixels, within] = counts[name];
            ++pixels;
            within += std::abs(at(*depth, u, v) - hit.depth * 1000.0) <= 0.01 * hit.depth * 1000.0;
            if(hit.surface == emulator::SceneSurface::Floor && u % 8 == 0 && v % 8 == 0) {
                // A ray of unit z meets the floor (normal along y) at the cosine y / |ray|, a wall
                // at the same distance at 1 / |ray|: the amplitude's ratio is y times the
                // reflectivities' (the distance and the ray's length cancel).
                const double y = (v - camera_.cy) / camera_.fy;
                const double distance = hit.depth * rayLength(u, v);
                const double wallThere = emulator::ToFSensor::AmplitudeAtOneMetre * emulator::ToFSensor::WallReflectivity / rayLength(u, v) / (distance * distance);
                floorOverWall.push_back(at(*amplitude, u, v) / wallThere / (y * emulator::ToFSensor::FloorReflectivity / emulator::ToFSensor::WallReflectivity));
            }
        }
    }
    struct Bound {
        const char* surface;
        double share;  // of its pixels within 1 % of the scene's depth
        const char* why;
    };
    const Bound bounds[] = {
        {"card", 0.98, "facing the sensor a metre away: noise of a millimetre or two"},
        {"box", 0.98, "facing the sensor"},
        {"poster", 0.98, "facing the sensor"},
        {"wall", 0.98, "facing the sensor 3 m away: noise of a few millimetres"},
        {"floor", 0.98,
         "seen at a grazing angle: near the wall it returns a tenth of the wall's light, so there only the second frequency's finer phase keeps it within 1 % "
         "(the first frequency's alone: 93 to 95 % of the floor)"},
    };
    for(const auto& bound : bounds) {
        SCOPED_TRACE(bound.surface);
        const auto [pixels, within] = counts[bound.surface];
        std::cout << bound.surface << ": " << 100.0 * static_cast<double>(within) / static_cast<double>(pixels) << " % of " << pixels << " pixels within 1 %" << std::endl;
        ASSERT_GT(pixels, 2000u) << "in view";
        EXPECT_GE(static_cast<double>(within) / static_cast<double>(pixels), bound.share) << bound.why;
    }
    ASSERT_GT(floorOverWall.size(), 100u);
    std::sort(floorOverWall.begin(), floorOverWall.end());
    EXPECT_NEAR(floorOverWall[floorOverWall.size() / 2], 1.0, 0.02) << "the floor's amplitude over a facing wall's at its distance, over the cosines' ratio";
}

// A configuration sent while the sensor runs: the frames before it are unfiltered and unwrapped as
// the initial configuration says, those after it wrapped to the first frequency's range and 5x5
// median-filtered. The phase picture is never filtered, so it gives back each frame's unfiltered
// depth: numpy's median of that (border replicated) is the reference for the filtered frame.
TEST_F(DeviceToFScene, AConfigurationSentAtRunTimeChangesTheFramesThatFollow) {
    Pipeline pipeline(device_);
    auto tof = pipeline.create<node::ToFBase>();
    tof->build(CameraBoardSocket::CAM_A, ToFConfig::Profile::PROFILE_1, Fps);
    tof->initialConfig->median = filters::params::MedianFilter::OFF;
    tof->initialConfig->enablePhaseUnwrapping = true;
    auto configs = tof->inputConfig.createInputQueue();
    auto depthQueue = tof->depth.createOutputQueue(8, false);
    auto phaseQueue = tof->phase.createOutputQueue(8, false);
    pipeline.start();

    const double range = emulator::ToFSensor::unambiguousRange();
    // The unfiltered depth of a frame from its phase (the middle of its 1/65536 turn), in whole
    // turns nearest the scene's distance when the sensor unwraps, in the first turn when it does not.
    const auto unfilteredFromPhase = [&](const ImgFrame& depth, const ImgFrame& phase, bool unwrapped) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(Width) * Height * 2);
        for(int v = 0; v < Height; ++v) {
            for(int u = 0; u < Width; ++u) {
                const double wrapped = (at(phase, u, v) + 0.5) / 65536.0 * range;
                double distance = wrapped;
                if(unwrapped) {
                    const double scene = emulator::Scene::depthAt(camera_, sceneTime(depth), u, v) * rayLength(u, v);
                    distance += std::round((scene - wrapped) / range) * range;
                }
                const auto word = static_cast<std::uint16_t>(std::lround(distance / rayLength(u, v) * 1000.0));
                std::memcpy(bytes.data() + (static_cast<std::size_t>(v) * Width + u) * 2, &word, 2);
            }
        }
        return bytes;
    };
    struct Capture {
        std::shared_ptr<ImgFrame> depth, phase;
    };
    const auto next = [&]() {
        bool timedOut = false;
        Capture capture;
        capture.depth = depthQueue->get<ImgFrame>(test::patience(), timedOut);
        if(capture.depth) capture.phase = frameNumbered(*phaseQueue, capture.depth->getSequenceNum());
        return capture;
    };
    // A wall pixel: about 3 m unwrapped, about 1.1 m wrapped; the card is 1 m away in both.
    const auto wallWrapped = [](const ImgFrame& depth) { return at(depth, 2, 2) < 2000; };
    const auto followsTheInitialConfiguration = [&](const Capture& capture) {
        const auto expected = unfilteredFromPhase(*capture.depth, *capture.phase, true);
        std::size_t apart = 0;
        for(int v = 0; v < Height; ++v) {
            for(int u = 0; u < Width; ++u) {
                std::uint16_t word = 0;
                std::memcpy(&word, expected.data() + (static_cast<std::size_t>(v) * Width + u) * 2, 2);
                if(std::abs(static_cast<int>(at(*capture.depth, u, v)) - word) > 1) ++apart;
            }
        }
        EXPECT_FALSE(wallWrapped(*capture.depth)) << "frame " << capture.depth->getSequenceNum();
        EXPECT_EQ(apart, 0u) << "frame " << capture.depth->getSequenceNum() << " is not the unfiltered measurement";
    };

    Capture capture = next();
    ASSERT_TRUE(capture.depth && capture.phase) << emulator_->log();
    useIntrinsicsOf(*capture.depth);
    followsTheInitialConfiguration(capture);

    auto changed = std::make_shared<ToFConfig>(*tof->initialConfig);
    changed->median = filters::params::MedianFilter::KERNEL_5X5;
    changed->enablePhaseUnwrapping = false;
    configs->send(changed);
    const auto deadline = std::chrono::steady_clock::now() + 2 * test::patience();
    for(;;) {
        capture = next();
        ASSERT_TRUE(capture.depth && capture.phase) << emulator_->log();
        if(wallWrapped(*capture.depth)) break;
        followsTheInitialConfiguration(capture);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sensor never took the configuration sent at run time";
    }

    // The first two frames of the new configuration, against numpy.
    const std::string script = R"(
import sys, numpy as np
got = np.fromfile(sys.argv[1], dtype='<u2').reshape(int(sys.argv[4]), int(sys.argv[3])).astype(np.int64)
raw = np.fromfile(sys.argv[2], dtype='<u2').reshape(got.shape).astype(np.int64)
padded = np.pad(raw, 2, mode='edge')
h, w = raw.shape
windows = np.stack([padded[dy:dy + h, dx:dx + w] for dy in range(5) for dx in range(5)])
median = np.median(windows, axis=0).astype(np.int64)
print(int(np.count_nonzero(np.abs(got - median) > 1)), int(np.count_nonzero(np.abs(got - raw) > 1)))
)";
    for(int frame = 0; frame < 2; ++frame) {
        if(frame > 0) capture = next();
        ASSERT_TRUE(capture.depth && capture.phase) << emulator_->log();
        SCOPED_TRACE("frame " + std::to_string(capture.depth->getSequenceNum()));
        EXPECT_TRUE(wallWrapped(*capture.depth));
        const test::ScratchDir scratch;
        const auto depthPath = scratch.write("depth.raw", capture.depth->getData());
        const auto rawPath = scratch.write("raw.raw", unfilteredFromPhase(*capture.depth, *capture.phase, false));
        const auto output = test::runPythonScript(script, "", depthPath + " " + rawPath + " " + std::to_string(Width) + " " + std::to_string(Height));
        std::istringstream words(output);
        long notTheMedian = -1, changedByTheFilter = -1;
        words >> notTheMedian >> changedByTheFilter;
        EXPECT_EQ(notTheMedian, 0) << output;
        // The wall's noise is several millimetres: a filter that did nothing would show here.
        EXPECT_GT(changedByTheFilter, Width * Height / 10) << output;
    }
    pipeline.stop();
}

TEST_F(DeviceToFScene, TheConfidenceFilterOnTheDeviceMatchesTheHostEngineAndNumpy) {
    // Between the card's confidence (about 12,000) and the wall's (about 500): the wall goes.
    constexpr float Threshold = 3000.0f;
    Pipeline pipeline(device_);
    auto tof = pipeline.create<node::ToFBase>();
    tof->build(CameraBoardSocket::CAM_A, ToFConfig::Profile::PROFILE_1, Fps);
    auto filter = pipeline.create<node::ToFDepthConfidenceFilter>();
    filter->setRunOnHost(false);
    filter->initialConfig->confidenceThreshold = Threshold;
    tof->depth.link(filter->depth);
    tof->amplitude.link(filter->amplitude);
    auto depthQueue = tof->depth.createOutputQueue(16, false);
    auto amplitudeQueue = tof->amplitude.createOutputQueue(16, false);
    auto filteredQueue = filter->filteredDepth.createOutputQueue(4, false);
    auto confidenceQueue = filter->confidence.createOutputQueue(4, false);
    pipeline.start();
    bool timedOut = false;
    const auto filtered = filteredQueue->get<ImgFrame>(test::patience(), timedOut);
    const auto confidence = confidenceQueue->get<ImgFrame>(test::patience(), timedOut);
    ASSERT_TRUE(filtered && confidence) << emulator_->log();
    ASSERT_EQ(filtered->getSequenceNum(), confidence->getSequenceNum());
    const auto depth = frameNumbered(*depthQueue, filtered->getSequenceNum());
    const auto amplitude = frameNumbered(*amplitudeQueue, filtered->getSequenceNum());
    ASSERT_TRUE(depth && amplitude) << "the sensor's frame " << filtered->getSequenceNum() << " did not reach the host";
    pipeline.stop();
    useIntrinsicsOf(*depth);

    // The host engine on the same frame.
    auto hostFiltered = std::make_shared<ImgFrame>();
    auto hostConfidence = std::make_shared<ImgFrame>();
    for(auto& frame : {hostFiltered, hostConfidence}) {
        frame->setMetadata(*depth);
        frame->setType(ImgFrame::Type::RAW16);
        frame->setData(std::vector<std::uint8_t>(depth->getData().size(), 0));
    }
    ASSERT_TRUE(impl::applyDepthConfidence(*depth, *amplitude, *hostFiltered, *hostConfidence, Threshold));
    const auto same = [](const ImgFrame& one, const ImgFrame& two) {
        const auto a = one.getData(), b = two.getData();
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    };
    EXPECT_TRUE(same(*hostFiltered, *filtered)) << "filtered depth differs from the host engine's";
    EXPECT_TRUE(same(*hostConfidence, *confidence)) << "confidence differs from the host engine's";

    // numpy: c = a / sqrt(d * 0.5) * 100 in single precision, 65535 where d or a is 0; the depth is
    // kept where c reaches the threshold.
    const test::ScratchDir scratch;
    const auto depthPath = scratch.write("depth.raw", depth->getData());
    const auto amplitudePath = scratch.write("amplitude.raw", amplitude->getData());
    const auto filteredPath = scratch.write("filtered.raw", filtered->getData());
    const auto confidencePath = scratch.write("confidence.raw", confidence->getData());
    const std::string script = R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype='<u2').astype(np.float32)
a = np.fromfile(sys.argv[2], dtype='<u2').astype(np.float32)
t = np.float32(float(sys.argv[5]))
none = (d == 0) | (a == 0)
with np.errstate(divide='ignore', invalid='ignore'):
    c = (a / np.sqrt(d * np.float32(0.5))) * np.float32(100)
compared = np.where(none, np.float32(6553500), c)
level = np.where(none, 65535, (np.trunc(np.where(none, 0, c)).astype(np.int64) & 0xFFFF)).astype('<u2')
kept = np.where(t > compared, 0, d).astype('<u2')
got_kept = np.fromfile(sys.argv[3], dtype='<u2')
got_level = np.fromfile(sys.argv[4], dtype='<u2')
print(int(np.count_nonzero(kept != got_kept)), int(np.count_nonzero(level != got_level)), int(np.count_nonzero(kept)), kept.size)
)";
    const auto output = test::runPythonScript(script, "", depthPath + " " + amplitudePath + " " + filteredPath + " " + confidencePath + " " + std::to_string(Threshold));
    std::istringstream words(output);
    long depthDiffers = -1, confidenceDiffers = -1, kept = -1, total = -1;
    words >> depthDiffers >> confidenceDiffers >> kept >> total;
    EXPECT_EQ(depthDiffers, 0) << output;
    EXPECT_EQ(confidenceDiffers, 0) << output;
    // The card passes and the wall does not: what is kept is the card's share of the view.
    std::size_t cardPixels = 0;
    for(int v = 0; v < Height; ++v) {
        for(int u = 0; u < Width; ++u) cardPixels += onCard(*depth, u, v) ? 1 : 0;
    }
    EXPECT_EQ(kept, static_cast<long>(cardPixels)) << "the filter keeps the card and removes the wall";
    EXPECT_EQ(total, static_cast<long>(Width) * Height);
}

}  // namespace
}  // namespace zel
