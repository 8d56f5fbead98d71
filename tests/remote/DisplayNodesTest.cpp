// Display and HostCamera behind a stand-in window system: what is drawn (against cv::putText
// drawing the same lines), the q key, frames from a video file made with cv::VideoWriter, and the
// behaviour without any display.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Display.hpp"
#include "zelvio/pipeline/node/HostCamera.hpp"

namespace {

using zel::test::patience;

// Records what is shown and the key polls; answers q from the given poll on.
class RecordingWindows : public zel::node::WindowSystem {
   public:
    explicit RecordingWindows(int quitAtPoll = -1) : quitAtPoll_(quitAtPoll) {}
    void show(const std::string& window, const cv::Mat& image) override {
        std::lock_guard<std::mutex> lock(mutex);
        shown.emplace_back(window, image.clone());
        changed.notify_all();
    }
    int pollKey(int delayMs) override {
        std::lock_guard<std::mutex> lock(mutex);
        polls.push_back(delayMs);
        changed.notify_all();
        return quitAtPoll_ >= 0 && static_cast<int>(polls.size()) > quitAtPoll_ ? 'q' : -1;
    }
    bool waitShown(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, patience(), [&] { return shown.size() >= count; });
    }
    bool waitPolled(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, patience(), [&] { return polls.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, cv::Mat>> shown;
    std::vector<int> polls;

   private:
    int quitAtPoll_;
};

class NoDisplay {
   public:
    NoDisplay() {
        for(const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~NoDisplay() {
        for(const auto& [name, value] : saved) {
            if(value) setenv(name.c_str(), value->c_str(), 1);
        }
    }

   private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

cv::Mat drawnLine(cv::Mat image, const std::string& text, int y) {
    cv::putText(image, text, cv::Point(10, y), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 255, 0), 2, cv::LINE_8, false);
    return image;
}

bool sameRows(const cv::Mat& a, const cv::Mat& b, int from, int to) {
    cv::Mat diff;
    cv::absdiff(a.rowRange(from, to), b.rowRange(from, to), diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
}

TEST(DisplayNode, DrawsRateAndLatencyAndStopsOnQ) {
    zel::Pipeline pipeline(false);
    auto display = pipeline.create<zel::node::Display>("window");
    EXPECT_STREQ(display->getName(), "HostNode");
    auto windows = std::make_shared<RecordingWindows>(1);
    display->setWindowSystem(windows);
    auto input = display->input.createInputQueue(4, true);
    pipeline.start();

    const cv::Mat picture(120, 320, CV_8UC3, cv::Scalar(30, 40, 50));
    input->send(std::make_shared<zel::Buffer>());  // not a frame: not shown, not counted
    auto frame = std::make_shared<zel::ImgFrame>();
    frame->setCvFrame(picture, zel::ImgFrame::Type::BGR888i);
    frame->setTimestamp(std::chrono::steady_clock::now() - std::chrono::milliseconds(40));
    input->send(frame);
    ASSERT_TRUE(windows->waitShown(1));
    ASSERT_TRUE(windows->waitPolled(1)) << "the key poll follows the show";
    {
        std::lock_guard<std::mutex> lock(windows->mutex);
        ASSERT_EQ(windows->shown.size(), 1u);
        EXPECT_EQ(windows->shown[0].first, "window");
        const cv::Mat& shown = windows->shown[0].second;
        // The first frame: no rate yet. The rate line ends above row 37, the latency line starts below it.
        EXPECT_TRUE(sameRows(shown, drawnLine(picture.clone(), "FPS: 0.00", 30), 0, 37));
        bool latencyMatches = false;
        for(int ms = 40; ms < 40 + 2000 && !latencyMatches; ++ms) {
            latencyMatches = sameRows(shown, drawnLine(picture.clone(), "Latency: " + std::to_string(ms) + "ms", 60), 38, 120);
        }
        EXPECT_TRUE(latencyMatches) << "a frame stamped 40 ms before it arrived shows a latency of at least 40 ms";
        EXPECT_EQ(windows->polls, std::vector<int>{1}) << "keys are polled for 1 ms after each frame";
    }
    // The second poll answers q: the pipeline stops.
    input->send(frame);
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while(pipeline.isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pipeline.isRunning());
}

// The rate over the last arrivals and the latency, on a clock that the test moves: the n-th reading
// (one per frame shown) is the sum of the first n gaps, and frame n is stamped `stampOffset` before it.
TEST(DisplayNode, RateOverTheLastThirtyArrivalsAndLatencyInWholeMilliseconds) {
    using std::chrono::nanoseconds;
    using namespace std::chrono_literals;
    struct Case {
        int frames;
        std::function<nanoseconds(int)> gapBefore;  // gap before the n-th reading (n >= 1)
        nanoseconds stampOffset;
        std::string rate;
        std::string latency;
        const char* why;
    };
    const auto steady = [](nanoseconds gap) { return [gap](int) { return gap; }; };
    const std::vector<Case> cases{
        {1, steady(100ms), 40ms, "FPS: 0.00", "Latency: 40ms", "one arrival: no interval yet"},
        {2, steady(100ms), 40ms, "FPS: 10.00", "Latency: 40ms", "one interval of 0.1 s"},
        {30, steady(nanoseconds(33'333'333)), 40ms, "FPS: 30.00", "Latency: 40ms", "30 arrivals span 29 intervals"},
        {50, [](int n) { return n < 10 ? nanoseconds(1s) : nanoseconds(100ms); }, 40ms, "FPS: 10.00", "Latency: 40ms",
         "only the last 30 arrivals count (all of them would give 3.77)"},
        {3, steady(250ms), nanoseconds(40'900'000), "FPS: 4.00", "Latency: 40ms", "latency truncated to whole milliseconds"},
        {2, steady(100ms), -nanoseconds(5'500'000), "FPS: 10.00", "Latency: -5ms", "a stamp ahead of the clock: negative, truncated toward zero"},
    };
    const cv::Mat picture(80, 260, CV_8UC3, cv::Scalar(30, 40, 50));
    for(const auto& c : cases) {
        zel::Pipeline pipeline(false);
        auto display = pipeline.create<zel::node::Display>("rate");
        auto windows = std::make_shared<RecordingWindows>();
        display->setWindowSystem(windows);
        std::vector<std::chrono::steady_clock::time_point> readings{std::chrono::steady_clock::now()};
        for(int n = 1; n < c.frames; ++n) readings.push_back(readings.back() + c.gapBefore(n));
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        display->setClock([readings, next] { return readings.at(std::min(next->fetch_add(1), readings.size() - 1)); });
        auto input = display->input.createInputQueue(4, true);
        pipeline.start();
        for(int n = 0; n < c.frames; ++n) {
            auto frame = std::make_shared<zel::ImgFrame>();
            frame->setCvFrame(picture, zel::ImgFrame::Type::BGR888i);
            frame->setTimestamp(readings[static_cast<std::size_t>(n)] - c.stampOffset);
            input->send(frame);
        }
        ASSERT_TRUE(windows->waitShown(static_cast<std::size_t>(c.frames))) << c.why;
        cv::Mat expected = drawnLine(drawnLine(picture.clone(), c.rate, 30), c.latency, 60);
        std::lock_guard<std::mutex> lock(windows->mutex);
        EXPECT_TRUE(sameRows(windows->shown.back().second, expected, 0, picture.rows)) << c.why << ": expected " << c.rate << " and " << c.latency;
    }
}

TEST(DisplayNode, WithoutADisplayFailsInsteadOfEndingTheProcess) {
    NoDisplay none;
    EXPECT_FALSE(zel::node::desktopDisplayAvailable());
    EXPECT_THROW(zel::node::desktopWindowSystem(), std::runtime_error);
    setenv("DISPLAY", ":97", 1);
    EXPECT_FALSE(zel::node::desktopDisplayAvailable()) << "no X server listens for display 97";
    unsetenv("DISPLAY");

    zel::Pipeline pipeline(false);
    auto display = pipeline.create<zel::node::Display>();
    auto input = display->input.createInputQueue(4, true);
    pipeline.start();
    // The node's run fails at once, and the runtime stops the pipeline.
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while(pipeline.isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pipeline.isRunning());
}

// A video of `frames` frames in `scratch`, which the test declares before its pipeline so that the
// file outlives the node reading it.
std::string makeVideo(const zel::test::ScratchDir& scratch, int frames) {
    const auto path = (scratch.path() / "hostcamera.avi").string();
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(1280, 720));
    EXPECT_TRUE(writer.isOpened());
    for(int i = 0; i < frames; ++i) writer.write(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(200, 30, 10)));
    return path;
}

TEST(HostCameraNode, FramesFromAVideoFileWithoutADisplay) {
    NoDisplay none;
    const zel::test::ScratchDir scratch("hostcamera");
    const auto path = makeVideo(scratch, 5);
    // The node can read the whole file and stop the pipeline (closing its queues) before the test
    // takes a frame, so frames are collected as they are sent. Declared before the pipeline, so
    // that they outlive its threads.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::shared_ptr<zel::ImgFrame>> frames;
    zel::Pipeline pipeline(false);
    auto camera = pipeline.create<zel::node::HostCamera>();
    EXPECT_STREQ(camera->getName(), "HostNode");
    camera->setCaptureOpener([path] { return std::make_unique<cv::VideoCapture>(path); });
    auto queue = camera->out.createOutputQueue(8, true);
    queue->addCallback([&](std::shared_ptr<zel::ADatatype> message) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(std::dynamic_pointer_cast<zel::ImgFrame>(message));
        arrived.notify_all();
    });
    pipeline.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, patience(), [&] { return frames.size() >= 5; }));
    }
    // The end of the file is a failed read: the node fails and the pipeline stops.
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while(pipeline.isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pipeline.isRunning());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(frames.size(), 5u);
    for(std::int64_t i = 0; i < 5; ++i) {
        const auto& frame = frames[static_cast<std::size_t>(i)];
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getSequenceNum(), i);
        EXPECT_EQ(frame->getWidth(), 640u);
        EXPECT_EQ(frame->getHeight(), 480u);
        EXPECT_EQ(frame->getType(), zel::ImgFrame::Type::BGR888i) << "the label matches the capture's byte order";
        const auto data = frame->getData();
        // Blue first in each pixel's bytes (MJPG moves colours a little).
        EXPECT_NEAR(data[0], 200, 8);
        EXPECT_NEAR(data[1], 30, 8);
        EXPECT_NEAR(data[2], 10, 8);
    }
}

// A camera that hands out one picture of a layout of its own, again and again.
class StillCapture : public cv::VideoCapture {
   public:
    explicit StillCapture(cv::Mat picture) : picture_(std::move(picture)) {}
    bool isOpened() const override {
        return true;
    }
    bool read(cv::OutputArray image) override {
        picture_.copyTo(image);
        return true;
    }

   private:
    cv::Mat picture_;
};

// Cameras whose pictures are not 8-bit BGR: a mono camera's single channel, a back-end's four
// channels with alpha, 16-bit samples. Each frame is the picture's 640 x 480 BGR form, as its type
// says: its bytes are three a pixel and read back as the picture's colours (the oracle is OpenCV's
// own conversion of the picture, cv::cvtColor or convertTo, then the same resize). Copied as they
// came, the grey pictures made frames of a third of the bytes their size needs and the others rows
// read at the wrong pixel size.
TEST(HostCameraNode, PicturesOfOtherLayoutsBecomeTheBgrFramesTheySay) {
    struct Case {
        const char* why;
        cv::Mat picture;
        cv::Mat bgr;  // the picture as 8-bit BGR, before the resize
    };
    cv::Mat grey(240, 320, CV_8UC1), bgra(720, 1280, CV_8UC4), deep(300, 400, CV_16UC3);
    cv::randu(grey, 0, 256);
    cv::randu(bgra, 0, 256);
    cv::randu(deep, 0, 65536);
    cv::Mat greyBgr, bgraBgr, deepBgr;
    cv::cvtColor(grey, greyBgr, cv::COLOR_GRAY2BGR);
    cv::cvtColor(bgra, bgraBgr, cv::COLOR_BGRA2BGR);
    deep.convertTo(deepBgr, CV_8U, 1.0 / 256.0);
    const std::vector<Case> cases = {
        {"a mono camera's grey pictures", grey, greyBgr},
        {"pictures with an alpha channel", bgra, bgraBgr},
        {"16-bit pictures", deep, deepBgr},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zel::Pipeline pipeline(false);
        auto camera = pipeline.create<zel::node::HostCamera>();
        auto windows = std::make_shared<RecordingWindows>();
        camera->setWindowSystem(windows);
        camera->setCaptureOpener([picture = c.picture] { return std::make_unique<StillCapture>(picture); });
        auto frames = camera->out.createOutputQueue(4, false);
        pipeline.start();
        bool timedOut = false;
        const auto frame = frames->get<zel::ImgFrame>(patience(), timedOut);
        ASSERT_TRUE(frame) << "no frame";
        EXPECT_EQ(frame->getType(), zel::ImgFrame::Type::BGR888i);
        EXPECT_EQ(frame->getWidth(), 640u);
        EXPECT_EQ(frame->getHeight(), 480u);
        EXPECT_EQ(frame->getStride(), 640u * 3);
        EXPECT_EQ(frame->getData().size(), 640u * 480u * 3);
        cv::Mat expected;
        cv::resize(c.bgr, expected, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
        cv::Mat diff;
        cv::absdiff(frame->getCvFrame(), expected, diff);
        EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0) << "the frame is not the picture's BGR form";
        ASSERT_TRUE(windows->waitShown(1)) << "no preview";
        {
            std::lock_guard<std::mutex> lock(windows->mutex);
            cv::absdiff(windows->shown[0].second, expected, diff);
            EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0) << "the preview is not the picture";
        }
        pipeline.stop();
    }
}

TEST(HostCameraNode, PreviewShownAndRepaintedAfterEachFrame) {
    const zel::test::ScratchDir scratch("hostcamera");
    const auto path = makeVideo(scratch, 3);
    zel::Pipeline pipeline(false);
    auto camera = pipeline.create<zel::node::HostCamera>();
    auto windows = std::make_shared<RecordingWindows>();
    camera->setWindowSystem(windows);
    camera->setCaptureOpener([path] { return std::make_unique<cv::VideoCapture>(path); });
    auto frames = camera->out.createOutputQueue(8, true);
    pipeline.start();
    ASSERT_TRUE(windows->waitShown(3));
    std::lock_guard<std::mutex> lock(windows->mutex);
    EXPECT_EQ(windows->shown[0].first, "HostCameraPreview");
    EXPECT_EQ(windows->shown[0].second.size(), cv::Size(640, 480));
    EXPECT_NEAR(windows->shown[0].second.at<cv::Vec3b>(10, 10)[0], 200, 8) << "the preview shows blue as blue";
    EXPECT_GE(windows->polls.size(), 2u) << "a key poll follows each show, so the window repaints";
}

// Probing camera 0 through every capture back-end leaves some back-ends' device lists allocated
// (inside libusb), which is not ours to free: the leak check looks away for that one probe.
class IgnoredLeaks {
   public:
    IgnoredLeaks() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~IgnoredLeaks() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
};

TEST(HostCameraNode, NoCameraAtIndexZero) {
    zel::Pipeline pipeline(false);
    auto camera = pipeline.create<zel::node::HostCamera>();
    IgnoredLeaks probe;
    if(cv::VideoCapture(0).isOpened()) GTEST_SKIP() << "this machine has a camera";
    try {
        camera->run();
        ADD_FAILURE() << "ran without a camera";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't open camera");
    }
}

}  // namespace
