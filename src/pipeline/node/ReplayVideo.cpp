// Video playback through OpenCV's video input, paced at the requested or the recorded rate.
#include "zelvio/pipeline/node/ReplayVideo.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace zel {
namespace node {

ReplayVideo& ReplayVideo::setReplayVideoFile(const std::filesystem::path& path) {
    videoFile_ = path;
    return *this;
}

std::string ReplayVideo::getReplayVideoFile() const {
    return videoFile_.string();
}

ReplayVideo& ReplayVideo::setOutFrameType(ImgFrame::Type type) {
    outFrameType_ = type;
    return *this;
}

ImgFrame::Type ReplayVideo::getOutFrameType() const {
    return outFrameType_;
}

ReplayVideo& ReplayVideo::setSize(std::tuple<int, int> size) {
    size_ = size;
    return *this;
}

std::tuple<int, int> ReplayVideo::getSize() const {
    return size_;
}

ReplayVideo& ReplayVideo::setFps(float fps) {
    fps_ = fps;
    return *this;
}

float ReplayVideo::getFps() const {
    return fps_;
}

void ReplayVideo::run() {
    cv::VideoCapture capture(videoFile_.string(), cv::CAP_FFMPEG);
    if(!capture.isOpened()) {
        logger->error("ReplayVideo: cannot open video file {}", videoFile_.string());
        return;
    }
    double fps = fps_ > 0.0f ? fps_ : capture.get(cv::CAP_PROP_FPS);
    if(!(fps > 0.0)) fps = 30.0;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto [width, height] = size_;
    auto next = std::chrono::steady_clock::now();
    std::int64_t sequence = 0;
    cv::Mat picture;
    while(mainLoop() && capture.read(picture)) {
        if(width > 0 && height > 0 && (picture.cols != width || picture.rows != height)) cv::resize(picture, picture, cv::Size(width, height));
        auto frame = std::make_shared<ImgFrame>();
        frame->setCvFrame(picture, outFrameType_);
        frame->setSequenceNum(sequence++);
        frame->setTimestamp(std::chrono::steady_clock::now());
        out.send(frame);
        next += period;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace node
}  // namespace zel
