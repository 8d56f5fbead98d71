// Stitching as a user sets it up, on the emulated device and on the host: two and three cameras
// turned apart by their calibration, outputs of sizes, rates and frame types of their own, a
// calibration that leaves a camera out. The oracle is OpenCV: each camera's frame of the
// panorama's group (a grey one as its 3-channel picture) through cv::warpPerspective by the plane
// panorama's homography K_pano R K^-1, with R and K read from the device's calibration (not from
// the frames), the warp scale the median focal length, and each later input covering the earlier
// ones (direct composition).
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/LogMessage.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Stitching.hpp"

namespace zel {
namespace {

using node::Stitching;

// The emulator's built-in description, as it prints it.
nlohmann::json builtInDescription() {
    const std::string command = test::Emulator::program() + " --print-description";
    FILE* pipe = popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string text;
    std::array<char, 4096> chunk{};
    while(const std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) text.append(chunk.data(), n);
    pclose(pipe);
    return nlohmann::json::parse(text);
}

nlohmann::json yaw(double degrees) {
    const double a = degrees * CV_PI / 180.0;
    return nlohmann::json::array({{std::cos(a), 0.0, std::sin(a)}, {0.0, 1.0, 0.0}, {-std::sin(a), 0.0, std::cos(a)}});
}

// The running calibration with the right camera (CAM_C) turned `degrees` about the vertical
// against the centre camera (CAM_A) and the left one (CAM_B, chained to CAM_C) as far the other
// way; the cameras stand as their calibration says. `withoutLeft` drops CAM_B's entry.
nlohmann::json turnedRig(double degrees, bool withoutLeft) {
    nlohmann::json description = builtInDescription();
    nlohmann::json cameras = nlohmann::json::array();
    for(auto entry : description["calibration"]["running"]["cameraData"]) {
        const int socket = entry[0].get<int>();
        if(socket == 2) entry[1]["extrinsics"]["rotationMatrix"] = yaw(degrees);
        if(socket == 1) entry[1]["extrinsics"]["rotationMatrix"] = yaw(-2.0 * degrees);
        if(socket == 1 && withoutLeft) continue;
        cameras.push_back(entry);
    }
    // The device holds the same calibration in use and in its EEPROM areas, which the host reads.
    const nlohmann::json stated = {{"cameraData", cameras}};
    return {{"platform", "QEL4"}, {"calibration", {{"running", stated}, {"user", stated}, {"factory", stated}}}};
}

struct Input {
    CameraBoardSocket socket;
    int width, height;
    float fps;
    ImgFrame::Type type = ImgFrame::Type::BGR888i;
};

struct StitchCase {
    const char* name;
    const char* why;
    bool onHost;
    std::vector<Input> inputs;
    bool withoutLeft = false;  // CAM_B has no calibration: no panorama, said in the node's words
};

std::ostream& operator<<(std::ostream& out, const StitchCase& c) {
    return out << c.name;
}

// The frames each camera sent, the last few kept, to find the ones a panorama was made of.
class Frames {
   public:
    void attach(MessageQueue& queue, CameraBoardSocket socket) {
        queue.addCallback([this, socket](std::shared_ptr<ADatatype> message) {
            auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
            if(!frame) return;
            const std::lock_guard<std::mutex> lock(mutex_);
            auto& kept = frames_[socket];
            kept.push_back(frame);
            ++seen_[socket];
            while(kept.size() > 32) kept.pop_front();
            arrived_.notify_all();
        });
    }
    /// The frame of `socket` taken nearest to `at` (device time), once one later than it came.
    std::shared_ptr<ImgFrame> nearest(CameraBoardSocket socket, std::chrono::steady_clock::time_point at, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] {
            const auto& kept = frames_[socket];
            return !kept.empty() && kept.back()->getTimestampDevice() >= at;
        });
        std::shared_ptr<ImgFrame> best;
        for(const auto& frame : frames_[socket]) {
            const auto gap = [&](const std::shared_ptr<ImgFrame>& f) { return std::abs((f->getTimestampDevice() - at).count()); };
            if(!best || gap(frame) < gap(best)) best = frame;
        }
        return best;
    }

    std::size_t seen(CameraBoardSocket socket) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_[socket];
    }

   private:
    std::mutex mutex_;
    std::map<CameraBoardSocket, std::size_t> seen_;
    std::condition_variable arrived_;
    std::map<CameraBoardSocket, std::deque<std::shared_ptr<ImgFrame>>> frames_;
};

cv::Matx33d toCv(const std::vector<std::vector<float>>& m) {
    cv::Matx33d out;
    for(int r = 0; r < 3; ++r)
        for(int c = 0; c < 3; ++c) out(r, c) = m.at(r).at(c);
    return out;
}

// A CROP output's camera matrix: the sensor scaled until it covers the output, the overhang cut
// evenly on both sides.
cv::Matx33d croppedIntrinsics(const CalibrationHandler& calibration, const Input& input) {
    const auto [stored, w0, h0] = calibration.getDefaultIntrinsics(input.socket);
    const double s = std::max(static_cast<double>(input.width) / w0, static_cast<double>(input.height) / h0);
    cv::Matx33d k = toCv(stored);
    for(int c = 0; c < 3; ++c) {
        k(0, c) *= s;
        k(1, c) *= s;
    }
    k(0, 2) -= (w0 * s - input.width) / 2.0;
    k(1, 2) -= (h0 * s - input.height) / 2.0;
    return k;
}

class StitchingJourneys : public ::testing::TestWithParam<StitchCase> {};

TEST_P(StitchingJourneys, ThePanoramaIsEachCameraThroughItsCalibration) {
    const StitchCase& c = GetParam();
    test::quietDevice();
    test::EmulatorOptions options;
    options.description = turnedRig(20.0, c.withoutLeft);
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    std::mutex logMutex;
    std::vector<std::string> records;
    device->addLogCallback([&](LogMessage m) {
        const std::lock_guard<std::mutex> lock(logMutex);
        records.push_back(m.text);
    });

    Pipeline pipeline(device);
    Frames frames;
    std::vector<Node::Output*> sources;
    for(const auto& input : c.inputs) {
        auto camera = pipeline.create<node::Camera>()->build(input.socket);
        auto* output = camera->requestOutput({input.width, input.height}, input.type, ImgResizeMode::CROP, input.fps);
        frames.attach(*output->createOutputQueue(4, false), input.socket);
        sources.push_back(output);
    }
    auto stitching = pipeline.create<Stitching>();
    stitching->setRunOnHost(c.onHost);
    stitching->build(sources);
    stitching->setUseInputCalibration(true);
    stitching->setCameraModel(CameraModel::PERSPECTIVE);
    stitching->setSeamFinder(StitchingProperties::SeamFinder::NONE);
    auto panoramas = stitching->out.createOutputQueue(4, false);
    pipeline.start();

    if(c.withoutLeft) {
        // Every group is refused for the camera that states no pose; the pipeline goes on.
        const std::string reason = "Calibrated panorama stitching rejected the current input group: Calibrated panorama stitching needs a destination device ID, but input 0 has none";
        const auto said = [&] {
            const std::lock_guard<std::mutex> lock(logMutex);
            return std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.find(reason) != std::string::npos; });
        };
        if(!c.onHost) {
            EXPECT_TRUE(test::waitUntil(said, 2 * test::patience())) << "the device did not say \"" << reason << "\"";
        }
        // Twenty captures on, still no panorama.
        const std::size_t from = frames.seen(c.inputs[0].socket);
        EXPECT_TRUE(test::waitUntil([&] { return frames.seen(c.inputs[0].socket) >= from + 20; }, 2 * test::patience()));
        EXPECT_FALSE(panoramas->tryGet<ImgFrame>()) << "a panorama without the left camera's pose";
        EXPECT_TRUE(pipeline.isRunning());
        pipeline.stop();
        return;
    }

    const auto calibration = device->readCalibration();
    bool timedOut = false;
    // The first panorama may come from a group the cameras' queues missed; the second is compared.
    std::shared_ptr<ImgFrame> panorama;
    for(int i = 0; i < 2; ++i) panorama = panoramas->get<ImgFrame>(2 * test::patience(), timedOut);
    ASSERT_TRUE(panorama) << "no panorama\n" << emulator.log();
    ASSERT_EQ(panorama->getType(), ImgFrame::Type::BGR888i);
    const cv::Mat actual = panorama->getCvFrame().clone();
    const auto kp = panorama->transformation.getIntrinsicMatrix();

    // The warp scale is the median focal length of the outputs.
    std::vector<double> focals;
    for(const auto& input : c.inputs) focals.push_back(croppedIntrinsics(calibration, input)(0, 0));
    std::sort(focals.begin(), focals.end());
    const std::size_t n = focals.size();
    const double median = n % 2 == 1 ? focals[n / 2] : (focals[n / 2 - 1] + focals[n / 2]) / 2.0;
    EXPECT_NEAR(kp[0][0], median, 0.01 * median);
    EXPECT_NEAR(kp[1][1], median, 0.01 * median);
    const cv::Matx33d pano(median, 0, kp[0][2], 0, median, kp[1][2], 0, 0, 1);
    EXPECT_EQ(panorama->transformation.getExtrinsics().toCameraSocket, CameraBoardSocket::CAM_A) << "the panorama is stated in the rig's origin camera";

    // Each input through its homography; later inputs cover earlier ones. Compared away from every
    // footprint's edge, where the masks' rounding and the border samples differ.
    cv::Mat expected(actual.size(), CV_8UC3, cv::Scalar::all(0)), comparable(actual.size(), CV_8UC1, cv::Scalar(255));
    for(std::size_t i = 0; i < c.inputs.size(); ++i) {
        const auto& input = c.inputs[i];
        const auto frame = frames.nearest(input.socket, panorama->getTimestampDevice(), 2 * test::patience());
        ASSERT_TRUE(frame) << "no frame of camera " << static_cast<int>(input.socket);
        if(i == 0) {
            EXPECT_EQ(frame->getSequenceNum(), panorama->getSequenceNum()) << "the panorama carries the first input's capture";
        }
        const cv::Matx33d k = croppedIntrinsics(calibration, input);
        const auto extrinsics = calibration.getCameraExtrinsics(input.socket, CameraBoardSocket::CAM_A);
        cv::Matx33d r;
        for(int a = 0; a < 3; ++a)
            for(int b = 0; b < 3; ++b) r(a, b) = extrinsics.at(a).at(b);
        const cv::Matx33d h = pano * r * k.inv();
        // The panorama's transformation carries a far point back to where the camera saw it (1 km:
        // the cameras' few centimetres apart make no pixel there).
        const cv::Vec3d centre = h * cv::Vec3d(input.width / 2.0, input.height / 2.0, 1.0);
        const Point2f seen =
            panorama->transformation.projectPointTo(frame->transformation, Point2f(static_cast<float>(centre[0] / centre[2]), static_cast<float>(centre[1] / centre[2])), 1e6f);
        EXPECT_NEAR(seen.x, input.width / 2.0, 1.5) << "camera " << static_cast<int>(input.socket);
        EXPECT_NEAR(seen.y, input.height / 2.0, 1.5) << "camera " << static_cast<int>(input.socket);
        ASSERT_EQ(frame->getType(), input.type) << "camera " << static_cast<int>(input.socket);
        // A grey camera is stitched as the 3-channel picture of its grey values.
        cv::Mat picture = frame->getCvFrame();
        if(picture.channels() == 1) cv::cvtColor(picture.clone(), picture, cv::COLOR_GRAY2BGR);
        cv::Mat warped, footprint, inner, outer;
        cv::warpPerspective(picture, warped, cv::Mat(h), actual.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::warpPerspective(cv::Mat(input.height, input.width, CV_8UC1, cv::Scalar(255)), footprint, cv::Mat(h), actual.size(), cv::INTER_NEAREST,
                            cv::BORDER_CONSTANT);
        warped.copyTo(expected, footprint);
        cv::erode(footprint, inner, cv::Mat(), cv::Point(-1, -1), 3);
        cv::dilate(footprint, outer, cv::Mat(), cv::Point(-1, -1), 3);
        comparable.setTo(0, inner != outer);
    }
    cv::Mat covered;
    cv::cvtColor(expected, covered, cv::COLOR_BGR2GRAY);
    comparable.setTo(0, covered == 0);
    ASSERT_GT(cv::countNonZero(comparable), cv::countNonZero(covered) / 2) << "the footprints' edges leave too little of the panorama to compare";
    // Outside every footprint the canvas is black.
    cv::Mat outside;
    cv::dilate(covered, outside, cv::Mat(), cv::Point(-1, -1), 3);
    cv::Mat actualGrey;
    cv::cvtColor(actual, actualGrey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::countNonZero(actualGrey & (outside == 0)), 0) << "the panorama shows something where no camera looks";
    cv::Mat diff;
    cv::absdiff(actual, expected, diff);
    const cv::Scalar mean = cv::mean(diff, comparable);
    EXPECT_LE((mean[0] + mean[1] + mean[2]) / 3.0, 2.0) << "the panorama differs from the cameras' frames through their calibration";
    // The canvas is the footprints' bounding box.
    cv::Rect box = cv::boundingRect(covered);
    EXPECT_NEAR(box.width, actual.cols, 3);
    EXPECT_NEAR(box.height, actual.rows, 3);
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Rigs,
    StitchingJourneys,
    ::testing::Values(StitchCase{"TwoOnDevice", "the turned pair at 480 x 300, stitched on the device", false, {{CameraBoardSocket::CAM_B, 480, 300, 10.0f}, {CameraBoardSocket::CAM_C, 480, 300, 10.0f}}},
                      StitchCase{"ThreeOnHost", "left, centre and right of sizes of their own, on the host", true,
                                 {{CameraBoardSocket::CAM_B, 480, 300, 10.0f}, {CameraBoardSocket::CAM_A, 400, 300, 10.0f}, {CameraBoardSocket::CAM_C, 320, 200, 10.0f}}},
                      StitchCase{"ThreeOnDeviceTwoRates", "the right camera at half the others' rate, on the device", false,
                                 {{CameraBoardSocket::CAM_B, 320, 200, 10.0f}, {CameraBoardSocket::CAM_A, 320, 180, 10.0f}, {CameraBoardSocket::CAM_C, 320, 200, 5.0f}}},
                      StitchCase{"SizesAndTypesOfTheirOwnOnHost", "a grey left camera, an NV12 centre and a BGR right, each of its own size, on the host", true,
                                 {{CameraBoardSocket::CAM_B, 480, 300, 10.0f, ImgFrame::Type::GRAY8},
                                  {CameraBoardSocket::CAM_A, 400, 300, 10.0f, ImgFrame::Type::NV12},
                                  {CameraBoardSocket::CAM_C, 320, 200, 10.0f, ImgFrame::Type::BGR888i}}},
                      StitchCase{"SizesAndTypesOfTheirOwnOnDevice", "the same cameras stitched on the device", false,
                                 {{CameraBoardSocket::CAM_B, 480, 300, 10.0f, ImgFrame::Type::GRAY8},
                                  {CameraBoardSocket::CAM_A, 400, 300, 10.0f, ImgFrame::Type::NV12},
                                  {CameraBoardSocket::CAM_C, 320, 200, 10.0f, ImgFrame::Type::BGR888i}}},
                      StitchCase{"UncalibratedLeftOnDevice", "the left camera is missing from the calibration", false,
                                 {{CameraBoardSocket::CAM_B, 320, 200, 10.0f}, {CameraBoardSocket::CAM_C, 320, 200, 10.0f}}, true},
                      StitchCase{"UncalibratedLeftOnHost", "the same on the host", true,
                                 {{CameraBoardSocket::CAM_B, 320, 200, 10.0f}, {CameraBoardSocket::CAM_C, 320, 200, 10.0f}}, true}),
    [](const ::testing::TestParamInfo<StitchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
