// The device's fixed-function blocks on the emulated device, one row per node: edges against OpenCV's
// cv::Sobel and cv::Scharr with cv::magnitude, tracked features against the known motion of a
// textured object, thermal frames against the scene's known temperatures and motion, and system
// reports against the limits any device's report keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/thermal/ThermalField.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/EdgeDetector.hpp"
#include "zelvio/pipeline/node/FeatureTracker.hpp"
#include "zelvio/pipeline/node/SPIIn.hpp"
#include "zelvio/pipeline/node/Script.hpp"
#include "zelvio/pipeline/node/SystemLogger.hpp"
#include "zelvio/pipeline/node/Thermal.hpp"
#include "zelvio/pipeline/node/UVC.hpp"

namespace {

using namespace std::chrono;
using zel::ImgFrame;

// One generous deadline for anything the device sends.
const auto Deadline = zel::test::patience();

// Waits up to `Deadline` for one message. `get<T>` gives null both when time runs out and when the
// message is not a `T`, and `timedOut` tells the two apart. It throws because gtest's ASSERT
// macros need a void function; the exception ends the test body before a caller can use a null
// pointer.
template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(Deadline, timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

// Sequence numbers rise and device timestamps with them.
template <typename T>
void expectOrdered(const std::vector<std::shared_ptr<T>>& messages) {
    // Both comparisons are strict, so a repeated frame fails, while a jump in sequence numbers
    // passes: the output queues do not block, so frames may be missing. A list of zero or one
    // message passes trivially.
    for(std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_GT(messages[i]->getSequenceNum(), messages[i - 1]->getSequenceNum());
        EXPECT_GT(messages[i]->getTimestampDevice(), messages[i - 1]->getTimestampDevice());
    }
}

// ---- Edge detector -------------------------------------------------------------------------

enum class Operator { Sobel, Scharr };

// OpenCV's own derivative operators and magnitude, rounded to 8 bits as the device sends them.
cv::Mat referenceEdges(const cv::Mat& grey, Operator op) {
    // The derivatives are signed and exceed 8 bits: a step from 200 down to 0 gives a Sobel
    // response of -800. Float matrices keep both sign and size until the magnitude is taken.
    cv::Mat gx;
    cv::Mat gy;
    if(op == Operator::Sobel) {
        cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
        cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
    } else {
        cv::Scharr(grey, gx, CV_32F, 1, 0);
        cv::Scharr(grey, gy, CV_32F, 0, 1);
    }
    cv::Mat magnitude;
    cv::magnitude(gx, gy, magnitude);
    cv::Mat edges;
    // `convertTo` rounds and saturates. A vertical step of 50 grey levels gives gx = (1+2+1)*50 =
    // 200 and gy = 0, so 200 is stored; a step of 100 gives 400, which is stored as 255.
    magnitude.convertTo(edges, CV_8U);
    return edges;
}

// Judges by the single worst pixel, so one wrong pixel is enough to fail. Both matrices must have
// the same size and type, or `cv::absdiff` throws.
bool matches(const cv::Mat& edges, const cv::Mat& reference) {
    cv::Mat difference;
    cv::absdiff(edges, reference, difference);
    double worst = 0.0;
    cv::minMaxLoc(difference, nullptr, &worst);
    // float rounding may land a half-way value either side
    return worst <= 1.0;
}

void edgeDetector(zel::Pipeline& pipeline) {
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    auto edges = pipeline.create<zel::node::EdgeDetector>();
    camera->requestOutput({640, 400}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 10.0f)->link(edges->inputImage);
    auto out = edges->outputImage.createOutputQueue(16, false);
    auto passthrough = edges->passthroughInputImage.createOutputQueue(16, false);
    auto config = edges->inputConfig.createInputQueue();
    pipeline.start();

    // Edge frames and their inputs arrive on separate queues, so they are paired by sequence
    // number, not by order of arrival. Inputs read while searching are kept, since a later edge
    // frame may need them.
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> inputs;
    auto edgesOf = [&](Operator op, const std::shared_ptr<ImgFrame>& frame) {
        // Reads the passthrough until the input of this edge frame turns up. If the passthrough
        // falls silent, `next` throws at the deadline.
        while(inputs.count(frame->getSequenceNum()) == 0) {
            auto in = next<ImgFrame>(passthrough);
            inputs[in->getSequenceNum()] = in;
        }
        const auto& in = inputs.at(frame->getSequenceNum());
        EXPECT_EQ(frame->getType(), ImgFrame::Type::GRAY8);
        EXPECT_EQ(frame->getWidth(), in->getWidth());
        EXPECT_EQ(frame->getHeight(), in->getHeight());
        EXPECT_EQ(frame->getTimestampDevice(), in->getTimestampDevice());
        EXPECT_EQ(frame->getTimestamp(), in->getTimestamp());
        // The image comparison is returned rather than expected, because the caller also uses it
        // to poll for the moment the kernels change, when a mismatch is no failure.
        return matches(frame->getFrame(), referenceEdges(in->getFrame(), op));
    };

    // The initial kernels of a default node are the 3x3 Sobel ones.
    std::vector<std::shared_ptr<ImgFrame>> sobel;
    for(int i = 0; i < 4; ++i) sobel.push_back(next<ImgFrame>(out));
    expectOrdered(sobel);
    for(const auto& frame : sobel) {
        EXPECT_EQ(frame->getWidth(), 640u);
        EXPECT_EQ(frame->getHeight(), 400u);
        EXPECT_TRUE(edgesOf(Operator::Sobel, frame)) << "frame " << frame->getSequenceNum();
    }

    // Scharr kernels at run time: a later frame follows them, and so does every frame after it.
    auto scharr = std::make_shared<zel::EdgeDetectorConfig>();
    // The first kernel responds to change along x, the second is its transpose and responds along
    // y; they hold the same weights as `cv::Scharr`. A vertical step of 10 grey levels gives 16*10
    // = 160 here but 4*10 = 40 with Sobel, so the two operators are easy to tell apart.
    scharr->setSobelFilterKernels({{-3, 0, 3}, {-10, 0, 10}, {-3, 0, 3}}, {{-3, -10, -3}, {0, 0, 0}, {3, 10, 3}});
    config->send(scharr);
    // Frames already queued or in progress when the configuration is sent still carry Sobel edges.
    // Up to nine of them are tolerated; the tenth mismatch ends the test.
    int waited = 0;
    while(!edgesOf(Operator::Scharr, next<ImgFrame>(out))) ASSERT_LT(++waited, 10) << "the new kernels never took effect";
    for(int i = 0; i < 3; ++i) {
        const auto frame = next<ImgFrame>(out);
        EXPECT_TRUE(edgesOf(Operator::Scharr, frame)) << "frame " << frame->getSequenceNum();
    }
}

// ---- Feature tracker -----------------------------------------------------------------------

constexpr int TrackWidth = 640;
constexpr int TrackHeight = 400;
const cv::Point ObjectStart(120, 90);
const cv::Size ObjectSize(192, 144);
// Keep whole pixels: `trackingScene` truncates the step to int, while the checks in
// `featureTracker` multiply the float value, so a fractional step would make the two disagree.
const cv::Point2f Step(3.0f, 2.0f);

// A flat wall (no corners) with a block-textured object `k` steps from its start.
cv::Mat trackingScene(int k) {
    // Built once, so every frame shows exactly the same pixels and only their position changes.
    // The fixed seed gives the same texture on each run of a build.
    static const cv::Mat texture = [] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> level(0, 255);
        cv::Mat t(ObjectSize, CV_8UC1);
        for(int y = 0; y < t.rows; y += 12) {
            // Each block gets one random level, and corners arise where blocks meet. The
            // intersection clips blocks at the right and bottom borders; with 192x144 and blocks
            // of 12 it cuts nothing (16 by 12 blocks), but another object size could need it.
            for(int x = 0; x < t.cols; x += 12) t(cv::Rect(x, y, 12, 12) & cv::Rect(0, 0, t.cols, t.rows)).setTo(level(random));
        }
        cv::GaussianBlur(t, t, cv::Size(3, 3), 0.8);
        return t;
    }();
    cv::Mat image(TrackHeight, TrackWidth, CV_8UC1, cv::Scalar(128));
    // For k = 5 the object starts at (120+15, 90+10) = (135, 100) and ends at (327, 244), well
    // inside the picture. The whole rectangle must stay inside, or taking the region below throws.
    const cv::Point at(ObjectStart.x + static_cast<int>(Step.x) * k, ObjectStart.y + static_cast<int>(Step.y) * k);
    // The region has the size and type of the texture, so `copyTo` writes through it into `image`
    // instead of allocating a new matrix.
    texture.copyTo(image(cv::Rect(at, ObjectSize)));
    return image;
}

// Both motion estimators: pyramidal optical flow, and the block matching of the hardware estimator.
void featureTracker(zel::Pipeline& pipeline, bool matching) {
    auto tracker = pipeline.create<zel::node::FeatureTracker>();
    tracker->initialConfig->motionEstimator.opticalFlow.pyramidLevels = 2;
    if(matching) tracker->initialConfig->setHwMotionEstimation();
    // Corners closer together than the default 50 pixels, so the small object carries a few dozen.
    tracker->initialConfig->featureMaintainer.minimumDistanceBetweenFeatures = 12.0f;
    auto frames = tracker->inputImage.createInputQueue();
    auto out = tracker->outputFeatures.createOutputQueue(8, false);
    pipeline.start();

    constexpr int Frames = 6;
    std::vector<std::shared_ptr<zel::TrackedFeatures>> tracked;
    const auto start = steady_clock::now();
    for(int k = 0; k < Frames; ++k) {
        auto frame = std::make_shared<ImgFrame>();
        frame->setCvFrame(trackingScene(k), ImgFrame::Type::GRAY8);
        frame->setSequenceNum(100 + k);
        // Timestamps are computed, not measured: frame k is stamped 100*k ms after `start` however
        // fast the loop runs. They therefore rise strictly, as `expectOrdered` demands, and the
        // tracker must hand each one back unchanged.
        frame->setTimestamp(time_point_cast<nanoseconds>(start + milliseconds(100 * k)));
        frame->setTimestampDevice(frame->getTimestamp());
        // One frame at a time, so the device's four-frame queue never drops one.
        frames->send(frame);
        tracked.push_back(next<zel::TrackedFeatures>(out));
        EXPECT_EQ(tracked.back()->getSequenceNum(), 100 + k);
        EXPECT_EQ(tracked.back()->getTimestampDevice(), frame->getTimestampDevice());
    }
    expectOrdered(tracked);

    // Every feature of the first frame lies on the object: the wall has no corners.
    const auto& first = tracked.front()->trackedFeatures;
    // Fatal on purpose: with no features the loops below would check nothing, and the final share
    // test would pass as 0 >= 0.
    ASSERT_GE(first.size(), 10u);
    // The object's place in frame 0, widened by two pixels on each side because a corner found on
    // the object's border may be placed slightly outside it. `contains` leaves out the right and
    // bottom edge, so x runs from 118 to 313 and y from 88 to 235.
    const cv::Rect object(ObjectStart - cv::Point(2, 2), ObjectSize + cv::Size(4, 4));
    for(const auto& f : first) {
        EXPECT_TRUE(object.contains(cv::Point(cvRound(f.position.x), cvRound(f.position.y)))) << f.position.x << ", " << f.position.y;
        EXPECT_EQ(f.age, 0u);
    }
    // From frame to frame each feature keeps its id and moves by the object's step.
    std::size_t followedThroughout = 0;
    // Displacement is measured from the first frame, not the previous one, so small errors that
    // add up must still fit within 0.3 pixels. In the last frame, k = 5, a feature should have
    // moved by (15, 10).
    for(const auto& f : first) {
        bool followed = true;
        for(int k = 1; k < Frames && followed; ++k) {
            const auto& now = tracked[static_cast<std::size_t>(k)]->trackedFeatures;
            // Features are looked up by id, so the order of the list does not matter. A lost
            // feature is no failure by itself; it only lowers the count tested after the loop.
            const auto found = std::find_if(now.begin(), now.end(), [&](const zel::TrackedFeature& g) { return g.id == f.id; });
            followed = found != now.end();
            if(!followed) break;
            EXPECT_NEAR(found->position.x - f.position.x, Step.x * static_cast<float>(k), 0.3f) << "feature " << f.id << " in frame " << k;
            EXPECT_NEAR(found->position.y - f.position.y, Step.y * static_cast<float>(k), 0.3f) << "feature " << f.id << " in frame " << k;
            EXPECT_EQ(found->age, static_cast<std::uint32_t>(k));
        }
        if(followed) ++followedThroughout;
    }
    // At least nine tenths, in whole numbers: of 25 first features, 23 suffice (230 >= 225) and 22
    // do not (220).
    EXPECT_GE(followedThroughout * 10, first.size() * 9) << "most features are followed through every frame";
    // Ids are never handed out twice within a frame.
    for(const auto& message : tracked) {
        std::vector<std::uint32_t> ids;
        for(const auto& f : message->trackedFeatures) ids.push_back(f.id);
        // Sorting puts equal ids side by side, which is the only place `adjacent_find` looks.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    }
}

// ---- Thermal -------------------------------------------------------------------------------

constexpr float ThermalFps = 10.0f;

// Centre of the pixels at the object's temperature.
cv::Point2d warmCentre(const cv::Mat& celsius) {
    // The threshold lies one degree below the object and far above the wall, so the mask holds the
    // object alone.
    cv::Mat warm = celsius > (zel::engine::ThermalField::ObjectC - 1.0f);
    // With the binary flag every mask pixel weighs 1, so m00 is the pixel count and m10/m00,
    // m01/m00 are the mean column and row.
    const cv::Moments m = cv::moments(warm, true);
    // Without warm pixels the division would be by zero. The (-1, -1) given instead lies outside
    // the image, so comparisons with the expected centre fail.
    return m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d(-1, -1);
}

cv::Mat celsiusOf(const std::shared_ptr<ImgFrame>& frame) {
    cv::Mat celsius;
    // The device sends 16-bit floats; widening them lets the checks read pixels with `at<float>`.
    frame->getFrame().convertTo(celsius, CV_32F);
    return celsius;
}

void thermal(zel::Pipeline& pipeline) {
    auto camera = pipeline.create<zel::node::Thermal>()->build(zel::CameraBoardSocket::AUTO, ThermalFps);
    ASSERT_EQ(camera->getBoardSocket(), zel::CameraBoardSocket::CAM_E);
    auto temperature = camera->temperature.createOutputQueue(8, false);
    auto colour = camera->color.createOutputQueue(8, false);
    auto config = camera->inputConfig.createInputQueue();
    pipeline.start();

    // The same field as the device's scene, evaluated on the host. It is built with the frame's
    // size, so `objectCentre` answers in the frame's pixels.
    const zel::engine::ThermalField field(256, 192);
    std::vector<std::shared_ptr<ImgFrame>> frames;
    for(int i = 0; i < 4; ++i) frames.push_back(next<ImgFrame>(temperature));
    expectOrdered(frames);
    for(const auto& frame : frames) {
        // Fatal, because the pixel reads below rely on this type and size. The data must be
        // exactly 256*192*2 = 98304 bytes, two per pixel with no padding.
        ASSERT_EQ(frame->getType(), ImgFrame::Type::GRAYF16);
        ASSERT_EQ(frame->getWidth(), 256u);
        ASSERT_EQ(frame->getHeight(), 192u);
        ASSERT_EQ(frame->getData().size(), 256u * 192u * 2u);
        const cv::Mat celsius = celsiusOf(frame);
        // The scene's known temperatures: the wall runs from 20 degrees at the top to 24 at the
        // bottom (corners are never covered by the object), the object is at 36.5.
        EXPECT_NEAR(celsius.at<float>(0, 0), 20.0f, 0.02f);
        EXPECT_NEAR(celsius.at<float>(191, 255), 24.0f, 0.02f);
        // The scene time comes from the frame's own sequence number, so the expected position
        // stays right even when frames were dropped in between.
        const double t = zel::emulator::Scene::frameTime(frame->getSequenceNum(), ThermalFps);
        const cv::Point2d expected = field.objectCentre(t);
        EXPECT_NEAR(celsius.at<float>(cvRound(expected.y), cvRound(expected.x)), 36.5f, 0.02f);
        const cv::Point2d seen = warmCentre(celsius);
        EXPECT_NEAR(seen.x, expected.x, 0.5) << "frame " << frame->getSequenceNum();
        EXPECT_NEAR(seen.y, expected.y, 0.5);
    }
    // Consecutive frames are one period apart on the device's clock.
    for(std::size_t i = 1; i < frames.size(); ++i) {
        const auto gap = frames[i]->getTimestampDevice() - frames[i - 1]->getTimestampDevice();
        const auto periods = frames[i]->getSequenceNum() - frames[i - 1]->getSequenceNum();
        // Dividing by the difference in sequence numbers allows for dropped frames: at 10 frames
        // per second a jump of two must take 0.2 s, within 1 ms.
        EXPECT_NEAR(duration<double>(gap).count(), static_cast<double>(periods) / ThermalFps, 1e-3);
    }
    // The colour view of the same frame: the wall's and the object's colours of the colour map.
    const auto view = next<ImgFrame>(colour);
    EXPECT_EQ(view->getType(), ImgFrame::Type::BGR888i);
    EXPECT_EQ(view->getWidth(), 256u);
    // A strip of two pixels, wall level then object level, sent through OpenCV's own colour map to
    // obtain the two reference colours. Each temperature is scaled linearly so that `ColourLowC`
    // becomes 0 and `ColourHighC` 255.
    cv::Mat levels(1, 2, CV_8UC1);
    const double scale = 255.0 / (zel::engine::ThermalField::ColourHighC - zel::engine::ThermalField::ColourLowC);
    levels.at<std::uint8_t>(0, 0) = cv::saturate_cast<std::uint8_t>((20.0 - zel::engine::ThermalField::ColourLowC) * scale);
    levels.at<std::uint8_t>(0, 1) = cv::saturate_cast<std::uint8_t>((36.5 - zel::engine::ThermalField::ColourLowC) * scale);
    cv::Mat expectedColours;
    cv::applyColorMap(levels, expectedColours, cv::COLORMAP_INFERNO);
    const cv::Mat bgr = view->getFrame();
    const cv::Point2d centre = field.objectCentre(zel::emulator::Scene::frameTime(view->getSequenceNum(), ThermalFps));
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), expectedColours.at<cv::Vec3b>(0, 0));
    EXPECT_EQ(bgr.at<cv::Vec3b>(cvRound(centre.y), cvRound(centre.x)), expectedColours.at<cv::Vec3b>(0, 1));

    // A mirrored image from the frame after the configuration arrives, and from then on.
    auto mirror = std::make_shared<zel::ThermalConfig>();
    mirror->imageParams.orientation = zel::ThermalConfig::ThermalImageOrientation::MIRROR;
    config->send(mirror);
    auto mirrored = [&](const std::shared_ptr<ImgFrame>& frame) {
        const cv::Point2d expected = field.objectCentre(zel::emulator::Scene::frameTime(frame->getSequenceNum(), ThermalFps));
        // Mirroring a 256-pixel row moves column x to 255 - x, so an object centred at 100 is seen
        // at 155.
        return std::abs(warmCentre(celsiusOf(frame)).x - (255.0 - expected.x)) < 0.5;
    };
    // The queue may still hold up to eight frames made before the configuration arrived, so nine
    // unmirrored ones are allowed before the test gives up.
    int waited = 0;
    while(!mirrored(next<ImgFrame>(temperature))) ASSERT_LT(++waited, 10) << "the orientation never changed";
    for(int i = 0; i < 3; ++i) EXPECT_TRUE(mirrored(next<ImgFrame>(temperature)));
}

// ---- System logger -------------------------------------------------------------------------

void expectPlausible(const zel::MemoryInfo& memory) {
    EXPECT_GT(memory.total, 0);
    EXPECT_GE(memory.used, 0);
    EXPECT_GE(memory.remaining, 0);
    EXPECT_EQ(memory.used + memory.remaining, memory.total);
}

void expectPlausible(const zel::CpuUsage& cpu) {
    // The average is a fraction, not a percentage. Both ends are excluded, so a core reported as
    // wholly idle or wholly busy fails.
    EXPECT_GT(cpu.average, 0.0f);
    EXPECT_LT(cpu.average, 1.0f);
    EXPECT_GT(cpu.msTime, 0);
}

void expectPlausible(float celsius) {
    EXPECT_GT(celsius, 20.0f);
    EXPECT_LT(celsius, 105.0f);
}

// `qel4` must agree with the platform in the emulator's description: the two platforms send
// different report types, and `next` throws when the other one arrives.
void systemLogger(zel::Pipeline& pipeline, bool qel4) {
    auto logger = pipeline.create<zel::node::SystemLogger>();
    logger->setRate(5.0f);
    auto out = logger->out.createOutputQueue(8, false);
    pipeline.start();
    for(int i = 0; i < 3; ++i) {
        if(qel4) {
            const auto info = next<zel::SystemInformationQEL4>(out);
            expectPlausible(info->ddrMemoryUsage);
            EXPECT_GT(info->processMemoryUsage, 0);
            EXPECT_LT(info->processMemoryUsage, info->ddrMemoryUsage.used);
            expectPlausible(info->cpuAvgUsage);
            expectPlausible(info->processCpuAvgUsage);
            // An empty list would let the loop over the cores pass without checking anything.
            ASSERT_FALSE(info->cpuUsages.empty());
            for(const auto& core : info->cpuUsages) expectPlausible(core);
            const auto& t = info->chipTemperature;
            for(float zone : {t.cpuss, t.gpuss, t.mdmss, t.video, t.ddr, t.camera}) expectPlausible(zone);
            // The reported average must be the plain mean of the six zones; the tolerance covers
            // float rounding.
            EXPECT_NEAR(t.average, (t.cpuss + t.gpuss + t.mdmss + t.video + t.ddr + t.camera) / 6.0f, 0.01f);
        } else {
            const auto info = next<zel::SystemInformation>(out);
            for(const auto& memory : {info->ddrMemoryUsage, info->cmxMemoryUsage, info->leonCssMemoryUsage, info->leonMssMemoryUsage}) expectPlausible(memory);
            expectPlausible(info->leonCssCpuUsage);
            expectPlausible(info->leonMssCpuUsage);
            const auto& t = info->chipTemperature;
            for(float zone : {t.css, t.mss, t.upa, t.dss}) expectPlausible(zone);
            EXPECT_NEAR(t.average, (t.css + t.mss + t.upa + t.dss) / 4.0f, 0.01f);
        }
    }
}

// One row of the table: `description` configures the emulated device before anything connects, and
// `run` builds, starts and checks its own pipeline. `name` also becomes part of the test's name,
// so it must be unique and hold only letters, digits and underscores.
struct BlockCase {
    const char* name;
    nlohmann::json description;
    std::function<void(zel::Pipeline&)> run;
};

// gtest prints the parameter with this when a case fails; without it the struct would be dumped as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const BlockCase& c) {
    return out << c.name;
}

class DeviceBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(DeviceBlocks, RunOnTheEmulatedDevice) {
    zel::test::EmulatorOptions options;
    options.description = GetParam().description;
    // Declared first so that it is destroyed last: the pipeline goes, then this reference to the
    // device, then the emulator they talk to.
    zel::test::Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    GetParam().run(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Nodes,
                         DeviceBlocks,
                         ::testing::Values(BlockCase{"EdgeDetector", nlohmann::json::object(), edgeDetector},
                                           BlockCase{"FeatureTrackerOpticalFlow", nlohmann::json::object(), [](zel::Pipeline& p) { featureTracker(p, false); }},
                                           BlockCase{"FeatureTrackerMatching", nlohmann::json::object(), [](zel::Pipeline& p) { featureTracker(p, true); }},
                                           BlockCase{"Thermal", nlohmann::json::object(), thermal},
                                           BlockCase{"SystemLoggerQEL2", nlohmann::json::object(), [](zel::Pipeline& p) { systemLogger(p, false); }},
                                           BlockCase{"SystemLoggerQEL4", {{"platform", "QEL4"}}, [](zel::Pipeline& p) { systemLogger(p, true); }}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// Nodes that need what the emulated device does not have (a script runtime, an SPI bus, a UVC host)
// are refused at start with a text that names them.
TEST(DeviceBlocks, RefusesNodesItHasNoHardwareFor) {
    // `create` returns the node as its base type, which is enough to read the id that the refusal
    // must quote.
    struct Refused {
        const char* name;
        std::function<std::shared_ptr<zel::Node>(zel::Pipeline&)> create;
    };
    const std::vector<Refused> cases = {
        {"Script",
         [](zel::Pipeline& p) {
             auto script = p.create<zel::node::Script>();
             script->setScript("node.warn('hello')\n", "hello");
             return script;
         }},
        {"SPIIn", [](zel::Pipeline& p) { return p.create<zel::node::SPIIn>(); }},
        {"UVC", [](zel::Pipeline& p) { return p.create<zel::node::UVC>(); }},
    };
    // One device serves all cases while each gets a fresh pipeline, so a refused start must also
    // leave the device usable for the next case.
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    for(const auto& c : cases) {
        zel::Pipeline pipeline(device);
        const auto node = c.create(pipeline);
        try {
            pipeline.start();
            ADD_FAILURE() << c.name << " started";
        } catch(const std::exception& e) {
            // Searched for as a part of the message, so other text may surround it. The name in
            // the table must match the node name the device reports.
            const std::string expected = std::string("The emulated device cannot run node '") + c.name + "' (id " + std::to_string(node->id) + ")";
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        // Checked whether or not `start` threw: a refused pipeline must not count as running.
        EXPECT_FALSE(pipeline.isRunning());
    }
}

}  // namespace
