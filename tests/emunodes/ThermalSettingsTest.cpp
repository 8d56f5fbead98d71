// Runtime thermal settings on the emulated device, one row per setting that changes the frames: each
// takes effect on a frame after it arrives and stays. The expected frames are made from the scene's
// known temperature field with the camera's documented correction, and with OpenCV (cv::GaussianBlur,
// cv::addWeighted, cv::applyColorMap) for the colour view's filters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/thermal/ThermalField.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/node/Thermal.hpp"

namespace {

using zel::ImgFrame;
using zel::ThermalConfig;
using zel::engine::ThermalField;

constexpr float Fps = 10.0f;
constexpr int Width = 256;
constexpr int Height = 192;

// Every setting at the value that changes nothing, so that each row starts from the plain frames.
std::shared_ptr<ThermalConfig> neutral() {
    auto c = std::make_shared<ThermalConfig>();
    c->ambientParams.targetEmissivity = 100;
    c->ambientParams.atmosphericTransmittance = 100;
    c->ambientParams.reflectionTemperature = 293;
    c->ambientParams.atmosphericTemperature = 293;
    c->ambientParams.gainMode = ThermalConfig::ThermalGainMode::HIGH;
    c->ffcParams.closeManualShutter = false;
    c->imageParams.timeNoiseFilterLevel = 0;
    c->imageParams.spatialNoiseFilterLevel = 0;
    c->imageParams.digitalDetailEnhanceLevel = 0;
    c->imageParams.brightnessLevel = 50;
    c->imageParams.contrastLevel = 50;
    c->imageParams.orientation = ThermalConfig::ThermalImageOrientation::NORMAL;
    return c;
}

cv::Mat sceneAt(std::int64_t sequenceNum) {
    cv::Mat celsius;
    ThermalField(Width, Height).render(zel::emulator::Scene::frameTime(sequenceNum, Fps), celsius);
    return celsius;
}

// The colour map's levels: 15..40 degrees over 0..255, contrast about the middle, brightness shifts.
cv::Mat colours(const cv::Mat& celsius, int brightness = 50, int contrast = 50) {
    const double gain = contrast / 50.0;
    const double scale = 255.0 / (ThermalField::ColourHighC - ThermalField::ColourLowC);
    cv::Mat levels;
    celsius.convertTo(levels, CV_8U, scale * gain, -ThermalField::ColourLowC * scale * gain + 127.5 * (1.0 - gain) + (brightness - 50) * 2.55);
    cv::Mat bgr;
    cv::applyColorMap(levels, bgr, cv::COLORMAP_INFERNO);
    return bgr;
}

cv::Mat blurred(const cv::Mat& celsius, int side) {
    cv::Mat out;
    cv::GaussianBlur(celsius, out, cv::Size(side, side), 0.0, 0.0, cv::BORDER_REPLICATE);
    return out;
}

double worst(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

struct Row {
    const char* what;
    std::function<void(ThermalConfig&)> set;
    bool colour;  // which output shows the setting
    // Whether the frame (temperatures as CV_32F, or the BGR view) is the one the setting gives.
    std::function<bool(const cv::Mat& frame, const cv::Mat& scene)> shows;
};

bool temperaturesNear(const cv::Mat& frame, const cv::Mat& expected) {
    // Half-float frames: about 1/32 degree of resolution at these temperatures.
    return worst(frame, expected) < 0.05;
}

bool coloursNear(const cv::Mat& frame, const cv::Mat& expected) {
    // One level of rounding apart at most, which moves a colour of the map by a few steps.
    return worst(frame, expected) <= 8.0;
}

// Each row's frames must not pass the next row's test, since a few of them are still queued when
// the next row begins: hence the order.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"an emissivity below one raises the target above what the sensor sees",
         [](ThermalConfig& c) {
             c.ambientParams.targetEmissivity = 50;
             c.ambientParams.reflectionTemperature = 283;
         },
         false,
         [](const cv::Mat& frame, const cv::Mat& scene) {
             const double reflected = 283 - 273.15;
             return temperaturesNear(frame, (scene - 0.5 * reflected) / 0.5);
         }},
        {"a flipped image",
         [](ThermalConfig& c) { c.imageParams.orientation = ThermalConfig::ThermalImageOrientation::FLIP; },
         false,
         [](const cv::Mat& frame, const cv::Mat& scene) {
             cv::Mat flipped;
             cv::flip(scene, flipped, 0);
             return temperaturesNear(frame, flipped);
         }},
        {"a transmittance below one corrects for the air",
         [](ThermalConfig& c) {
             c.ambientParams.atmosphericTransmittance = 80;
             c.ambientParams.atmosphericTemperature = 303;
         },
         false,
         [](const cv::Mat& frame, const cv::Mat& scene) {
             const double air = 303 - 273.15;
             return temperaturesNear(frame, (scene - 0.2 * air) / 0.8);
         }},
        {"a mirrored and flipped image",
         [](ThermalConfig& c) { c.imageParams.orientation = ThermalConfig::ThermalImageOrientation::MIRROR_FLIP; },
         false,
         [](const cv::Mat& frame, const cv::Mat& scene) {
             cv::Mat turned;
             cv::flip(scene, turned, -1);
             return temperaturesNear(frame, turned);
         }},
        {"low gain reports quarter degrees",
         [](ThermalConfig& c) { c.ambientParams.gainMode = ThermalConfig::ThermalGainMode::LOW; },
         false,
         [](const cv::Mat& frame, const cv::Mat& scene) {
             cv::Mat quarters;
             frame.convertTo(quarters, CV_32F, 4.0);
             cv::Mat whole;
             quarters.convertTo(whole, CV_32S);
             cv::Mat back;
             whole.convertTo(back, CV_32F);
             return worst(quarters, back) == 0.0 && worst(frame, scene) <= 0.125 + 1e-4 && worst(frame, scene) > 0.01;
         }},
        {"a closed shutter covers the scene",
         [](ThermalConfig& c) { c.ffcParams.closeManualShutter = true; },
         false,
         [](const cv::Mat& frame, const cv::Mat&) { return worst(frame, cv::Mat(frame.size(), CV_32F, cv::Scalar(25.0))) == 0.0; }},
        {"the temporal noise filter leaves a trail behind the moving object, the still wall as it is",
         [](ThermalConfig& c) { c.imageParams.timeNoiseFilterLevel = 10; },
         true,
         // A strong filter, so that the trail shows even where the object turns.
         [](const cv::Mat& frame, const cv::Mat& scene) {
             const cv::Mat plain = colours(scene);
             const cv::Rect corner(0, 0, 8, 8);  // never reached by the object
             return worst(frame(corner), plain(corner)) == 0.0 && worst(frame, plain) > 30;
         }},
        {"brightness shifts the colour levels",
         [](ThermalConfig& c) { c.imageParams.brightnessLevel = 80; },
         true,
         [](const cv::Mat& frame, const cv::Mat& scene) { return coloursNear(frame, colours(scene, 80)) && worst(frame, colours(scene)) > 30; }},
        {"contrast spreads them about the middle",
         [](ThermalConfig& c) { c.imageParams.contrastLevel = 90; },
         true,
         [](const cv::Mat& frame, const cv::Mat& scene) { return coloursNear(frame, colours(scene, 50, 90)) && worst(frame, colours(scene)) > 30; }},
        {"the spatial noise filter smooths the view",
         [](ThermalConfig& c) { c.imageParams.spatialNoiseFilterLevel = 2; },
         true,
         [](const cv::Mat& frame, const cv::Mat& scene) { return coloursNear(frame, colours(blurred(scene, 5))) && worst(frame, colours(scene)) > 30; }},
        {"detail enhancement sharpens the object's edge",
         [](ThermalConfig& c) { c.imageParams.digitalDetailEnhanceLevel = 6; },
         true,
         [](const cv::Mat& frame, const cv::Mat& scene) {
             cv::Mat sharpened;
             cv::addWeighted(scene, 1.6, blurred(scene, 5), -0.6, 0.0, sharpened);
             return coloursNear(frame, colours(sharpened)) && worst(frame, colours(scene)) > 30;
         }},
    };
    return table;
}

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(zel::test::patience(), timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

cv::Mat pictureOf(const std::shared_ptr<ImgFrame>& frame, bool colour) {
    if(colour) return frame->getFrame().clone();
    cv::Mat celsius;
    frame->getFrame().convertTo(celsius, CV_32F);
    return celsius;
}

TEST(ThermalSettings, EachSettingThatChangesTheFramesTakesEffectOnAFrameAfterItArrives) {
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Thermal>()->build(zel::CameraBoardSocket::AUTO, Fps);
    auto temperature = camera->temperature.createOutputQueue(4, false);
    auto colour = camera->color.createOutputQueue(4, false);
    auto config = camera->inputConfig.createInputQueue();
    pipeline.start();

    for(const auto& row : rows()) {
        SCOPED_TRACE(row.what);
        auto settings = neutral();
        row.set(*settings);
        config->send(settings);
        const auto& queue = row.colour ? colour : temperature;
        // Frames made before the configuration arrived are still queued; a few more are on their way.
        int frames = 0;
        std::int64_t first = -1;
        while(first < 0) {
            const auto frame = next<ImgFrame>(queue);
            if(row.shows(pictureOf(frame, row.colour), sceneAt(frame->getSequenceNum()))) first = frame->getSequenceNum();
            ASSERT_LT(++frames, 12) << "the setting never showed";
        }
        // And it stays.
        for(int i = 0; i < 2; ++i) {
            const auto frame = next<ImgFrame>(queue);
            EXPECT_GT(frame->getSequenceNum(), first);
            EXPECT_TRUE(row.shows(pictureOf(frame, row.colour), sceneAt(frame->getSequenceNum()))) << "frame " << frame->getSequenceNum();
        }
    }
    // Back to the neutral settings: the plain field again.
    config->send(neutral());
    int frames = 0;
    while(true) {
        const auto frame = next<ImgFrame>(temperature);
        if(temperaturesNear(pictureOf(frame, false), sceneAt(frame->getSequenceNum()))) break;
        ASSERT_LT(++frames, 12) << "the neutral settings never showed";
    }
}

}  // namespace
