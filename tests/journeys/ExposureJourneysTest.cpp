// Oracle: the scene rendered for each frame's own time, turned grey with OpenCV, scaled by the
// frame's exposure against the automatic one. A manual exposure or ISO sent while frames flow shows
// in the pixels of every output type: darker for a short exposure, brighter for a long one or a
// higher ISO, clipped at white; back to the automatic exposure the pictures are the scene again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/Scene.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/SceneView.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/LogMessage.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

const auto Deadline = 2 * test::patience();
constexpr std::uint32_t Width = 640, Height = 360;
constexpr float Fps = 10.0f;
// A change reaches the pixels within a few frames of its arrival; this many frames without it is a fault.
constexpr int FramesToShowAChange = 30;
// Oracle pixels this dark measure the ratio poorly (a grey level is a large share of them).
constexpr double DarkestMeasured = 16.0;
// NV12 carries colour at a quarter of the pixels: a pixel below white by this much is surely not
// clipped, and a clipped one reads at least this near white.
constexpr double WhiteMargin = 8.0;
// A pixel the exposure lifts this far beyond white must read white.
constexpr double SurelyClipped = 300.0;

std::shared_ptr<ImgFrame> nextFrame(MessageQueue& queue) {
    auto frame = test::nextMessage<ImgFrame>(queue, Deadline);
    if(!frame) throw std::runtime_error("no frame before the deadline");
    return frame;
}

// What a frame shows, as one grey channel (OpenCV's BT.601 weights for colour types).
cv::Mat greyOf(ImgFrame& frame) {
    cv::Mat picture = frame.getCvFrame();
    if(picture.channels() == 1) return picture.clone();
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// The light of the scene at `frame`'s time as the automatic exposure takes it, BGR, seen from the camera's place on the rig through the intrinsics the frame states of its crop.
cv::Mat sceneLight(const CalibrationHandler& calibration, ImgFrame& frame) {
    auto camera = test::sceneViewThrough(calibration, CameraBoardSocket::CAM_A, frame);
    const double t = emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : Fps);
    return emulator::Scene::render(camera, t);
}

// Each colour channel clips on its own, so a pixel is measured only where every channel stays
// below white, and counted as clipped only where every channel passes far beyond it.
struct Measure {
    /// Mean of the frame over the pixels the exposure keeps below white, over the scene's grey mean there.
    double ratio = 0.0;
    int measuredPixels = 0;
    /// Mean of the frame over the pixels the exposure lifts far beyond white.
    double clippedMean = 0.0;
    int clippedPixels = 0;
};

Measure measure(const cv::Mat& grey, const cv::Mat& light, double gain) {
    cv::Mat lightGrey;
    cv::cvtColor(light, lightGrey, cv::COLOR_BGR2GRAY);
    Measure m;
    double frameSum = 0.0, lightSum = 0.0, clippedSum = 0.0;
    for(int y = 0; y < light.rows; ++y) {
        const auto* bgr = light.ptr<cv::Vec3b>(y);
        const auto* l = lightGrey.ptr<std::uint8_t>(y);
        const auto* g = grey.ptr<std::uint8_t>(y);
        for(int x = 0; x < light.cols; ++x) {
            const double brightest = std::max({bgr[x][0], bgr[x][1], bgr[x][2]}) * gain;
            const double darkest = std::min({bgr[x][0], bgr[x][1], bgr[x][2]}) * gain;
            if(l[x] >= DarkestMeasured && brightest <= 255.0 - WhiteMargin) {
                frameSum += g[x];
                lightSum += l[x];
                ++m.measuredPixels;
            } else if(darkest >= SurelyClipped) {
                clippedSum += g[x];
                ++m.clippedPixels;
            }
        }
    }
    if(lightSum > 0.0) m.ratio = frameSum / lightSum;
    if(m.clippedPixels > 0) m.clippedMean = clippedSum / m.clippedPixels;
    return m;
}

class ExposureJourneys : public test::OnEmulatedDevice<> {};

TEST_F(ExposureJourneys, ManualExposureScalesThePixelsOfEveryOutputType) {
    const CalibrationHandler calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    const ImgFrame::Type types[] = {ImgFrame::Type::NV12, ImgFrame::Type::BGR888i, ImgFrame::Type::GRAY8};
    std::vector<std::shared_ptr<MessageQueue>> outputs;
    for(const auto type : types) outputs.push_back(camera->requestOutput({Width, Height}, type, ImgResizeMode::CROP, Fps)->createOutputQueue(2, false));
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();
    const auto automatic = nextFrame(*outputs.front())->cam;
    ASSERT_GT(automatic.exposureTimeUs, 0);
    ASSERT_GT(automatic.sensitivityIso, 0);
    const auto exposure = automatic.exposureTimeUs;
    const auto iso = automatic.sensitivityIso;

    const struct {
        const char* why;
        bool manual;
        std::int32_t exposureTimeUs, sensitivityIso;
        double gain;
    } rows[] = {
        {"the automatic exposure: the scene as rendered", false, exposure, iso, 1.0},
        {"half the automatic exposure time: half the light", true, exposure / 2, iso, 0.5},
        {"the automatic exposure set by hand: the same picture", true, exposure, iso, 1.0},
        {"twice the automatic exposure time: twice the light, bright parts clipped at white", true, exposure * 2, iso, 2.0},
        {"the ISO doubled at the automatic time: twice the light as well", true, exposure, iso * 2, 2.0},
        {"automatic exposure again: the first picture's light", false, exposure, iso, 1.0},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if(&row != &rows[0]) {
            auto control = std::make_shared<CameraControl>();
            if(row.manual) {
                control->setManualExposure(static_cast<std::uint32_t>(row.exposureTimeUs), static_cast<std::uint32_t>(row.sensitivityIso));
            } else {
                control->setAutoExposureEnable();
            }
            controls->send(control);
        }
        for(std::size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE(std::string("output type ") + std::to_string(static_cast<int>(types[i])));
            std::shared_ptr<ImgFrame> frame;
            for(int n = 0; n < FramesToShowAChange && !frame; ++n) {
                auto next = nextFrame(*outputs[i]);
                if(next->cam.exposureTimeUs == row.exposureTimeUs && next->cam.sensitivityIso == row.sensitivityIso) frame = next;
            }
            ASSERT_TRUE(frame) << "no frame with the row's settings\n" << emulator->log();
            const Measure m = measure(greyOf(*frame), sceneLight(calibration, *frame), row.gain);
            ASSERT_GT(m.measuredPixels, static_cast<int>(Width * Height / 20)) << "too few pixels below white to measure";
            EXPECT_NEAR(m.ratio, row.gain, 0.03 * row.gain) << m.measuredPixels << " pixels measured";
            if(row.gain >= 2.0) {
                ASSERT_GT(m.clippedPixels, 100) << "the scene should have parts this exposure lifts beyond white";
                EXPECT_GE(m.clippedMean, 255.0 - WhiteMargin) << m.clippedPixels << " pixels beyond white";
            }
        }
    }
    pipeline.stop();
}

// A manual exposure longer than a frame period: the sensor keeps its frame rate (the frames'
// timestamps stay a period apart) and exposes each frame for the period, which the frames state
// and their pixels show; the camera says so once.
TEST_F(ExposureJourneys, AnExposureLongerThanAFrameIsCutToThePeriodAndTheRateIsKept) {
    constexpr std::int32_t PeriodUs = static_cast<std::int32_t>(1e6 / Fps);
    constexpr std::uint32_t AskedUs = 250000, AskedIso = 40;
    constexpr int FramesTimed = 6;
    const std::string warning = "exposure 250000 us is longer than a frame at 10 fps; frames are exposed for 100000 us";
    std::mutex mutex;
    std::vector<std::string> said;
    device->addLogCallback([&](LogMessage m) {
        std::lock_guard<std::mutex> lock(mutex);
        said.push_back(m.text);
    });
    const CalibrationHandler calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(FramesTimed, true);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();
    const auto automatic = nextFrame(*frames)->cam;
    auto control = std::make_shared<CameraControl>();
    control->setManualExposure(AskedUs, AskedIso);
    controls->send(control);

    std::vector<std::shared_ptr<ImgFrame>> cut;
    for(int n = 0; n < FramesToShowAChange + FramesTimed && cut.size() < static_cast<std::size_t>(FramesTimed); ++n) {
        auto frame = nextFrame(*frames);
        if(frame->cam.sensitivityIso == static_cast<std::int32_t>(AskedIso)) cut.push_back(frame);
    }
    ASSERT_EQ(cut.size(), static_cast<std::size_t>(FramesTimed)) << "frames under the manual exposure\n" << emulator->log();
    for(const auto& frame : cut) {
        EXPECT_EQ(frame->cam.exposureTimeUs, PeriodUs) << "frame " << frame->getSequenceNum() << " states its exposure";
        EXPECT_FLOAT_EQ(frame->cam.fps, Fps);
    }
    // One frame period between captures, as at the automatic exposure.
    const auto first = cut.front(), last = cut.back();
    const double periods = static_cast<double>(last->getSequenceNum() - first->getSequenceNum());
    ASSERT_GT(periods, 0.0);
    const double spacingUs = std::chrono::duration<double, std::micro>(last->getTimestampDevice() - first->getTimestampDevice()).count() / periods;
    EXPECT_NEAR(spacingUs, PeriodUs, 0.01 * PeriodUs) << "microseconds between captures";
    // The light of the period at the ISO asked, against the automatic exposure's.
    const double gain = static_cast<double>(PeriodUs) * AskedIso / (static_cast<double>(automatic.exposureTimeUs) * automatic.sensitivityIso);
    const Measure m = measure(greyOf(*last), sceneLight(calibration, *last), gain);
    ASSERT_GT(m.measuredPixels, static_cast<int>(Width * Height / 20)) << "too few pixels below white to measure";
    EXPECT_NEAR(m.ratio, gain, 0.03 * gain) << m.measuredPixels << " pixels measured";
    const auto times = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(said.begin(), said.end(), [&](const std::string& line) { return line.find(warning) != std::string::npos; });
    };
    EXPECT_TRUE(test::waitUntil([&] { return times() > 0; }, Deadline)) << "the camera did not say \"" << warning << "\"\n" << emulator->log();
    EXPECT_EQ(times(), 1) << "the camera said it more than once";
    pipeline.stop();
}

// The automatic exposure's limits: a longest exposure shorter than its own is made up with ISO, so
// the pictures keep their light; a highest ISO that cannot make it up leaves them darker.
TEST_F(ExposureJourneys, TheAutomaticExposureKeepsToItsLimits) {
    const CalibrationHandler calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(2, false);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();
    const auto automatic = nextFrame(*frames)->cam;
    const std::int32_t quarter = automatic.exposureTimeUs / 4;
    const struct {
        const char* why;
        std::function<void(CameraControl&)> command;
        std::int32_t exposureTimeUs, sensitivityIso;
        double gain;
    } rows[] = {
        {"at most a quarter of its own time: four times the ISO, the same light", [&](CameraControl& c) { c.setAutoExposureLimit(static_cast<std::uint32_t>(quarter)); }, quarter,
         automatic.sensitivityIso * 4, 1.0},
        {"and at most twice its own ISO: half the light", [&](CameraControl& c) { c.setAutoExposureMaxISO(static_cast<std::uint32_t>(automatic.sensitivityIso * 2)); }, quarter,
         automatic.sensitivityIso * 2, 0.5},
        {"both limits lifted: the scene as rendered", [](CameraControl& c) { c.setAutoExposureLimit(0).setAutoExposureMaxISO(0); }, automatic.exposureTimeUs,
         automatic.sensitivityIso, 1.0},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto control = std::make_shared<CameraControl>();
        row.command(*control);
        controls->send(control);
        std::shared_ptr<ImgFrame> frame;
        for(int n = 0; n < FramesToShowAChange && !frame; ++n) {
            auto next = nextFrame(*frames);
            if(next->cam.exposureTimeUs == row.exposureTimeUs && next->cam.sensitivityIso == row.sensitivityIso) frame = next;
        }
        ASSERT_TRUE(frame) << "no frame stating " << row.exposureTimeUs << " us at ISO " << row.sensitivityIso << "\n" << emulator->log();
        const Measure m = measure(greyOf(*frame), sceneLight(calibration, *frame), row.gain);
        ASSERT_GT(m.measuredPixels, static_cast<int>(Width * Height / 20)) << "too few pixels below white to measure";
        EXPECT_NEAR(m.ratio, row.gain, 0.03 * row.gain) << m.measuredPixels << " pixels measured";
    }
    pipeline.stop();
}

}  // namespace
}  // namespace zel
