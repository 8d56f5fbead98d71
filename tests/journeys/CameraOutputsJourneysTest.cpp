// Camera outputs as a user requests them: odd sizes, each frame type a picture can be asked in, each
// resize mode and a rate of its own, from the colour camera of the emulated device. The oracle is
// the geometry of the fit itself and OpenCV: each output against cv::resize of the full-sensor
// output of the same sensor frame (matched by sequence number) over the region the mode says it
// shows, and its transformation must carry its points back to that region.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

using Type = ImgFrame::Type;

// The emulated colour camera's sensor.
constexpr int SensorWidth = 1920, SensorHeight = 1080;

struct Case {
    const char* name;
    const char* why;
    int width, height;
    Type type;
    ImgResizeMode mode;
    float fps;
    double tolerance;  // mean absolute difference in grey levels against the resized full frame, both smoothed (the
                       // scene's saturated colour pattern differs most)
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.why;
}

const Case Cases[] = {
    {"OddCropBgr", "odd sides, cropped to their own aspect, interleaved BGR", 333, 187, Type::BGR888i, ImgResizeMode::CROP, 5.0f, 8.0},
    {"SquareCropGrey", "a square crop of the middle, grey", 401, 401, Type::GRAY8, ImgResizeMode::CROP, 5.0f, 4.0},
    {"StretchRgbPlanar", "stretched square, planar RGB", 250, 250, Type::RGB888p, ImgResizeMode::STRETCH, 5.0f, 8.0},
    {"LetterboxNv12", "bars above and below, NV12", 320, 320, Type::NV12, ImgResizeMode::LETTERBOX, 5.0f, 9.0},
    {"LetterboxBgrPlanarPillars", "bars left and right of a wide request, planar BGR", 642, 200, Type::BGR888p, ImgResizeMode::LETTERBOX, 2.5f, 8.0},
    {"StretchYuv420", "stretched, planar YUV 4:2:0", 498, 282, Type::YUV420p, ImgResizeMode::STRETCH, 5.0f, 9.0},
    {"OddCropRgbInterleaved", "odd sides wider than the sensor's aspect, interleaved RGB", 301, 121, Type::RGB888i, ImgResizeMode::CROP, 2.5f, 8.0},
};

// The region of the sensor the output shows and where it lies in the output.
struct Fit {
    cv::Rect2d sensor;  // region of the sensor
    cv::Rect2d output;  // where that region lands in the output
};

Fit fitOf(const Case& c) {
    const double w = c.width, h = c.height;
    const double sensorAspect = static_cast<double>(SensorWidth) / SensorHeight;
    switch(c.mode) {
        case ImgResizeMode::STRETCH:
            return {{0, 0, SensorWidth, SensorHeight}, {0, 0, w, h}};
        case ImgResizeMode::LETTERBOX: {
            const double s = std::min(w / SensorWidth, h / SensorHeight);
            const double bw = SensorWidth * s, bh = SensorHeight * s;
            return {{0, 0, SensorWidth, SensorHeight}, {(w - bw) / 2, (h - bh) / 2, bw, bh}};
        }
        case ImgResizeMode::CROP:
        default: {
            const double aspect = w / h;
            const double cw = aspect > sensorAspect ? SensorWidth : SensorHeight * aspect;
            const double ch = aspect > sensorAspect ? SensorWidth / aspect : SensorHeight;
            return {{(SensorWidth - cw) / 2, (SensorHeight - ch) / 2, cw, ch}, {0, 0, w, h}};
        }
    }
}

std::shared_ptr<ImgFrame> next(MessageQueue& queue) {
    bool timedOut = false;
    return queue.get<ImgFrame>(2 * test::patience(), timedOut);
}

class CameraOutputsJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Case>> {};

TEST_P(CameraOutputsJourneys, PictureGeometryAndRateAreThoseRequested) {
    const Case& c = GetParam();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto outputs = camera->requestOutput({static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height)}, c.type, c.mode, c.fps)->createOutputQueue(8, false);
    auto full = camera->requestOutput({SensorWidth, SensorHeight}, Type::BGR888i, ImgResizeMode::CROP, c.fps)->createOutputQueue(8, false);
    pipeline.start();

    std::map<std::int64_t, std::shared_ptr<ImgFrame>> fullFrames;
    const auto fullFrame = [&](std::int64_t seq) -> std::shared_ptr<ImgFrame> {
        while(fullFrames.find(seq) == fullFrames.end()) {
            auto frame = next(*full);
            if(!frame) return nullptr;
            fullFrames[frame->getSequenceNum()] = frame;
        }
        return fullFrames.at(seq);
    };

    const Fit fit = fitOf(c);
    std::shared_ptr<ImgFrame> previous;
    for(int i = 0; i < 3; ++i) {
        auto frame = next(*outputs);
        ASSERT_TRUE(frame) << "no frame";
        ASSERT_EQ(frame->getWidth(), static_cast<unsigned>(c.width));
        ASSERT_EQ(frame->getHeight(), static_cast<unsigned>(c.height));
        ASSERT_EQ(frame->getType(), c.type);
        EXPECT_EQ(frame->transformation.getSize(), std::make_pair(static_cast<std::size_t>(c.width), static_cast<std::size_t>(c.height)));
        EXPECT_EQ(frame->transformation.getSourceSize(), std::make_pair(static_cast<std::size_t>(SensorWidth), static_cast<std::size_t>(SensorHeight)));
        // Frames lie whole periods of the requested rate apart.
        if(previous) {
            const double periods = std::chrono::duration<double>(frame->getTimestampDevice() - previous->getTimestampDevice()).count() * c.fps;
            EXPECT_GE(periods, 0.99);
            EXPECT_NEAR(periods, std::round(periods), 0.01);
        }
        previous = frame;

        auto reference = fullFrame(frame->getSequenceNum());
        ASSERT_TRUE(reference) << "the full frame " << frame->getSequenceNum() << " never came";
        const cv::Mat source = reference->getCvFrame();
        const cv::Rect2d& s = fit.sensor;
        const cv::Rect2d& o = fit.output;
        cv::Mat shrunk;
        // Area averaging, as a scaler does it, before the exact placement.
        const cv::Rect whole(static_cast<int>(std::lround(s.x)), static_cast<int>(std::lround(s.y)), static_cast<int>(std::lround(s.width)), static_cast<int>(std::lround(s.height)));
        cv::resize(source(whole), shrunk, cv::Size(static_cast<int>(std::lround(o.width)), static_cast<int>(std::lround(o.height))), 0, 0, cv::INTER_AREA);
        cv::Mat expected(c.height, c.width, source.type(), cv::Scalar::all(0));
        const cv::Rect place(static_cast<int>(std::lround(o.x)), static_cast<int>(std::lround(o.y)), shrunk.cols, shrunk.rows);
        shrunk.copyTo(expected(place & cv::Rect(0, 0, c.width, c.height)));

        cv::Mat actual = frame->getCvFrame();
        if(actual.channels() == 1) cv::cvtColor(expected, expected, cv::COLOR_BGR2GRAY);
        // Inside the picture, away from the bars' edge where one row of rounding decides.
        const cv::Rect inner = cv::Rect(place.x + 4, place.y + 4, place.width - 8, place.height - 8) & cv::Rect(0, 0, c.width, c.height);
        // The scene's fine pattern, rendered at the output's own size, differs pixel by pixel from
        // a resize of the full picture; the two agree once both are smoothed over a few pixels.
        cv::Mat smoothActual, smoothExpected, diff;
        cv::blur(actual, smoothActual, cv::Size(5, 5));
        cv::blur(expected, smoothExpected, cv::Size(5, 5));
        cv::absdiff(smoothActual(inner), smoothExpected(inner), diff);
        const cv::Scalar m = cv::mean(diff);
        EXPECT_LE((m[0] + m[1] + m[2]) / diff.channels(), c.tolerance) << "frame " << frame->getSequenceNum();
        // The bars are black.
        if(c.mode == ImgResizeMode::LETTERBOX) {
            const cv::Rect bar = place.y > 1 ? cv::Rect(0, 0, c.width, place.y - 1) : cv::Rect(0, 0, place.x - 1, c.height);
            cv::Mat barPixels = actual(bar);
            double maxLevel = 0;
            cv::minMaxLoc(barPixels.reshape(1), nullptr, &maxLevel);
            EXPECT_LE(maxLevel, 2.0) << "the bar is not black";
        }

        // Output points map back to the sensor where the fit puts them.
        for(const auto& p : {cv::Point2d(0.5, 0.5), cv::Point2d(0.2, 0.3), cv::Point2d(0.9, 0.7)}) {
            const cv::Point2d at(o.x + p.x * o.width, o.y + p.y * o.height);
            const cv::Point2d want(s.x + p.x * s.width, s.y + p.y * s.height);
            const Point2f got = frame->transformation.remapPointTo(reference->transformation, Point2f(static_cast<float>(at.x), static_cast<float>(at.y)));
            EXPECT_NEAR(got.x, want.x, 1.5) << "output point " << at;
            EXPECT_NEAR(got.y, want.y, 1.5) << "output point " << at;
        }
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Requests, CameraOutputsJourneys, ::testing::ValuesIn(Cases), [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
