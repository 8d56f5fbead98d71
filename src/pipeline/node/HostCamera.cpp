// The HostCamera node: pictures of the host's camera as 640 x 480 BGR frames, with a preview.
#include "zelvio/pipeline/node/HostCamera.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace node {

namespace {

constexpr int FrameWidth = 640;
constexpr int FrameHeight = 480;
constexpr const char* PreviewWindow = "HostCameraPreview";

// The capture's picture as three 8-bit channels in blue, green, red, the layout the frames are
// labelled with. Most cameras deliver that already; a mono camera delivers one channel, some
// back-ends four (with alpha) or 16-bit samples, which copied as they are made frames whose bytes
// do not match their type: too few for the size, or rows read at the wrong pixel size.
cv::Mat bgrPicture(const cv::Mat& picture) {
    cv::Mat eightBit = picture;
    if(picture.depth() == CV_16U) {
        picture.convertTo(eightBit, CV_8U, 1.0 / 256.0);
    } else if(picture.depth() != CV_8U) {
        picture.convertTo(eightBit, CV_8U);
    }
    cv::Mat bgr;
    switch(eightBit.channels()) {
        case 3:
            return eightBit;
        case 1:
            cv::cvtColor(eightBit, bgr, cv::COLOR_GRAY2BGR);
            return bgr;
        case 4:
            cv::cvtColor(eightBit, bgr, cv::COLOR_BGRA2BGR);
            return bgr;
        default:
            throw std::runtime_error("Couldn't capture frame: the camera delivers pictures of " + std::to_string(eightBit.channels()) + " channels");
    }
}

}  // namespace

void HostCamera::setCaptureOpener(CaptureOpener opener) {
    opener_ = std::move(opener);
}

void HostCamera::setWindowSystem(std::shared_ptr<WindowSystem> windows) {
    windows_ = std::move(windows);
}

void HostCamera::run() {
    auto capture = opener_ ? opener_() : std::make_unique<cv::VideoCapture>(0, cv::CAP_ANY);
    if(!capture || !capture->isOpened()) throw std::runtime_error("Couldn't open camera");
    // Without a display the frames still flow; only the preview is left out.
    auto windows = windows_;
    if(!windows && desktopDisplayAvailable()) windows = desktopWindowSystem();
    if(!windows) logger->info("No display: the HostCamera preview is skipped");

    std::int64_t sequence = 0;
    while(mainLoop()) {
        cv::Mat picture;
        if(!capture->read(picture) || picture.empty()) throw std::runtime_error("Couldn't capture frame");
        cv::Mat resized;
        cv::resize(bgrPicture(picture), resized, cv::Size(FrameWidth, FrameHeight), 0, 0, cv::INTER_LINEAR);
        auto frame = std::make_shared<ImgFrame>();
        frame->setFrame(resized);
        frame->setTimestamp(std::chrono::steady_clock::now());
        frame->setSequenceNum(sequence++);
        // The capture delivers blue, green, red: the frame says so.
        frame->setType(ImgFrame::Type::BGR888i);
        frame->setWidth(static_cast<std::uint32_t>(resized.cols));
        frame->setHeight(static_cast<std::uint32_t>(resized.rows));
        frame->setStride(static_cast<std::uint32_t>(resized.cols * resized.channels()));
        if(windows) {
            windows->show(PreviewWindow, frame->getCvFrame());
            // Window events are handled only while keys are polled: without this the preview never repaints.
            windows->pollKey(1);
        }
        out.send(frame);
    }
}

}  // namespace node
}  // namespace zel
