// ImageManip and Warp on the emulated device: the device runs the library's manipulation engine
// (oracle: cv::flip and the host engine's own output for the same frame), and the Warp node's mesh
// asset travels with the pipeline (oracle: cv::flip for a mirrored mesh). With a synchronous
// configuration input each frame of the emulated camera waits for its configuration (oracle: the
// OpenCV crop and cv::resize of the same scene frame, found by its sequence number).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/Warp.hpp"

namespace {

using zel::ImgFrame;

std::shared_ptr<ImgFrame> greyFrame(const cv::Mat& picture, std::int64_t seq) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(picture, ImgFrame::Type::GRAY8);
    frame->setSequenceNum(seq);
    return frame;
}

cv::Mat noise(int w, int h) {
    cv::Mat m(h, w, CV_8UC1);
    cv::randu(m, 0, 256);
    return m;
}

std::shared_ptr<ImgFrame> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto frame = queue->get<ImgFrame>(zel::test::patience(), timedOut);
    if(!frame) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return frame;
}

TEST(DeviceManip, ImageManipAndWarpRunOnTheEmulatedDevice) {
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);

    auto manip = pipeline.create<zel::node::ImageManip>();
    manip->initialConfig->addFlipHorizontal();
    auto manipIn = manip->inputImage.createInputQueue();
    auto manipConfig = manip->inputConfig.createInputQueue();
    auto manipOut = manip->out.createOutputQueue(8, false);

    const int w = 32, h = 24;
    auto warp = pipeline.create<zel::node::Warp>();
    std::vector<zel::Point2f> mesh;
    for(int y = 0; y < h; ++y)
        for(int x = 0; x < w; ++x) mesh.emplace_back(static_cast<float>(w - 1 - x), static_cast<float>(y));
    warp->setWarpMesh(mesh, w, h);
    warp->setOutputSize(w, h);
    auto warpIn = warp->inputImage.createInputQueue();
    auto warpOut = warp->out.createOutputQueue(8, false);
    pipeline.start();

    const cv::Mat picture = noise(64, 48);
    manipIn->send(greyFrame(picture, 5));
    auto flipped = next(manipOut);
    cv::Mat expected;
    cv::flip(picture, expected, 1);
    EXPECT_EQ(flipped->getSequenceNum(), 5);
    EXPECT_EQ(cv::norm(flipped->getFrame(), expected, cv::NORM_INF), 0) << "the initial configuration flips";

    auto crop = std::make_shared<zel::ImageManipConfig>();
    crop->addCrop(8, 4, 20, 10).setFrameType(ImgFrame::Type::RAW8);
    manipConfig->send(crop);
    // Configuration and frames travel on separate streams: frames keep coming until it applies (on
    // a busy machine it may lag many frames behind, so the bound is a time, not a count).
    std::shared_ptr<ImgFrame> cropped;
    const auto deadline = std::chrono::steady_clock::now() + zel::test::patience();
    for(int sequence = 6; (!cropped || cropped->getWidth() != 20u) && std::chrono::steady_clock::now() < deadline; ++sequence) {
        manipIn->send(greyFrame(picture, sequence));
        cropped = next(manipOut);
    }
    ASSERT_TRUE(cropped);
    ASSERT_EQ(cropped->getWidth(), 20u);
    EXPECT_EQ(cropped->getType(), ImgFrame::Type::RAW8);
    EXPECT_EQ(cv::norm(cropped->getFrame(), picture(cv::Rect(8, 4, 20, 10)), cv::NORM_INF), 0);

    const cv::Mat small = noise(w, h);
    warpIn->send(greyFrame(small, 9));
    auto warped = next(warpOut);
    cv::flip(small, expected, 1);
    EXPECT_EQ(warped->getSequenceNum(), 9);
    EXPECT_EQ(cv::norm(warped->getFrame(), expected, cv::NORM_INF), 0) << "the mirrored mesh mirrors";
    pipeline.stop();
}

// The scene frames the camera sent, kept by sequence number until a result names one.
class SceneFrames {
   public:
    explicit SceneFrames(std::shared_ptr<zel::MessageQueue> queue) : queue_(std::move(queue)) {}
    cv::Mat at(std::int64_t seq) {
        while(frames_.find(seq) == frames_.end()) {
            auto frame = next(queue_);
            frames_[frame->getSequenceNum()] = frame->getFrame().clone();
        }
        return frames_.at(seq);
    }
    /// The place of frame `seq` among the frames the camera sent (sequence numbers may jump).
    std::size_t indexOf(std::int64_t seq) {
        at(seq);
        return static_cast<std::size_t>(std::distance(frames_.begin(), frames_.find(seq)));
    }
    void waitFor(std::size_t count) {
        while(frames_.size() < count) {
            auto frame = next(queue_);
            frames_[frame->getSequenceNum()] = frame->getFrame().clone();
        }
    }

   private:
    std::shared_ptr<zel::MessageQueue> queue_;
    std::map<std::int64_t, cv::Mat> frames_;
};

TEST(DeviceManip, SynchronousConfigurationPairsEachSceneFrameWithItsConfiguration) {
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
    // Room for the frames ImageManip holds (its queue and the last frame taken) and one more: the
    // camera drops a frame when every frame of its pool is held downstream.
    camera->setOutputsNumFramesPool(6);
    auto scene = camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 15.0f);
    auto manip = pipeline.create<zel::node::ImageManip>();
    // The initial configuration would flip; with a synchronous input it is never used.
    manip->initialConfig->addFlipHorizontal();
    manip->inputConfig.setWaitForMessage(true);
    scene->link(manip->inputImage);
    // The host keeps every scene frame ImageManip can be given (a blocking queue: the device holds
    // the camera while ImageManip waits).
    SceneFrames frames(scene->createOutputQueue(64, true));
    auto configs = manip->inputConfig.createInputQueue();
    auto out = manip->out.createOutputQueue(8, true);
    pipeline.start();

    // No configuration yet: frames arrive from the camera, none leaves ImageManip.
    frames.waitFor(3);
    EXPECT_FALSE(out->tryGet()) << "a frame was processed before its configuration came";

    auto crop = [](int x, int y, int w, int h) {
        auto config = std::make_shared<zel::ImageManipConfig>();
        config->addCrop(x, y, w, h);
        return config;
    };
    auto resize = [](int w, int h) {
        auto config = std::make_shared<zel::ImageManipConfig>();
        config->setOutputSize(w, h);
        return config;
    };
    auto cropOf = [](const cv::Mat& m, int x, int y, int w, int h) { return m(cv::Rect(x, y, w, h)).clone(); };
    auto resizeOf = [](const cv::Mat& m, int w, int h) {
        cv::Mat r;
        cv::resize(m, r, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        return r;
    };

    struct Step {
        const char* why;
        std::shared_ptr<zel::ImageManipConfig> config;
        bool output;           // whether the step gives a frame
        int framesFromLast;  // the output's camera frame, counted from the last frame taken
        std::function<cv::Mat(const cv::Mat&)> expected;
        double tolerance;  // mean absolute difference, grey levels
    };
    auto reuse = crop(100, 50, 40, 30);
    reuse->setReusePreviousImage(true);
    auto skip = crop(0, 0, 8, 8);
    skip->setSkipCurrentImage(true);
    const std::vector<Step> steps = {
        {"a crop takes the next frame", crop(10, 20, 64, 48), true, 1, [&](const cv::Mat& m) { return cropOf(m, 10, 20, 64, 48); }, 0.0},
        {"the next crop takes the frame after it", crop(200, 100, 100, 80), true, 1, [&](const cv::Mat& m) { return cropOf(m, 200, 100, 100, 80); }, 0.0},
        {"reusePreviousImage processes the last frame again", reuse, true, 0, [&](const cv::Mat& m) { return cropOf(m, 100, 50, 40, 30); }, 0.0},
        {"skipCurrentImage consumes one frame without output", skip, false, 1, nullptr, 0.0},
        {"a resize takes the frame after the skipped one", resize(160, 100), true, 1, [&](const cv::Mat& m) { return resizeOf(m, 160, 100); }, 2.0},
        {"reuse after a skip reprocesses the skipped frame's successor", reuse, true, 0, [&](const cv::Mat& m) { return cropOf(m, 100, 50, 40, 30); }, 0.0},
    };
    std::optional<std::size_t> last;
    for(const auto& step : steps) {
        SCOPED_TRACE(step.why);
        configs->send(step.config);
        if(!step.output) {
            *last += 1;
            continue;
        }
        auto result = next(out);
        const std::int64_t seq = result->getSequenceNum();
        const std::size_t index = frames.indexOf(seq);
        if(last) {
            EXPECT_EQ(index, *last + step.framesFromLast);
        }
        last = index;
        const cv::Mat expected = step.expected(frames.at(seq));
        const cv::Mat got = result->getFrame();
        ASSERT_EQ(got.size(), expected.size());
        cv::Mat diff;
        cv::absdiff(got, expected, diff);
        EXPECT_LE(cv::mean(diff)[0], step.tolerance) << "frame " << seq;
        EXPECT_GT(cv::norm(expected, cv::NORM_INF), 0) << "the scene frame is not blank";
    }
    pipeline.stop();
}

// A configuration the device's engine refuses skips every frame it meets, with one warning that
// names the refusal; the next configuration is judged afresh: one that works sends frames again, a
// refused one warns once more. The camera's frames also come to the host, so the test knows how
// many frames the device met under each configuration.
TEST(DeviceManip, ARefusedConfigurationWarnsOnceUntilTheNextConfiguration) {
    zel::test::Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> warnings;
    device->addLogCallback([&](zel::LogMessage m) {
        if(m.source != "ImageManip" || m.level != zel::LogLevel::WARN) return;
        std::lock_guard<std::mutex> lock(mutex);
        warnings.push_back(m.text);
        arrived.notify_all();
    });
    const auto warningCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return warnings.size();
    };
    const auto firstWarning = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return warnings.front();
    };
    const auto waitForWarnings = [&](std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, 2 * zel::test::patience(), [&] { return warnings.size() >= count; });
    };

    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<zel::node::ImageManip>();
    // Sizes below one pixel that do not say they are shares of the frame: the engine refuses them.
    manip->initialConfig->addCrop(zel::Rect(0.0f, 0.0f, 0.5f, 0.5f), false);
    auto frames = camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 20.0f);
    frames->link(manip->inputImage);
    auto cameraOut = frames->createOutputQueue(4, false);
    auto manipConfig = manip->inputConfig.createInputQueue();
    auto manipOut = manip->out.createOutputQueue(4, false);
    pipeline.start();
    // Frames the device meets under one configuration before the count is taken: a warning per
    // frame would show as many warnings.
    constexpr int FramesUnderOneConfiguration = 10;
    const auto letFramesPass = [&] {
        for(int i = 0; i < FramesUnderOneConfiguration; ++i) next(cameraOut);
    };

    ASSERT_TRUE(waitForWarnings(1)) << "the refused configuration was not reported\n" << emulator.log();
    const std::string first = firstWarning();
    EXPECT_NE(first.find("Crop not marked as normalized, but values seem to be normalized (height or width is less than 1)"), std::string::npos) << first;
    letFramesPass();
    EXPECT_EQ(warningCount(), 1U) << "one warning for the configuration, not one per frame";
    EXPECT_EQ(manipOut->tryGet<ImgFrame>(), nullptr) << "a refused configuration sends nothing";

    auto working = std::make_shared<zel::ImageManipConfig>();
    working->addCrop(0, 0, 160, 100);
    manipConfig->send(working);
    const auto cropped = next(manipOut);
    EXPECT_EQ(cropped->getWidth(), 160U);
    EXPECT_EQ(cropped->getHeight(), 100U);
    EXPECT_EQ(warningCount(), 1U);

    auto refused = std::make_shared<zel::ImageManipConfig>();
    refused->addCrop(zel::Rect(0.0f, 0.0f, 0.25f, 0.25f), false);
    manipConfig->send(refused);
    ASSERT_TRUE(waitForWarnings(2)) << "the next refused configuration was not reported\n" << emulator.log();
    letFramesPass();
    EXPECT_EQ(warningCount(), 2U) << "again one warning for the new configuration";
    pipeline.stop();
}

}  // namespace
