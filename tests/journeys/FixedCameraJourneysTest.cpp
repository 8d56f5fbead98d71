// Oracles: the scene rendered through each frame's own intrinsics at the frame's own time, with the
// frame's bytes decoded here from its stride and plane offsets by OpenCV's cvtColor; OpenCV's resize
// of the ISP frame of the same sensor frame for the preview; the sizes of the sensor resolution table;
// the centred crop or stretch each output shows, computed here. The fixed-output colour and mono
// cameras as a user sets them up, on both device generations: preview, video, still, ISP and raw
// outputs of the colour camera, out and raw of the mono camera.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/Scene.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "support/SceneView.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/pipeline/node/MonoCamera.hpp"

namespace zel {
namespace {

using Type = ImgFrame::Type;
using ColorResolution = ColorCameraProperties::SensorResolution;
using MonoResolution = MonoCameraProperties::SensorResolution;
using ColorOrder = ColorCameraProperties::ColorOrder;

// Sizes are in pixels. ColorCase also uses the pair -1, -1 to say that no size is set by hand.
struct Size {
    int width, height;
};

// What one output must deliver.
struct Expected {
    Size size;
    Type type;
    // Bytes per row of the first plane. decoded() takes the other planes at this same stride,
    // except the U and V planes of YUV420p, which it reads at half of it.
    std::uint32_t stride;
    // The part of the sensor it shows: the centred crop of its own aspect, or all of it stretched.
    bool stretched = false;
};

// The frame's bytes as BGR (grey for a grey frame, the 8-bit mosaic for a raw one), decoded from its
// own stride and plane offsets.
cv::Mat decoded(const ImgFrame& frame) {
    // Each picture returned here is a copy, so it stays valid after the frame is released, and its
    // rows are packed without the frame's padding.
    const int w = static_cast<int>(frame.getWidth()), h = static_cast<int>(frame.getHeight());
    const auto data = frame.getData();
    const std::uint8_t* bytes = data.data();
    const std::size_t stride = frame.getStride();
    // Copies one plane out of the payload. The const_cast is there because cv::Mat takes a
    // non-const pointer; nothing is written through it, as the clone is made at once. The clone is
    // also continuous, which the reshape of the YUV420p planes relies on.
    const auto plane = [&](std::uint32_t offset, int rows, int cols, int type, std::size_t rowBytes) {
        // The last row counts with its pixels alone, not its padding, so a payload that ends right
        // after the last pixel passes. For 300 x 300 interleaved BGR at offset 0 and stride 900
        // this is 900 * 299 + 300 * 3 = 270000 bytes. The check comes before the cv::Mat is made
        // because that constructor can't know how long the buffer is.
        const std::size_t need = offset + rowBytes * static_cast<std::size_t>(rows - 1) + static_cast<std::size_t>(cols) * CV_ELEM_SIZE(type);
        if(need > data.size()) throw std::runtime_error("the frame's planes reach past its payload");
        return cv::Mat(rows, cols, type, const_cast<std::uint8_t*>(bytes + offset), rowBytes).clone();
    };
    cv::Mat bgr;
    switch(frame.getType()) {
        case Type::GRAY8:
            return plane(frame.fb.p1Offset, h, w, CV_8UC1, stride);
        case Type::BGR888i:
            return plane(frame.fb.p1Offset, h, w, CV_8UC3, stride);
        case Type::RGB888i:
            cv::cvtColor(plane(frame.fb.p1Offset, h, w, CV_8UC3, stride), bgr, cv::COLOR_RGB2BGR);
            return bgr;
        case Type::BGR888p:
        case Type::RGB888p: {
            std::vector<cv::Mat> planes{plane(frame.fb.p1Offset, h, w, CV_8UC1, stride), plane(frame.fb.p2Offset, h, w, CV_8UC1, stride),
                                        plane(frame.fb.p3Offset, h, w, CV_8UC1, stride)};
            // The first plane holds red for RGB888p, so the outer two change places before the
            // merge and the result is BGR in both cases.
            if(frame.getType() == Type::RGB888p) std::swap(planes[0], planes[2]);
            cv::merge(planes, bgr);
            return bgr;
        }
        case Type::BGRF16F16F16i:
        case Type::RGBF16F16F16i:
        case Type::BGRF16F16F16p:
        case Type::RGBF16F16F16p: {
            // Half floats holding 0 to 255, interleaved or one plane per channel.
            const bool interleaved = frame.getType() == Type::BGRF16F16F16i || frame.getType() == Type::RGBF16F16F16i;
            cv::Mat halves;
            if(interleaved) {
                halves = plane(frame.fb.p1Offset, h, w, CV_16FC3, stride);
            } else {
                cv::merge(std::vector<cv::Mat>{plane(frame.fb.p1Offset, h, w, CV_16FC1, stride), plane(frame.fb.p2Offset, h, w, CV_16FC1, stride),
                                               plane(frame.fb.p3Offset, h, w, CV_16FC1, stride)},
                          halves);
            }
            cv::Mat floats;
            halves.convertTo(floats, CV_32FC3);
            // The conversion to 8 bits rounds and saturates, so a value slightly above 255 stays
            // white instead of wrapping to black.
            floats.convertTo(bgr, CV_8UC3);
            if(frame.getType() == Type::RGBF16F16F16i || frame.getType() == Type::RGBF16F16F16p) cv::cvtColor(bgr, bgr, cv::COLOR_RGB2BGR);
            return bgr;
        }
        case Type::NV12: {
            // cvtColor wants luma and chroma in one matrix of h * 3 / 2 rows, while the frame may
            // keep them at unrelated offsets. At 1920 x 1080 that is 1620 rows: 0 to 1079 luma,
            // 1080 to 1619 the interleaved chroma. The height has to be even.
            cv::Mat packed(h * 3 / 2, w, CV_8UC1);
            plane(frame.fb.p1Offset, h, w, CV_8UC1, stride).copyTo(packed.rowRange(0, h));
            plane(frame.fb.p2Offset, h / 2, w, CV_8UC1, stride).copyTo(packed.rowRange(h, h * 3 / 2));
            cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_NV12);
            return bgr;
        }
        case Type::YUV420p: {
            cv::Mat packed(h * 3 / 2, w, CV_8UC1);
            plane(frame.fb.p1Offset, h, w, CV_8UC1, stride).copyTo(packed.rowRange(0, h));
            // The I420 layout stores the quarter-size planes as full-width rows, so h / 2 rows of
            // w / 2 samples are relabelled as h / 4 rows of w. At 1920 x 1080, 540 rows of 960
            // become 270 rows of 1920. This needs a height divisible by 4; otherwise the element
            // counts don't match and reshape throws.
            const cv::Mat u = plane(frame.fb.p2Offset, h / 2, w / 2, CV_8UC1, stride / 2).reshape(1, h / 4);
            const cv::Mat v = plane(frame.fb.p3Offset, h / 2, w / 2, CV_8UC1, stride / 2).reshape(1, h / 4);
            // U goes before V, as COLOR_YUV2BGR_I420 expects; the other order would exchange blue
            // and red tints.
            u.copyTo(packed.rowRange(h, h + h / 4));
            v.copyTo(packed.rowRange(h + h / 4, h * 3 / 2));
            cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_I420);
            return bgr;
        }
        case Type::RAW10: {
            // Ten bits in the low bits of each little-endian 16-bit sample.
            cv::Mat samples = plane(frame.fb.p1Offset, h, w, CV_16UC1, stride), eight;
            // Dividing by 4 brings 0 to 1023 down to the 8-bit range: 512 becomes 128, and 1023
            // gives 255.75, which rounds up and saturates at 255.
            samples.convertTo(eight, CV_8UC1, 1.0 / 4.0);
            return eight;
        }
        default:
            throw std::runtime_error("no decoder for frame type " + ImgFrame::typeToString(frame.getType()));
    }
}

// The scene at the frame's time as its sensor sees it through the intrinsics the frame states,
// in the form the frame's type carries it: BGR, grey (OpenCV's), or an RGGB mosaic for raw.
cv::Mat sceneOf(const CalibrationHandler& calibration, CameraBoardSocket socket, const ImgFrame& frame, bool mono) {
    const auto camera = test::sceneViewThrough(calibration, socket, frame);
    // The moment comes from the sequence number and rate the frame carries, not from its
    // timestamps, so a frame with the wrong number is compared with the scene of another moment.
    const cv::Mat bgr = emulator::Scene::render(camera, emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps));
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    // This has to come before the look at the type: the mono camera's raw frames are compared with
    // the plain grey picture, and would otherwise get the colour mosaic below.
    if(mono) return grey;
    if(frame.getType() == Type::GRAY8) return grey;
    if(frame.getType() != Type::RAW10) return bgr;
    cv::Mat mosaic(bgr.rows, bgr.cols, CV_8UC1);
    for(int y = 0; y < bgr.rows; ++y) {
        for(int x = 0; x < bgr.cols; ++x) {
            // The channel index is into BGR, so 2 is red and 0 is blue. Even rows read R G R G and
            // odd rows G B G B.
            const int channel = (y % 2 == 0 && x % 2 == 0) ? 2 : (y % 2 == 1 && x % 2 == 1) ? 0 : 1;
            mosaic.at<std::uint8_t>(y, x) = bgr.at<cv::Vec3b>(y, x)[channel];
        }
    }
    return mosaic;
}

// Mean absolute difference per channel after both are smoothed over a few pixels (chroma of
// subsampled formats is shared by a 2 x 2 block).
double smoothedDifference(const cv::Mat& a, const cv::Mat& b) {
    // Smoothing first lets differences of opposite sign in neighbouring pixels cancel, while a
    // wrong colour or a shifted picture remains. Both pictures must have the same size and type,
    // or absdiff throws.
    cv::Mat sa, sb, diff;
    cv::blur(a, sa, cv::Size(5, 5));
    cv::blur(b, sb, cv::Size(5, 5));
    cv::absdiff(sa, sb, diff);
    const cv::Scalar m = cv::mean(diff);
    // cv::mean leaves the channels a picture doesn't have at 0, so the sum of four works for grey
    // and colour alike. Channel means of 1, 2 and 3 give 2.0; a grey mean of 1.5 stays 1.5.
    return (m[0] + m[1] + m[2] + m[3]) / diff.channels();
}

// How far the frame may differ from the scene: the colour formats that share chroma among pixels
// differ most.
double toleranceOf(Type type) {
    // The limits are in grey levels of 0 to 255.
    return type == Type::NV12 || type == Type::YUV420p ? 2.5 : 1.0;
}

// The part of a `sensor`-sized picture an output of `expected` shows.
cv::Rect2d regionOf(const Size& sensor, const Expected& expected) {
    if(expected.stretched) return {0, 0, static_cast<double>(sensor.width), static_cast<double>(sensor.height)};
    // The crop keeps the full extent of the sensor in one direction and cuts the other. A 300 x
    // 300 output of a 1920 x 1080 sensor is narrower than the sensor, so it shows 1080 x 1080 at
    // (420, 0). A 1920 x 1080 output of a 1280 x 800 sensor is wider, so it shows 1280 x 720 at
    // (0, 40). With equal aspects the result is the whole sensor.
    const double aspect = static_cast<double>(expected.size.width) / expected.size.height;
    const double sensorAspect = static_cast<double>(sensor.width) / sensor.height;
    const double w = aspect > sensorAspect ? sensor.width : sensor.height * aspect;
    const double h = aspect > sensorAspect ? sensor.width / aspect : sensor.height;
    return {(sensor.width - w) / 2, (sensor.height - h) / 2, w, h};
}

// One output of the camera: its size, type and stride, its source and source intrinsics, its
// pixels against the scene, its points on the sensor, and its rate against the frame before.
void checkFrame(const std::string& output,
                ImgFrame& frame,
                const Expected& expected,
                const Size& sensor,
                float fps,
                const CalibrationHandler& calibration,
                CameraBoardSocket socket,
                bool mono,
                const std::shared_ptr<ImgFrame>& previous) {
    SCOPED_TRACE(output + " frame " + std::to_string(frame.getSequenceNum()));
    // Size and type are fatal because the decoding and the comparison below depend on them; the
    // metadata checks that follow go on after a failure, to report as much as they can. A fatal
    // failure leaves this function alone, and the caller's loop continues.
    ASSERT_EQ(frame.getWidth(), static_cast<unsigned>(expected.size.width));
    ASSERT_EQ(frame.getHeight(), static_cast<unsigned>(expected.size.height));
    ASSERT_EQ(frame.getType(), expected.type) << ImgFrame::typeToString(frame.getType());
    EXPECT_EQ(frame.getStride(), expected.stride);
    EXPECT_EQ(frame.getInstanceNum(), static_cast<unsigned>(socket));
    // The source is the sensor, not the ISP's picture: with the 4056 x 3040 sensor halved to 2028
    // x 1520, a frame must still state 4056 x 3040.
    EXPECT_EQ(frame.getSourceWidth(), static_cast<unsigned>(sensor.width));
    EXPECT_EQ(frame.getSourceHeight(), static_cast<unsigned>(sensor.height));
    EXPECT_FLOAT_EQ(frame.cam.fps, fps);

    // The source intrinsics are the calibration's at the sensor's size.
    const auto stated = frame.transformation.getSourceIntrinsicMatrix();
    const auto calibrated = calibration.getCameraIntrinsics(socket, sensor.width, sensor.height);
    for(int i = 0; i < 2; ++i) {
        // The tolerance is one percent of the calibrated value, but at least 0.01, so entries that
        // are zero can be compared too. A value of 1500 may be off by 15. The last row of the
        // matrix is not compared.
        for(int j = 0; j < 3; ++j) EXPECT_NEAR(stated[i][j], calibrated[i][j], 1e-2 * std::max(1.0f, std::abs(calibrated[i][j]))) << "K[" << i << "][" << j << "]";
    }

    // Output points land on the sensor where the crop or stretch puts them.
    const cv::Rect2d region = regionOf(sensor, expected);
    // The centre alone would not show a wrong scale, and the two points off it have unequal x and
    // y, so exchanged axes show as well. For a 300 x 300 crop of 1920 x 1080, the fractions (0.1,
    // 0.2) are output point (30, 60) and must land near (420 + 108, 216) = (528, 216) on the
    // sensor, within 2 pixels.
    for(const auto& p : {cv::Point2d(0.5, 0.5), cv::Point2d(0.1, 0.2), cv::Point2d(0.9, 0.8)}) {
        const Point2f at(static_cast<float>(p.x * expected.size.width), static_cast<float>(p.y * expected.size.height));
        const Point2f got = frame.transformation.invTransformPoint(at);
        EXPECT_NEAR(got.x, region.x + p.x * region.width, 2.0) << "output point (" << at.x << ", " << at.y << ")";
        EXPECT_NEAR(got.y, region.y + p.y * region.height, 2.0) << "output point (" << at.x << ", " << at.y << ")";
    }

    // Frames lie whole periods of the rate apart.
    if(previous) {
        // The queues are created as non-blocking, so frames may be dropped between two reads and a
        // gap of several periods is accepted: 0.3 s at 10 fps is 3.0. The lower bound rejects a
        // repeated or older frame, whose distance of 0 or less could also be a whole number. The
        // first frame of an output has no predecessor and skips this.
        const double periods = std::chrono::duration<double>(frame.getTimestampDevice() - previous->getTimestampDevice()).count() * fps;
        EXPECT_GE(periods, 0.99);
        EXPECT_NEAR(periods, std::round(periods), 0.01);
    }

    const cv::Mat actual = decoded(frame);
    const cv::Mat expectedPixels = sceneOf(calibration, socket, frame, mono);
    // Both must be one-channel or both three-channel 8-bit pictures for the subtraction to work.
    ASSERT_EQ(actual.type(), expectedPixels.type());
    EXPECT_LE(smoothedDifference(actual, expectedPixels), toleranceOf(frame.getType()));
}

std::shared_ptr<ImgFrame> next(MessageQueue& queue, const std::string& what) {
    return test::expectMessage<ImgFrame>(queue, what);
}

// Reads `count` frames of each queue in turn, checking each.
struct Output {
    // More than a label for messages: the colour camera's test picks the frames it keeps by the
    // names "isp" and "preview".
    std::string name;
    std::shared_ptr<MessageQueue> queue;
    Expected expected;
};

// Three frames give two distances between timestamps to check for each output.
constexpr int FramesPerOutput = 3;

// Returned on the heap because the fixtures can create it only in SetUp, once the platform of
// their parameter is known.
std::unique_ptr<test::Emulator> emulatorOf(const char* platform) {
    test::EmulatorOptions options;
    options.description = {{"platform", platform}};
    return std::make_unique<test::Emulator>(options);
}

// ---------------------------------------------------------------------------------------------
// The colour camera.

struct ColorCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    const char* why;
    const char* platform;
    ColorResolution resolution;
    // Numerator and denominator; without a value the test doesn't call setIspScale and the camera
    // keeps its default.
    std::optional<std::pair<int, int>> ispScale;
    Size preview;
    // False means the whole sensor is squeezed into the preview, which the test passes on as
    // Expected::stretched.
    bool keepAspect;
    // The order, the layout and the half-float switch together decide previewType: RGB, planar and
    // half float give RGBF16F16F16p.
    ColorOrder order;
    bool interleaved;
    bool fp16;
    // The test calls the setter only for a positive width, so -1 leaves the choice to the camera;
    // what it must choose stands in videoOut and stillOut.
    Size video;  // -1, -1: derived
    Size still;  // -1, -1: derived
    float fps;
    bool readRaw;
    // What the table and the scale give.
    Size sensor, isp, videoOut, stillOut;
    Type previewType;
};

// GoogleTest prints the parameter with this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ColorCase& c) {
    return out << c.why;
}

// The rows are filled by position, so a field added to ColorCase in the middle shifts the values
// after it in every row.
const ColorCase ColorCases[] = {
    {"Qel2Default1080pBgrInterleaved",
     "QEL2, the 1080p sensor as it comes, a square preview cropped from the middle, interleaved BGR",
     "QEL2", ColorResolution::RES_1920X1080, std::nullopt, {300, 300}, true, ColorOrder::BGR, true, false, {-1, -1}, {-1, -1}, 10.0f, false,
     {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, Type::BGR888i},
    {"Qel4Half4056StretchedRgbPlanar",
     "QEL4, the 12 MP sensor halved by the ISP (sizes from the table's maxima, halved and rounded up), a stretched planar RGB preview",
     "QEL4", ColorResolution::RES_4056X3040, std::make_pair(1, 2), {416, 416}, false, ColorOrder::RGB, false, false, {-1, -1}, {-1, -1}, 5.0f, false,
     {4056, 3040}, {2028, 1520}, {1920, 1080}, {2016, 1520}, Type::RGB888p},
    {"Qel2Small720pRawBgrPlanar",
     "QEL2, the 720p sensor with its raw output, a still larger than the sensor (the table's 1080p maximum), planar BGR at 15 fps",
     "QEL2", ColorResolution::RES_1280X720, std::nullopt, {320, 240}, true, ColorOrder::BGR, false, false, {-1, -1}, {-1, -1}, 15.0f, true,
     {1280, 720}, {1280, 720}, {1280, 720}, {1920, 1080}, Type::BGR888p},
    {"Qel4ExplicitSizesRgbInterleaved",
     "QEL4, the ISP at two thirds, explicit video and still sizes (used unscaled), interleaved RGB",
     "QEL4", ColorResolution::RES_1920X1080, std::make_pair(2, 3), {256, 144}, true, ColorOrder::RGB, true, false, {1280, 720}, {640, 480}, 10.0f, false,
     {1920, 1080}, {1280, 720}, {1280, 720}, {640, 480}, Type::RGB888i},
    {"Qel4Sensor800pHalfFloatBgr",
     "QEL4, the 1280 x 800 sensor (a 1080p still from the table), a half-float interleaved BGR preview at 8 fps",
     "QEL4", ColorResolution::RES_1280X800, std::nullopt, {320, 200}, true, ColorOrder::BGR, true, true, {-1, -1}, {-1, -1}, 8.0f, false,
     {1280, 800}, {1280, 800}, {1280, 800}, {1920, 1080}, Type::BGRF16F16F16i},
    {"Qel2HalfFloatRgbPlanar",
     "QEL2, a half-float planar RGB preview, stretched",
     "QEL2", ColorResolution::RES_1920X1080, std::nullopt, {200, 200}, false, ColorOrder::RGB, false, true, {-1, -1}, {-1, -1}, 10.0f, false,
     {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, Type::RGBF16F16F16p},
};

// Bytes per row of the first plane without padding: three 8-bit channels take 3 bytes per pixel,
// three half floats 6, one half float or one 10-bit sample 2, and the rest 1. A half-float
// interleaved row of 320 pixels is 1920 bytes, a RAW10 row of 1280 is 2560.
std::uint32_t strideOf(Type type, int width) {
    switch(type) {
        case Type::BGR888i:
        case Type::RGB888i:
            return static_cast<std::uint32_t>(3 * width);
        case Type::BGRF16F16F16i:
        case Type::RGBF16F16F16i:
            return static_cast<std::uint32_t>(6 * width);
        case Type::RAW10:
        case Type::BGRF16F16F16p:
        case Type::RGBF16F16F16p:
            return static_cast<std::uint32_t>(2 * width);
        default:
            return static_cast<std::uint32_t>(width);
    }
}

// Every case gets an emulator of its own platform and a fresh connection to it, so no camera state
// carries over from one case to the next.
class ColorCameraJourneys : public ::testing::TestWithParam<ColorCase> {
   protected:
    void SetUp() override {
        test::quietDevice();
        emulator = emulatorOf(GetParam().platform);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        // The device goes first, while the emulator it is connected to is still there to end the
        // connection with.
        device.reset();
        emulator.reset();
    }
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

TEST_P(ColorCameraJourneys, EachOutputHasItsSizeTypeRateAndPicture) {
    const ColorCase& c = GetParam();
    // Read before the pipeline starts, and used as the reference for both the intrinsics and the
    // rendered scene.
    const CalibrationHandler calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::ColorCamera>();
    camera->setBoardSocket(CameraBoardSocket::CAM_A);
    camera->setResolution(c.resolution);
    if(c.ispScale) camera->setIspScale(c.ispScale->first, c.ispScale->second);
    camera->setPreviewSize(c.preview.width, c.preview.height);
    camera->setPreviewKeepAspectRatio(c.keepAspect);
    camera->setColorOrder(c.order);
    camera->setInterleaved(c.interleaved);
    camera->setFp16(c.fp16);
    if(c.video.width > 0) camera->setVideoSize(c.video.width, c.video.height);
    if(c.still.width > 0) camera->setStillSize(c.still.width, c.still.height);
    camera->setFps(c.fps);

    // What the host tells the user before anything runs.
    ASSERT_EQ(camera->getPreviewType(), c.previewType);
    EXPECT_EQ(camera->getResolutionSize(), std::make_tuple(c.sensor.width, c.sensor.height));
    EXPECT_EQ(camera->getIspSize(), std::make_tuple(c.isp.width, c.isp.height));
    EXPECT_EQ(camera->getVideoSize(), std::make_tuple(c.videoOut.width, c.videoOut.height));
    EXPECT_EQ(camera->getStillSize(), std::make_tuple(c.stillOut.width, c.stillOut.height));

    // The order matters: the comparison of preview and ISP frame below takes entries 0 and 2 by
    // index, so further outputs belong at the end. Only the preview can be stretched; the others
    // leave that field false and are expected as centred crops.
    std::vector<Output> outputs{
        {"preview", camera->preview.createOutputQueue(8, false), {c.preview, c.previewType, strideOf(c.previewType, c.preview.width), !c.keepAspect}},
        {"video", camera->video.createOutputQueue(4, false), {c.videoOut, Type::NV12, strideOf(Type::NV12, c.videoOut.width)}},
        {"isp", camera->isp.createOutputQueue(8, false), {c.isp, Type::YUV420p, strideOf(Type::YUV420p, c.isp.width)}},
    };
    if(c.readRaw) outputs.push_back({"raw", camera->raw.createOutputQueue(4, false), {c.sensor, Type::RAW10, strideOf(Type::RAW10, c.sensor.width)}});
    // Kept out of the list because a still is expected only after a capture request, and the loop
    // over the outputs would wait for one before any was sent.
    auto stills = camera->still.createOutputQueue(4, false);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();

    // Keyed by sequence number, so that a preview can be paired with the ISP frame of the same
    // exposure.
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> ispFrames;
    std::vector<std::shared_ptr<ImgFrame>> previews;
    // The outputs are read one after another while all of them keep producing; their queues don't
    // block, so an output waiting for its turn can't hold up the camera.
    for(auto& output : outputs) {
        std::shared_ptr<ImgFrame> previous;
        for(int i = 0; i < FramesPerOutput; ++i) {
            auto frame = next(*output.queue, output.name);
            checkFrame(output.name, *frame, output.expected, c.sensor, c.fps, calibration, CameraBoardSocket::CAM_A, false, previous);
            if(output.name == "isp") ispFrames[frame->getSequenceNum()] = frame;
            if(output.name == "preview") previews.push_back(frame);
            previous = frame;
        }
    }

    // The preview is the ISP frame of the same sensor frame, cropped or stretched and resized.
    {
        auto& isp = *outputs[2].queue;
        const auto preview = previews.back();
        while(ispFrames.find(preview->getSequenceNum()) == ispFrames.end()) {
            auto frame = next(isp, "the ISP frame of preview " + std::to_string(preview->getSequenceNum()));
            ispFrames[frame->getSequenceNum()] = frame;
        }
        const cv::Mat whole = decoded(*ispFrames.at(preview->getSequenceNum()));
        // Here the region is computed in the ISP picture's own pixels, not the sensor's. A 320 x
        // 240 preview of a 1280 x 720 ISP frame is its 960 x 720 part at (160, 0).
        const cv::Rect2d region = regionOf(c.isp, outputs[0].expected);
        // Rounding to the nearest pixel absorbs floating-point error: a plain cast would turn a
        // height of 719.9999 into 719.
        const cv::Rect r(static_cast<int>(std::lround(region.x)), static_cast<int>(std::lround(region.y)), static_cast<int>(std::lround(region.width)),
                         static_cast<int>(std::lround(region.height)));
        cv::Mat expected;
        // INTER_AREA averages the pixels each output pixel covers, so shrinking doesn't alias;
        // 1080 to 300 averages areas of 3.6 x 3.6.
        cv::resize(whole(r), expected, cv::Size(c.preview.width, c.preview.height), 0, 0, cv::INTER_AREA);
        // The scene's fine pattern rendered at the preview's size differs pixel by pixel from a
        // shrunk larger picture (and the ISP frame's chroma is subsampled); smoothed they agree.
        EXPECT_LE(smoothedDifference(decoded(*preview), expected), 9.0) << "preview " << preview->getSequenceNum() << " against its ISP frame";
    }

    // A still for each capture asked, each of its own sensor frame.
    std::shared_ptr<ImgFrame> firstStill;
    // The second request goes out only after the first still has arrived, so the two captures
    // can't be answered by one frame, and the second still must have the higher sequence number.
    for(int capture = 0; capture < 2; ++capture) {
        CameraControl control;
        control.setCaptureStill(true);
        controls->send(std::make_shared<CameraControl>(control));
        auto still = next(*stills, "still " + std::to_string(capture));
        // No previous frame is passed, as stills come on request and not at the camera's rate. A
        // still may be larger than the sensor: 1920 x 1080 from 1280 x 720 has the same aspect and
        // shows the whole sensor enlarged.
        checkFrame("still", *still, {c.stillOut, Type::NV12, strideOf(Type::NV12, c.stillOut.width)}, c.sensor, c.fps, calibration, CameraBoardSocket::CAM_A, false,
                   nullptr);
        if(firstStill) {
            EXPECT_GT(still->getSequenceNum(), firstStill->getSequenceNum());
        }
        firstStill = still;
    }
    pipeline.stop();
}

// Names the cases after their `name` field; GoogleTest would otherwise number them, and a filter
// on one case would change meaning when rows move.
INSTANTIATE_TEST_SUITE_P(Settings, ColorCameraJourneys, ::testing::ValuesIn(ColorCases), [](const ::testing::TestParamInfo<ColorCase>& info) {
    return std::string(info.param.name);
});

// ---------------------------------------------------------------------------------------------
// The mono camera.

struct MonoCase {
    const char* name;
    const char* why;
    const char* platform;
    CameraBoardSocket socket;
    MonoResolution resolution;
    float fps;
    // Also the size of both outputs, so regionOf gives the whole sensor in these cases and nothing
    // is cropped.
    Size sensor;
};

std::ostream& operator<<(std::ostream& out, const MonoCase& c) {
    return out << c.why;
}

const MonoCase MonoCases[] = {
    {"Qel2Left400p", "QEL2, the left sensor binned to 640 x 400 at 20 fps", "QEL2", CameraBoardSocket::CAM_B, MonoResolution::RES_640X400, 20.0f, {640, 400}},
    {"Qel4Right800p", "QEL4, the right sensor at its full 1280 x 800", "QEL4", CameraBoardSocket::CAM_C, MonoResolution::RES_1280X800, 10.0f, {1280, 800}},
    {"Qel2Left480p", "QEL2, 640 x 480, an aspect other than the calibration's, at 5 fps", "QEL2", CameraBoardSocket::CAM_B, MonoResolution::RES_640X480, 5.0f, {640, 480}},
    {"Qel4Left720p", "QEL4, 1280 x 720", "QEL4", CameraBoardSocket::CAM_B, MonoResolution::RES_1280X720, 15.0f, {1280, 720}},
};

// The same life cycle as the colour camera's fixture; it is a class of its own because the
// parameter type is part of the base class.
class MonoCameraJourneys : public ::testing::TestWithParam<MonoCase> {
   protected:
    void SetUp() override {
        test::quietDevice();
        emulator = emulatorOf(GetParam().platform);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

TEST_P(MonoCameraJourneys, OutAndRawHaveTheirSizeTypeRateAndPicture) {
    const MonoCase& c = GetParam();
    const CalibrationHandler calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::MonoCamera>();
    camera->setBoardSocket(c.socket);
    camera->setResolution(c.resolution);
    camera->setFps(c.fps);
    // Both outputs carry the same grey picture, as 8-bit pixels and as 10-bit samples: at 640
    // pixels their strides are 640 and 1280 bytes.
    std::vector<Output> outputs{
        {"out", camera->out.createOutputQueue(4, false), {c.sensor, Type::GRAY8, strideOf(Type::GRAY8, c.sensor.width)}},
        {"raw", camera->raw.createOutputQueue(4, false), {c.sensor, Type::RAW10, strideOf(Type::RAW10, c.sensor.width)}},
    };
    pipeline.start();
    for(auto& output : outputs) {
        std::shared_ptr<ImgFrame> previous;
        for(int i = 0; i < FramesPerOutput; ++i) {
            auto frame = next(*output.queue, output.name);
            // With `mono` true, the raw frame too is compared with the grey scene, without a
            // colour mosaic.
            checkFrame(output.name, *frame, output.expected, c.sensor, c.fps, calibration, c.socket, true, previous);
            previous = frame;
        }
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Settings, MonoCameraJourneys, ::testing::ValuesIn(MonoCases), [](const ::testing::TestParamInfo<MonoCase>& info) {
    return std::string(info.param.name);
});

}  // namespace
}  // namespace zel
