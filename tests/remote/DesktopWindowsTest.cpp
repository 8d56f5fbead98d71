// Display and HostCamera in real desktop windows: the test program runs its own window tests again
// under Xvfb, reads the screen back with ffmpeg's x11grab and finds in it the
// picture that cv::putText draws for the same lines, and types keys with xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <opencv2/imgcodecs.hpp>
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
using namespace std::chrono_literals;

constexpr const char* ScreenSize = "1280x800";
constexpr const char* DisplayWindow = "zelvio-display-test";

// Exit status and output of a shell command.
struct Ran {
    int status;
    std::string output;
};

Ran shell(const std::string& command) {
    Ran ran{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if(pipe == nullptr) return ran;
    char buffer[4096];
    std::size_t n = 0;
    while((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
    ran.status = pclose(pipe);
    return ran;
}

bool have(const char* tool) {
    return shell(std::string("command -v ") + tool).status == 0;
}

// The whole screen of the X server at DISPLAY, as ffmpeg's x11grab reads it.
cv::Mat screenshot(const std::string& path) {
    const auto ran = shell(std::string("ffmpeg -loglevel error -y -f x11grab -video_size ") + ScreenSize + " -i \"$DISPLAY\" -frames:v 1 '" + path + "'");
    if(ran.status != 0) return {};
    return cv::imread(path, cv::IMREAD_COLOR);
}

// Whether `part` appears pixel for pixel somewhere on the screen.
bool onScreen(const cv::Mat& screen, const cv::Mat& part) {
    if(screen.empty() || screen.cols < part.cols || screen.rows < part.rows) return false;
    cv::Mat score;
    cv::matchTemplate(screen, part, score, cv::TM_SQDIFF);
    double best = 0;
    cv::Point at;
    cv::minMaxLoc(score, &best, nullptr, &at);
    cv::Mat diff;
    cv::absdiff(screen(cv::Rect(at, part.size())), part, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
}

// Takes screenshots until `part` is on one (it is kept at `path`).
bool waitOnScreen(const cv::Mat& part, const std::string& path) {
    return zel::test::waitUntil([&] { return onScreen(screenshot(path), part); }, patience(), 100ms);
}

bool waitStopped(zel::Pipeline& pipeline) {
    return zel::test::waitUntil([&] { return !pipeline.isRunning(); });
}

// The window of that exact title, waited for; its id, or empty. Asked again and again: a search
// fails outright when a window it walks past goes away meanwhile (the window library makes and drops
// helper windows while it starts).
std::string windowId(const std::string& title) {
    std::string id;
    zel::test::waitUntil(
        [&] {
            const auto ran = shell("xdotool search --name '^" + title + "$'");
            if(ran.status != 0 || ran.output.empty()) return false;
            id = ran.output.substr(0, ran.output.find('\n'));
            return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
        },
        patience(), 100ms);
    return id;
}

bool typeKey(const std::string& window, const std::string& key) {
    return shell("xdotool windowfocus --sync " + window + " key " + key).status == 0;
}

// Under Xvfb: runs each window test of this program in a process of its own on a fresh virtual
// screen (the window library belongs to the first thread that opens a window, so one node per process).
TEST(DesktopWindows, DisplayAndHostCameraUnderXvfb) {
    for(const char* tool : {"Xvfb", "xdotool", "ffmpeg"}) {
        if(!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    }
    char self[4096] = {};
    const auto length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    for(const char* test : {"DISABLED_DisplayShowsRateAndLatencyAndQStopsThePipeline", "DISABLED_HostCameraPreviewShowsTheCapturedPicture"}) {
        // The window library and its fonts keep caches until the process ends: the leak check of
        // the child would report those, not ours (every other test of this program runs with it).
        // The server picks a free display itself and writes its number once it takes connections:
        // choosing one by its lock file first lets two runs on one machine take the same display.
        const std::string command = "d=$(mktemp) && { Xvfb -displayfd 9 -nolisten tcp -screen 0 " + std::string(ScreenSize)
                                    + "x24 9>\"$d\" >/dev/null 2>&1 & x=$!; }; n=0; "
                                      "while [ ! -s \"$d\" ] && kill -0 $x 2>/dev/null && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done; "
                                      "DISPLAY=:$(head -n 1 \"$d\") ASAN_OPTIONS=detect_leaks=0 '"
                                    + std::string(self) + "' --gtest_also_run_disabled_tests --gtest_filter='DesktopWindowsOnScreen." + test
                                    + "'; rc=$?; kill $x 2>/dev/null; wait $x 2>/dev/null; rm -f \"$d\"; exit $rc";
        const auto ran = shell(command);
        EXPECT_EQ(ran.status, 0) << test << ":\n" << ran.output;
        EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << test << ":\n" << ran.output;
    }
}

// A steady clock that moves 100 ms on at every reading: every frame arrives 100 ms after the last.
class SteppingClock {
   public:
    std::chrono::steady_clock::time_point now() {
        return base + std::chrono::milliseconds(100) * readings.fetch_add(1);
    }
    /// The time the `n`-th reading gives.
    std::chrono::steady_clock::time_point reading(std::int64_t n) const {
        return base + std::chrono::milliseconds(100) * n;
    }

   private:
    const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> readings{0};
};

cv::Mat withLines(const cv::Mat& picture, const std::string& rate, const std::string& latency) {
    cv::Mat image = picture.clone();
    cv::putText(image, rate, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 255, 0), 2, cv::LINE_8, false);
    cv::putText(image, latency, cv::Point(10, 60), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 255, 0), 2, cv::LINE_8, false);
    return image;
}

TEST(DesktopWindowsOnScreen, DISABLED_DisplayShowsRateAndLatencyAndQStopsThePipeline) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "started by DesktopWindows.DisplayAndHostCameraUnderXvfb";
    zel::Pipeline pipeline(false);
    auto display = pipeline.create<zel::node::Display>(DisplayWindow);
    auto clock = std::make_shared<SteppingClock>();
    display->setClock([clock] { return clock->now(); });
    auto input = display->input.createInputQueue(2, true);
    pipeline.start();

    // Frames keep coming (the window handles its events only while the node polls for keys), each
    // stamped 40 ms before the clock reading that its arrival takes.
    const cv::Mat picture(120, 320, CV_8UC3, cv::Scalar(30, 40, 50));
    std::atomic<bool> feeding{true};
    std::atomic<std::int64_t> sent{0};
    std::thread feeder([&] {
        for(std::int64_t n = 0; feeding; ++n) {
            auto frame = std::make_shared<zel::ImgFrame>();
            frame->setCvFrame(picture, zel::ImgFrame::Type::BGR888i);
            frame->setTimestamp(clock->reading(n) - 40ms);
            // Never blocks, so the feeder ends however the pipeline ended; a frame that did not fit is
            // sent again with its stamp.
            bool taken = false;
            try {
                taken = input->trySend(frame);
            } catch(const std::exception&) {
                return;  // the pipeline stopped and closed the queue
            }
            if(taken) sent = n + 1;
            else --n;
            std::this_thread::sleep_for(30ms);
        }
    });

    const auto shot = std::string(ZELVIO_BINARY_DIR) + "/display-window.png";
    EXPECT_TRUE(waitOnScreen(withLines(picture, "FPS: 10.00", "Latency: 40ms"), shot)) << "the screen at " << shot;
    const auto window = windowId(DisplayWindow);
    ASSERT_FALSE(window.empty());

    // Another key is ignored: frames are still taken long after it.
    ASSERT_TRUE(typeKey(window, "x"));
    const auto before = sent.load();
    EXPECT_TRUE(zel::test::waitUntil([&] { return sent.load() > before + 10; }));
    EXPECT_TRUE(pipeline.isRunning());

    ASSERT_TRUE(typeKey(window, "q"));
    EXPECT_TRUE(waitStopped(pipeline)) << "q in the window stops the pipeline";
    feeding = false;
    feeder.join();
}

TEST(DesktopWindowsOnScreen, DISABLED_HostCameraPreviewShowsTheCapturedPicture) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "started by DesktopWindows.DisplayAndHostCameraUnderXvfb";
    const zel::test::ScratchDir scratch("hostcamera_screen");
    const auto path = (scratch.path() / "picture.avi").string();
    {
        // Left and right halves of different colours, so that a swap of red and blue shows.
        cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(200, 30, 10));
        picture(cv::Rect(160, 0, 160, 240)).setTo(cv::Scalar(20, 40, 220));
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, picture.size());
        ASSERT_TRUE(writer.isOpened());
        for(int i = 0; i < 40; ++i) writer.write(picture);
    }
    zel::Pipeline pipeline(false);
    auto camera = pipeline.create<zel::node::HostCamera>();
    camera->setCaptureOpener([path] { return std::make_unique<cv::VideoCapture>(path); });
    // Nobody reads this blocking queue: the node stops after a few frames, its preview left showing.
    auto frames = camera->out.createOutputQueue(4, true);
    pipeline.start();
    ASSERT_FALSE(windowId("HostCameraPreview").empty());

    const auto shot = std::string(ZELVIO_BINARY_DIR) + "/hostcamera-preview.png";
    // The preview is the 640 x 480 picture: 320 columns of blue and 320 of red (MJPG moves colours a little).
    const auto shows = [&] {
        const cv::Mat screen = screenshot(shot);
        if(screen.empty()) return false;
        cv::Mat blue;
        cv::Mat red;
        cv::inRange(screen, cv::Scalar(185, 15, 0), cv::Scalar(215, 45, 25), blue);
        cv::inRange(screen, cv::Scalar(5, 25, 205), cv::Scalar(35, 55, 235), red);
        const int half = 320 * 480;
        return cv::countNonZero(blue) > half * 9 / 10 && cv::countNonZero(red) > half * 9 / 10;
    };
    EXPECT_TRUE(zel::test::waitUntil(shows, patience(), 100ms)) << "the screen at " << shot;
    pipeline.stop();
}

}  // namespace
