// The Display node: frames in a desktop window with frame rate and latency; q stops the pipeline.
#include "zelvio/pipeline/node/Display.hpp"

#include <chrono>
#include <deque>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace node {

namespace {

// Shows incoming frames in a window, with frame rate and latency drawn on them, until the pipeline
// ends or q is pressed. The window system and clock can be replaced, but run() picks them up once
// at its start, so they must be set before it.
constexpr std::size_t RateWindow = 30;
constexpr int QuitKey = 'q';

float frameRate(const std::deque<std::chrono::steady_clock::time_point>& arrivals) {
    // A rate needs at least one interval. Eleven arrivals spread over 0.5 s hold ten intervals,
    // giving 20 frames per second.
    if(arrivals.size() < 2) return 0.0f;
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(arrivals.back() - arrivals.front()).count();
    return static_cast<float>(arrivals.size() - 1) / (static_cast<float>(span) / 1e9f);
}

void drawLine(cv::Mat& image, const std::string& text, int y) {
    cv::putText(image, text, cv::Point(10, y), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 255, 0), 2, cv::LINE_8, false);
}

}  // namespace

Display::Display(std::string name) : name_(std::move(name)) {}

void Display::setWindowSystem(std::shared_ptr<WindowSystem> windows) {
    windows_ = std::move(windows);
}

void Display::setClock(Clock clock) {
    clock_ = std::move(clock);
}

void Display::run() {
    auto windows = windows_ ? windows_ : desktopWindowSystem();
    const Clock now = clock_ ? clock_ : Clock([] { return std::chrono::steady_clock::now(); });
    std::deque<std::chrono::steady_clock::time_point> arrivals;
    while(mainLoop()) {
        std::shared_ptr<ImgFrame> frame;
        {
            // The scope ends the block event once the input is read, keeping drawing out of it.
            auto blocked = inputBlockEvent();
            frame = std::dynamic_pointer_cast<ImgFrame>(input.get<ADatatype>());
        }
        // A message that is not an ImgFrame casts to null and is not counted in the rate.
        if(!frame) continue;
        if(arrivals.size() >= RateWindow) arrivals.pop_front();
        const auto arrived = now();
        arrivals.push_back(arrived);
        // Whole milliseconds, truncated: 12.9 ms shows as 12.
        const auto latencyMs = std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - frame->getTimestamp()).count() / 1000000;
        cv::Mat image = frame->getCvFrame();
        drawLine(image, fmt::format("FPS: {:.2f}", frameRate(arrivals)), 30);
        drawLine(image, fmt::format("Latency: {}ms", latencyMs), 60);
        windows->show(name_, image);
        // Keys are polled only after a frame is shown.
        if(windows->pollKey(1) == QuitKey) {
            stopPipeline();
            return;
        }
    }
}

}  // namespace node
}  // namespace zel
