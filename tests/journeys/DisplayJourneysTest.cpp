// Display fed straight from the emulated device's cameras, in frame types and sizes other than the
// BGR pictures of the node's own tests: an NV12 colour output and a grey mono output, each of a size
// of its own. The oracle is OpenCV converting the frame's bytes as the camera sent them (NV12 by
// cv::cvtColor, grey as it is): every picture the window is given is one camera frame's picture,
// at the frame's size, below the two overlay lines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Display.hpp"
#include "zelvio/pipeline/node/WindowSystem.hpp"

namespace zel {
namespace {

// Keeps what each window is given; never answers a key.
class KeptWindows : public node::WindowSystem {
   public:
    void show(const std::string& window, const cv::Mat& image) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        shown_.emplace_back(window, image.clone());
        changed_.notify_all();
    }
    int pollKey(int) override {
        return -1;
    }
    std::vector<std::pair<std::string, cv::Mat>> waitShown(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 2 * test::patience(), [&] { return shown_.size() >= count; });
        return shown_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, cv::Mat>> shown_;
};

// The picture of a frame from its bytes, row by row at the frame's stride.
cv::Mat pictureOf(const ImgFrame& frame) {
    const int w = static_cast<int>(frame.getWidth()), h = static_cast<int>(frame.getHeight());
    const auto data = frame.getData();
    const std::size_t stride = frame.getStride();
    if(w <= 0 || h <= 1) return {};
    const auto cols = static_cast<std::size_t>(w), rows = static_cast<std::size_t>(h);
    if(frame.getType() == ImgFrame::Type::GRAY8) {
        if(data.size() < (rows - 1) * stride + cols) return {};
        cv::Mat grey(h, w, CV_8UC1);
        for(int r = 0; r < h; ++r) std::memcpy(grey.ptr(r), data.data() + static_cast<std::size_t>(r) * stride, cols);
        return grey;
    }
    // NV12: the luma rows from the first plane's offset, the interleaved chroma rows from the second's.
    cv::Mat yuv(h * 3 / 2, w, CV_8UC1);
    const std::size_t luma = frame.fb.p1Offset, chroma = frame.fb.p2Offset;
    if(data.size() < luma + (rows - 1) * stride + cols || data.size() < chroma + (rows / 2 - 1) * stride + cols) return {};
    for(int r = 0; r < h; ++r) std::memcpy(yuv.ptr(r), data.data() + luma + static_cast<std::size_t>(r) * stride, cols);
    for(int r = 0; r < h / 2; ++r) std::memcpy(yuv.ptr(h + r), data.data() + chroma + static_cast<std::size_t>(r) * stride, cols);
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
    return bgr;
}

struct Output {
    const char* why;
    CameraBoardSocket socket;
    int width, height;
    ImgFrame::Type type;
};

std::ostream& operator<<(std::ostream& out, const Output& o) {
    return out << o.why;
}

class DisplayJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Output>> {};

TEST_P(DisplayJourneys, EachPictureShownIsACameraFrames) {
    const auto& o = GetParam();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(o.socket);
    auto* output = camera->requestOutput({o.width, o.height}, o.type, ImgResizeMode::CROP, 10.0f);
    auto display = pipeline.create<node::Display>("camera");
    auto windows = std::make_shared<KeptWindows>();
    display->setWindowSystem(windows);
    output->link(display->input);

    // The frames the camera sent, the last few kept, to find each picture shown among them.
    std::mutex mutex;
    std::deque<std::shared_ptr<ImgFrame>> sent;
    auto frames = output->createOutputQueue(8, false);
    frames->addCallback([&](std::shared_ptr<ADatatype> message) {
        auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
        if(!frame) return;
        const std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(frame);
        while(sent.size() > 32) sent.pop_front();
    });
    pipeline.start();

    const auto shown = windows->waitShown(4);
    ASSERT_GE(shown.size(), 4u) << "the window was given " << shown.size() << " pictures";
    // The overlay lines end above row 70; below it the picture is the frame's own.
    constexpr int Overlay = 70;
    for(std::size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(shown[i].first, "camera");
        const cv::Mat& picture = shown[i].second;
        ASSERT_EQ(picture.cols, o.width);
        ASSERT_EQ(picture.rows, o.height);
        bool found = false;
        // The frame may still be on its way to the test's queue: wait for it.
        test::waitUntil(
            [&] {
                const std::lock_guard<std::mutex> lock(mutex);
                for(const auto& frame : sent) {
                    const cv::Mat expected = pictureOf(*frame);
                    if(expected.size() != picture.size() || expected.type() != picture.type()) continue;
                    cv::Mat diff;
                    cv::absdiff(expected.rowRange(Overlay, o.height), picture.rowRange(Overlay, o.height), diff);
                    if(cv::countNonZero(diff.reshape(1)) == 0) found = true;
                }
                return found;
            },
            test::patience());
        EXPECT_TRUE(found) << "no frame of the camera has the picture shown (" << picture.cols << " x " << picture.rows << ", " << picture.channels()
                           << " channels)";
    }
    pipeline.stop();
}

const Output Outputs[] = {
    {"the colour camera's NV12 at 512 x 288", CameraBoardSocket::CAM_A, 512, 288, ImgFrame::Type::NV12},
    {"a mono camera's grey at 320 x 200", CameraBoardSocket::CAM_B, 320, 200, ImgFrame::Type::GRAY8},
};

std::string outputName(const ::testing::TestParamInfo<Output>& info) {
    const char* names[] = {"Nv12Colour", "GreyMono"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Types, DisplayJourneys, ::testing::ValuesIn(Outputs), outputName);

}  // namespace
}  // namespace zel
