// Oracles: the scene rendered for each frame's own time through the intrinsics it states; Planck's
// law against the colour-matching functions for the white balance's channel gains; OpenCV's
// Laplacian for sharpness, over the pixels the scene's geometry says show the card (1 m) or the
// poster (2.3 m). A manual colour temperature tints the picture as a camera balanced for it tints
// the scene's 5000 K light; a manual lens position blurs what lies off its focus, while a mono
// camera's fixed-focus lens stays sharp; the automatic modes give the scene exactly as rendered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/CameraFrames.hpp"
#include "scene/Scene.hpp"
#include "support/BlackBodyLight.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "support/SceneView.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

const auto Deadline = 2 * test::patience();
constexpr std::uint32_t Width = 1280, Height = 720;
constexpr float Fps = 10.0f;
// A change reaches the pixels within a few frames of its arrival; this many frames without it is a fault.
constexpr int FramesToShowAChange = 30;
// The scene's light, as the automatic white balance reports it.
constexpr int SceneKelvin = 5000;

std::shared_ptr<ImgFrame> nextFrame(MessageQueue& queue) {
    return test::expectMessage<ImgFrame>(queue, "the next frame", Deadline);
}

// The first of the next frames that `wanted` accepts, or none.
std::shared_ptr<ImgFrame> frameWhere(MessageQueue& queue, const std::function<bool(ImgFrame&)>& wanted) {
    for(int n = 0; n < FramesToShowAChange; ++n) {
        auto frame = nextFrame(queue);
        if(wanted(*frame)) return frame;
    }
    return nullptr;
}

// The camera of the scene that sees what `frame` shows: the calibration's camera at its place on
// the rig, through the intrinsics the frame states of its crop.
emulator::PinholeCamera viewOf(const CalibrationHandler& calibration, const ImgFrame& frame, CameraBoardSocket socket = CameraBoardSocket::CAM_A) {
    return test::sceneViewThrough(calibration, socket, frame);
}

// The scene's time a frame shows: its own moment, or on a camera running from its ring of eight
// pictures (picture k the moment of frame k) the moment of its place in the ring.
double timeOf(const ImgFrame& frame, bool fromRing) {
    const std::int64_t moment = fromRing ? frame.getSequenceNum() % 8 : frame.getSequenceNum();
    return emulator::Scene::frameTime(moment, frame.cam.fps > 0.0f ? frame.cam.fps : Fps);
}

std::shared_ptr<MessageQueue> colourOutput(node::Camera& camera) {
    return camera.requestOutput({Width, Height}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, Fps)->createOutputQueue(2, false);
}

// Mean of each channel of the frame over the scene's, where the scene's light is bright enough to
// measure and the row's gains keep every channel clear of white.
struct ChannelRatios {
    double blue = 0.0, green = 0.0, red = 0.0;
    int pixels = 0;
};

ChannelRatios channelRatios(const cv::Mat& frame, const cv::Mat& scene, const test::BlackBodyColour& gains) {
    constexpr double Darkest = 24.0, Brightest = 240.0;
    const double gain[3] = {gains.blue, 1.0, gains.red};
    double frameSum[3] = {0, 0, 0}, sceneSum[3] = {0, 0, 0};
    ChannelRatios r;
    for(int y = 0; y < scene.rows; ++y) {
        const auto* s = scene.ptr<cv::Vec3b>(y);
        const auto* f = frame.ptr<cv::Vec3b>(y);
        for(int x = 0; x < scene.cols; ++x) {
            bool measured = true;
            for(int c = 0; c < 3; ++c) measured = measured && s[x][c] >= Darkest && s[x][c] * gain[c] <= Brightest;
            if(!measured) continue;
            for(int c = 0; c < 3; ++c) {
                frameSum[c] += f[x][c];
                sceneSum[c] += s[x][c];
            }
            ++r.pixels;
        }
    }
    if(r.pixels == 0) return r;
    r.blue = frameSum[0] / sceneSum[0];
    r.green = frameSum[1] / sceneSum[1];
    r.red = frameSum[2] / sceneSum[2];
    return r;
}

// Each journey runs on a camera that renders every frame at its own time, and on one that cycles
// through a ring of pictures rendered ahead (benchmark mode): a change of white balance or focus
// renders the ring again, so the first frame that reports it shows it, at the moment of its place
// in the ring.
struct Rendering {
    const char* name;
    bool frameRing;
};

void PrintTo(const Rendering& rendering, std::ostream* os) {
    *os << rendering.name;
}

// Frames enough for a ring to be full of pictures under the settings in force (it holds eight).
constexpr int FramesToFillTheRing = 10;

class WhiteBalanceFocusJourneys : public ::testing::TestWithParam<Rendering> {
   protected:
    test::EmulatorOptions options(nlohmann::json description = nlohmann::json::object()) const {
        test::quietDevice();
        test::EmulatorOptions options;
        if(GetParam().frameRing) description["frameRing"] = true;
        options.description = std::move(description);
        return options;
    }

    // On a camera running from a ring, waits until the ring is full under the settings in force,
    // so that the next change has a ring of old pictures to replace.
    void fillTheRing(MessageQueue& frames) const {
        if(!GetParam().frameRing) return;
        for(int n = 0; n < FramesToFillTheRing; ++n) nextFrame(frames);
    }
};

TEST_P(WhiteBalanceFocusJourneys, ManualWhiteBalanceTintsThePictureAsACameraBalancedForItsTemperature) {
    test::Emulator emulator(options());
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    const CalibrationHandler calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = colourOutput(*camera);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();

    // Every row changes what the camera makes of the light, so a ring is rendered again at each.
    const struct {
        const char* why;
        int kelvin;  // 0: the automatic white balance
    } rows[] = {
        {"the automatic white balance: the scene exactly as rendered", 0},
        {"balanced by hand for a lamp: every white turns blue, red falls", 3000},
        {"balanced for cool light: the picture turns warm", 8000},
        {"balanced by hand for the scene's own light: exactly as rendered", SceneKelvin},
        {"a little warmer than the light: a faint blue", 4200},
        {"the automatic white balance again: the scene exactly as rendered", 0},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if(&row != &rows[0]) {
            fillTheRing(*frames);
            auto control = std::make_shared<CameraControl>();
            if(row.kelvin == 0) {
                control->setAutoWhiteBalanceMode(CameraControl::AutoWhiteBalanceMode::AUTO);
            } else {
                control->setManualWhiteBalance(row.kelvin);
            }
            controls->send(control);
        }
        const int reported = row.kelvin == 0 ? SceneKelvin : row.kelvin;
        const auto frame = frameWhere(*frames, [&](ImgFrame& f) { return f.cam.wbColorTemp == reported; });
        ASSERT_TRUE(frame) << "no frame reports " << reported << " K\n" << emulator.log();
        const cv::Mat picture = frame->getCvFrame();
        const cv::Mat scene = emulator::Scene::render(viewOf(calibration, *frame), timeOf(*frame, GetParam().frameRing));
        if(row.kelvin == 0 || row.kelvin == SceneKelvin) {
            EXPECT_EQ(cv::norm(picture, scene, cv::NORM_INF), 0.0) << "frame " << frame->getSequenceNum();
            continue;
        }
        const auto gains = test::balanceGains(row.kelvin, SceneKelvin);
        const ChannelRatios r = channelRatios(picture, scene, gains);
        ASSERT_GT(r.pixels, static_cast<int>(Width * Height / 20)) << "too few pixels clear of white to measure";
        EXPECT_NEAR(r.green, 1.0, 0.01) << "green is the reference channel";
        EXPECT_NEAR(r.blue, gains.blue, 0.03 * gains.blue);
        EXPECT_NEAR(r.red, gains.red, 0.03 * gains.red);
    }
    pipeline.stop();
}

// Variance of the Laplacian of the grey picture over `mask`.
double sharpness(const cv::Mat& bgr, const cv::Mat& mask) {
    cv::Mat grey, laplacian;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, laplacian, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation, mask);
    return deviation[0] * deviation[0];
}

// The pixels that show the object `label` of the room, well inside its edges, where neither a blur
// from the surfaces around nor the object's own blur spilling out reaches.
cv::Mat insideOf(const std::vector<emulator::SceneHit>& hits, int width, int height, int label) {
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
    for(int y = 0; y < height; ++y) {
        for(int x = 0; x < width; ++x) {
            const auto& hit = hits[static_cast<std::size_t>(y) * width + x];
            if(hit.surface == emulator::SceneSurface::Object && hit.label == label) mask.at<std::uint8_t>(y, x) = 255;
        }
    }
    cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(25, 25)));
    return mask;
}

TEST_P(WhiteBalanceFocusJourneys, ManualFocusBlursWhatLiesOffTheFocusedDistance) {
    test::Emulator emulator(options({{"scene", "room"}}));
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    const CalibrationHandler calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = colourOutput(*camera);
    auto controls = camera->inputControl.createInputQueue();
    // A mono camera has a fixed-focus lens: the same lens positions leave its pictures sharp.
    auto mono = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto monoFrames = mono->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(2, false);
    auto monoControls = mono->inputControl.createInputQueue();
    pipeline.start();

    constexpr int Card = 1, Poster = 3;
    // The lens's travel is even in dioptres from infinity (0) to 10 cm (255): 26 focuses at 0.98 m,
    // 11 at 2.32 m.
    const struct {
        const char* why;
        int lensPosition;  // -1: auto focus
        int sharp;         // the object in focus, 0 for both
    } rows[] = {
        {"auto focus: the whole scene sharp, exactly as rendered", -1, 0},
        {"focused on the card: the poster behind it blurs", 26, Card},
        {"focused on the poster: the card before it blurs", 11, Poster},
        {"auto focus again: exactly as rendered", -1, 0},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if(&row != &rows[0]) {
            fillTheRing(*frames);
            auto control = std::make_shared<CameraControl>();
            if(row.lensPosition < 0) {
                control->setAutoFocusMode(CameraControl::AutoFocusMode::CONTINUOUS_VIDEO);
            } else {
                control->setManualFocus(static_cast<std::uint8_t>(row.lensPosition));
            }
            controls->send(control);
            monoControls->send(control);
        }
        if(row.lensPosition < 0) {
            // Auto focus keeps the lens position it was given, so only the picture tells it has come back.
            const auto frame = frameWhere(*frames, [&](ImgFrame& f) {
                return cv::norm(f.getCvFrame(), emulator::Scene::render(viewOf(calibration, f), timeOf(f, GetParam().frameRing), emulator::SceneLayout::Room), cv::NORM_INF) == 0.0;
            });
            EXPECT_TRUE(frame) << "no frame shows the scene exactly as rendered\n" << emulator.log();
            continue;
        }
        const auto frame = frameWhere(*frames, [&](ImgFrame& f) { return f.cam.lensPosition == row.lensPosition; });
        ASSERT_TRUE(frame) << "no frame reports lens position " << row.lensPosition << "\n" << emulator.log();
        const auto view = viewOf(calibration, *frame);
        const double t = timeOf(*frame, GetParam().frameRing);
        const cv::Mat scene = emulator::Scene::render(view, t, emulator::SceneLayout::Room);
        std::vector<emulator::SceneHit> hits;
        emulator::Scene::surfaces(view, t, emulator::SceneLayout::Room, hits);
        const cv::Mat picture = frame->getCvFrame();
        for(const int object : {Card, Poster}) {
            SCOPED_TRACE(object == Card ? "the card" : "the poster");
            const cv::Mat inside = insideOf(hits, view.width, view.height, object);
            ASSERT_GT(cv::countNonZero(inside), 2000) << "the object should be well in view";
            const double kept = sharpness(picture, inside) / sharpness(scene, inside);
            if(object == row.sharp) {
                EXPECT_GT(kept, 0.85) << "in focus, the object keeps its detail";
            } else {
                EXPECT_LT(kept, 0.3) << "a metre and more off the focus, the object loses most of its detail";
            }
        }
        // From a ring, the mono camera's pictures stay those rendered before (its lens does not
        // move), of times its frames no longer state: only a camera rendering each frame is compared.
        if(GetParam().frameRing) continue;
        const auto monoFrame = frameWhere(*monoFrames, [&](ImgFrame& f) { return f.cam.lensPosition == row.lensPosition; });
        ASSERT_TRUE(monoFrame) << "no mono frame reports lens position " << row.lensPosition;
        const cv::Mat monoScene = emulator::Scene::render(viewOf(calibration, *monoFrame, CameraBoardSocket::CAM_B), timeOf(*monoFrame, GetParam().frameRing), emulator::SceneLayout::Room);
        EXPECT_EQ(cv::norm(monoFrame->getCvFrame(), emulator::greyPicture(monoScene), cv::NORM_INF), 0.0) << "the mono camera stays sharp";
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Renderings, WhiteBalanceFocusJourneys, ::testing::Values(Rendering{"EveryFrame", false}, Rendering{"FromARing", true}),
                         [](const ::testing::TestParamInfo<Rendering>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
