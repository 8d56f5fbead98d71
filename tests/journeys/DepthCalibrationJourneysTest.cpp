// Calibration as a user meets it while stereo depth streams from the emulated device: the device's
// calibration exported to JSON, edited by Python's json (the user's own tool), set on the running
// device, flashed, read back after a reopen, reset to the factory's; files that are no calibration
// refused in words; a DynamicCalibration's and an AutoCalibration's result applied to the running
// depth, and an AutoCalibration with one camera covered. Oracles: the scene's geometry
// (emulator/scene/Scene.hpp: the card 1 m and the wall 3 m away, seen from where the cameras truly
// stand), the pinhole relation depth = f B / d with the baseline Python reads from the exported
// file, and Python's json for the file contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "depthnodes/FrameCamera.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/Median.hpp"
#include "support/Oracle.hpp"
#include "support/QuietDevice.hpp"
#include "support/SceneView.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationConfig.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using Control = DynamicCalibrationControl;

constexpr std::uint32_t Width = 640;
constexpr std::uint32_t Height = 400;

double sceneTime(const ImgFrame& frame) {
    return emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : 10.0);
}

// The measured depth of a frame against the scene seen from `camera` (where the camera truly
// stands): the share of the pixels measured and the median of measured / true.
struct Scale {
    double filled = 0.0;
    double ratio = NAN;
    double medianError = 1.0;
};

Scale scaleOf(ImgFrame& depth, const emulator::PinholeCamera& camera) {
    const cv::Mat values = depth.getFrame();
    const double t = sceneTime(depth);
    std::vector<double> ratios;
    int considered = 0;
    // Columns near the left edge of a left-aligned frame have no partner within the search range.
    for(int v = 4; v < values.rows - 4; v += 2) {
        for(int u = 200; u < values.cols - 4; u += 2) {
            ++considered;
            const std::uint16_t measured = values.at<std::uint16_t>(v, u);
            if(measured == 0) continue;
            ratios.push_back(measured / (emulator::Scene::depthAt(camera, t, u, v) * 1000.0));
        }
    }
    Scale s;
    if(considered > 0) s.filled = static_cast<double>(ratios.size()) / considered;
    if(ratios.empty()) return s;
    s.ratio = test::median(ratios);
    for(auto& r : ratios) r = std::abs(r / s.ratio - 1.0);
    s.medianError = test::median(ratios);
    return s;
}

// A python3 script that edits a calibration JSON file as a user would: `argv[1]` in, `argv[2]` out.
std::string editWithPython(const fs::path& in, const fs::path& out, const std::string& edit) {
    const std::string script = "import json, sys\n"
                               "record = json.load(open(sys.argv[1]))\n"
                               "cams = {c[0]: c[1] for c in record['cameraData']}\n" +
                               edit + "\njson.dump(record, open(sys.argv[2], 'w'), indent=2)\n";
    return test::runPythonScript(script, {}, "'" + in.string() + "' '" + out.string() + "'");
}

class DepthCalibrationJourneys : public ::testing::Test {
   protected:
    void SetUp() override {
        test::quietDevice();
        scratch = fs::temp_directory_path() / ("zelvio-depth-calibration-" + std::to_string(::getpid()));
        fs::create_directories(scratch);
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    void start(test::EmulatorOptions options = {}) {
        emulator = std::make_unique<test::Emulator>(std::move(options));
        openDevice();
    }
    // A pipeline's stop closes its device: each pipeline opens the device anew.
    void openDevice() {
        device.reset();
        ASSERT_TRUE(emulator->waitListening()) << emulator->log();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }

    struct Stereo {
        std::shared_ptr<node::Camera> leftCamera, rightCamera;
        Node::Output* left = nullptr;
        Node::Output* right = nullptr;
        std::shared_ptr<node::StereoDepth> node;
    };
    // The left and right mono cameras at 640 x 400, 10 frames a second, into a StereoDepth whose
    // depth is seen from the rectified left camera.
    static Stereo stereoOn(Pipeline& pipeline) {
        Stereo s;
        s.leftCamera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        s.rightCamera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        s.left = s.leftCamera->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
        s.right = s.rightCamera->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
        s.node = pipeline.create<node::StereoDepth>();
        s.node->setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
        s.left->link(s.node->left);
        s.right->link(s.node->right);
        return s;
    }

    std::shared_ptr<ImgFrame> nextDepth(MessageQueue& queue) {
        auto frame = test::nextMessage<ImgFrame>(queue, 2 * test::patience());
        if(!frame) throw std::runtime_error("no depth before the deadline\n" + emulator->log());
        return frame;
    }

    // Waits for depth whose scale against the truth lies within 3 % of `expected`; the last scale seen.
    Scale waitForScale(MessageQueue& queue, const emulator::PinholeCamera& truth, double expected) {
        Scale s;
        test::waitUntil([&] {
            s = scaleOf(*nextDepth(queue), truth);
            return std::abs(s.ratio / expected - 1.0) < 0.03;
        }, 3 * test::patience(), std::chrono::milliseconds(0));
        return s;
    }

    fs::path scratch;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// The journey of a calibration edited by hand. The device's calibration goes out to a JSON file,
// Python lengthens the stereo baseline by half and changes the colour camera's focal length, the
// edited file comes back in and is set on the running device: depth from the same pictures grows by
// the baseline's ratio at once (depth = f B / d, the disparity unchanged since the cameras did not
// move), the device reports the edited calibration, and the EEPROM still holds the old one. Flashed,
// the device closed and opened again, both the user area and the calibration in use are the edited
// one while the factory area keeps the original; a new pipeline on the same cameras still measures
// by the edited baseline (a calibration never moves the cameras). A factory reset brings the
// original back into the user area, and setting that one brings depth back to the truth.
TEST_F(DepthCalibrationJourneys, EditedCalibrationSetFlashedReopenedAndReset) {
    start();
    const CalibrationHandler original = device->readCalibration();
    const fs::path exported = scratch / "device.json";
    const fs::path edited = scratch / "edited.json";
    ASSERT_TRUE(original.eepromToJsonFile(exported));
    // The baseline and the new figures, as Python reads them from the file (centimetres, pixels).
    const auto figures = nlohmann::json::parse(editWithPython(exported, edited,
                                                              "b = cams[1]['extrinsics']\n"
                                                              "assert b['toCameraSocket'] == 2, b\n"
                                                              "old = b['translation']['x']\n"
                                                              "b['translation']['x'] = old * 1.5\n"
                                                              "k = cams[0]['intrinsicMatrix']\n"
                                                              "k[0][0] *= 1.1\n"
                                                              "k[1][1] *= 1.1\n"
                                                              "print(json.dumps({'baseline': old, 'fx': k[0][0]}))"));
    const double expectedScale = 1.5;
    const CalibrationHandler changed(edited, true);
    EXPECT_NEAR(changed.getBaselineDistance(CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B, false), std::abs(figures.at("baseline").get<double>()) * 1.5, 1e-3);
    EXPECT_NEAR(changed.getCameraIntrinsics(CameraBoardSocket::CAM_A).at(0).at(0), figures.at("fx").get<double>(), 1e-3);

    emulator::PinholeCamera truth;
    {
        Pipeline pipeline(device);
        auto stereo = stereoOn(pipeline);
        auto depth = stereo.node->depth.createOutputQueue(2, false);
        pipeline.start();
        auto first = nextDepth(*depth);
        truth = test::cameraOf(original, *first);
        const Scale before = scaleOf(*first, truth);
        EXPECT_GT(before.filled, 0.5) << "share measured under the device's own calibration";
        EXPECT_NEAR(before.ratio, 1.0, 0.02) << "depth agrees with the scene under the device's own calibration";

        device->setCalibration(changed);
        const Scale after = waitForScale(*depth, truth, expectedScale);
        EXPECT_NEAR(after.ratio, expectedScale, 0.03) << "depth under the set calibration, without a restart\n" << emulator->log();
        EXPECT_LT(after.medianError, 0.02) << "every pixel scaled alike";
        EXPECT_EQ(device->getCalibration().eepromToJson(), changed.eepromToJson());
        EXPECT_EQ(device->readCalibration().eepromToJson(), original.eepromToJson()) << "a set calibration is not stored";

        device->flashCalibration(changed);
        pipeline.stop();
    }

    openDevice();
    EXPECT_EQ(device->readCalibration().eepromToJson(), changed.eepromToJson()) << "the flashed calibration after the reopen";
    EXPECT_EQ(device->getCalibration().eepromToJson(), changed.eepromToJson()) << "the calibration in use after the reopen";
    EXPECT_EQ(device->readFactoryCalibration().eepromToJson(), original.eepromToJson()) << "the factory area is untouched";
    {
        Pipeline pipeline(device);
        auto stereo = stereoOn(pipeline);
        auto depth = stereo.node->depth.createOutputQueue(2, false);
        pipeline.start();
        const Scale rebuilt = scaleOf(*nextDepth(*depth), truth);
        EXPECT_NEAR(rebuilt.ratio, expectedScale, 0.03) << "a new pipeline under the flashed calibration: the cameras stand where they stood";

        device->factoryResetCalibration();
        const CalibrationHandler reset = device->readCalibration();
        EXPECT_EQ(reset.eepromToJson(), original.eepromToJson()) << "the user area after the factory reset";
        EXPECT_EQ(device->getCalibration().eepromToJson(), changed.eepromToJson()) << "a reset of the storage leaves the calibration in use";
        device->setCalibration(reset);
        const Scale back = waitForScale(*depth, truth, 1.0);
        EXPECT_NEAR(back.ratio, 1.0, 0.02) << "depth under the factory calibration set again";
        pipeline.stop();
    }
}

// Files a user may hand over that are no calibration of this device: each is refused with words
// that say what is wrong, nothing reaches the device, and the device keeps its calibration.
TEST_F(DepthCalibrationJourneys, FilesThatAreNoCalibrationAreRefusedInWords) {
    start();
    const CalibrationHandler original = device->readCalibration();
    const fs::path exported = scratch / "device.json";
    ASSERT_TRUE(original.eepromToJsonFile(exported));
    std::ifstream in(exported);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    struct Case {
        const char* why;
        std::string content;  // empty: the file does not exist
        std::string python;   // an edit of the exported record instead of `content`
        bool validate;
        std::vector<std::string> words;  // each must appear in the error text
    };
    const Case cases[] = {
        {"no such file", "", "", false, {"doesn't exist"}},
        {"cut short in the middle", text.substr(0, text.size() / 2), "", false, {"parse error"}},
        {"an array instead of a record", "[1, 2, 3]", "", false, {"object"}},
        {"the camera list is a text", "", "record['cameraData'] = 'none'", false, {"cameraData"}},
        {"a focal length given as text", "", "cams[1]['intrinsicMatrix'][0][0] = 'wide'", false, {"intrinsicMatrix"}},
        {"the stereo pair names a camera the record lacks", "", "record['cameraData'] = [c for c in record['cameraData'] if c[0] != 2]", true, {"CAM_C"}},
        {"an extrinsic link to a camera the record lacks", "", "cams[1]['extrinsics']['toCameraSocket'] = 7", true, {"xtrinsic"}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path file = scratch / "refused.json";
        fs::remove(file);
        if(!c.python.empty()) {
            editWithPython(exported, file, c.python);
        } else if(!c.content.empty()) {
            std::ofstream(file) << c.content;
        }
        const std::string error = test::errorOf([&] {
            const CalibrationHandler loaded(file, c.validate);
            device->setCalibration(loaded);
        });
        ASSERT_NE(error, test::NoError) << "the file was taken";
        for(const auto& word : c.words) EXPECT_NE(error.find(word), std::string::npos) << "\"" << word << "\" missing in: " << error;
    }
    EXPECT_EQ(device->getCalibration().eepromToJson(), original.eepromToJson());
}


// A lens model without distortion and straight-ahead mono cameras 7.5 cm apart: what the device of
// the turned-camera journey reports, while its right camera truly looks 0.4 degrees down.
CameraInfo lens(int width, int height, float focal, CameraBoardSocket to, float xCm) {
    CameraInfo info;
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.intrinsicMatrix = {{focal, 0, width / 2.0f}, {0, focal, height / 2.0f}, {0, 0, 1}};
    info.distortionCoeff = std::vector<float>(14, 0.0f);
    info.cameraType = CameraModel::PERSPECTIVE;
    info.specHfovDeg = 80.0f;
    if(to != CameraBoardSocket::AUTO) {
        info.extrinsics = Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, Point3f(xCm, 0, 0), to, LengthUnit::CENTIMETER);
        info.extrinsics.specTranslation = Point3f(xCm, 0, 0);
    }
    return info;
}

test::EmulatorOptions turnedRightCamera() {
    EepromData record;
    record.productName = "ZEL-S2";
    record.boardName = "ZB2000";
    record.cameraData[CameraBoardSocket::CAM_A] = lens(1920, 1080, 1402.5f, CameraBoardSocket::AUTO, 0);
    record.cameraData[CameraBoardSocket::CAM_B] = lens(1280, 800, 762.9f, CameraBoardSocket::CAM_C, -7.5f);
    record.cameraData[CameraBoardSocket::CAM_C] = lens(1280, 800, 762.9f, CameraBoardSocket::CAM_A, 3.75f);
    record.stereoRectificationData.leftCameraSocket = CameraBoardSocket::CAM_B;
    record.stereoRectificationData.rightCameraSocket = CameraBoardSocket::CAM_C;
    test::EmulatorOptions options;
    options.description = {{"platform", "QEL4"},
                           {"calibration", {{"running", record}, {"user", record}, {"factory", record}}},
                           {"cameraRotation", {{"2", {{"axis", {1, 0, 0}}, {"degrees", 0.4}}}}}};
    return options;
}

// The right camera of the pair looks 0.4 degrees lower than the device's calibration says: its
// rows lie about three pixels off the left camera's, and the depth of the running StereoDepth is
// thin and off. A DynamicCalibration on the host, fed by the same cameras, loads pictures, finds the
// turn and is told to apply it; the same StereoDepth, never restarted, then rectifies by the found
// calibration and measures nearly every pixel at the scene's depth. The depth is judged from where
// each frame says it looks from (its rectified pose), the truth of the emulated scene.
TEST_F(DepthCalibrationJourneys, DynamicCalibrationAppliedToTheRunningDepth) {
    start(turnedRightCamera());
    const CalibrationHandler reported = device->getCalibration();
    Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(PipelineAutoCalibrationMode::OFF);
    auto stereo = stereoOn(pipeline);
    auto calibration = pipeline.create<node::DynamicCalibration>();
    stereo.left->link(calibration->left);
    stereo.right->link(calibration->right);
    auto depth = stereo.node->depth.createOutputQueue(2, false);
    auto control = calibration->inputControl.createInputQueue();
    auto coverage = calibration->coverageOutput.createOutputQueue(16, false);
    auto results = calibration->calibrationOutput.createOutputQueue(4, false);
    pipeline.start();

    const auto before = [&] {
        auto frame = nextDepth(*depth);
        return scaleOf(*frame, test::sceneViewOf(*frame));
    }();

    for(int load = 0; load < 6; ++load) {
        control->send(std::make_shared<Control>(Control::LoadImageCommand{}));
        ASSERT_TRUE(test::nextMessage<CoverageData>(*coverage, 3 * test::patience())) << "load " << load << "\n" << emulator->log();
    }
    control->send(std::make_shared<Control>(Control::CalibrateCommand{false, true}));
    const auto result = test::nextMessage<DynamicCalibrationResult>(*results, 3 * test::patience());
    ASSERT_TRUE(result) << emulator->log();
    ASSERT_TRUE(result->calibrationData) << result->info;
    EXPECT_EQ(device->getCalibration().eepromToJson(), reported.eepromToJson()) << "a search alone changes nothing on the device";

    control->send(Control::applyCalibration(result->calibrationData->newCalibration, false));
    ASSERT_TRUE(test::waitUntil([&] { return device->getCalibration().eepromToJson() == result->calibrationData->newCalibration.eepromToJson(); }))
        << "the found calibration did not reach the device";
    EXPECT_EQ(device->readCalibration().eepromToJson(), reported.eepromToJson()) << "applied without flashing";

    Scale after;
    ASSERT_TRUE(test::waitUntil([&] {
        auto frame = nextDepth(*depth);
        after = scaleOf(*frame, test::sceneViewOf(*frame));
        return after.filled > 0.8 && after.medianError < 0.01;
    }, 3 * test::patience(), std::chrono::milliseconds(0)))
        << "depth under the applied calibration: filled " << after.filled << ", off by " << after.medianError << " (before: filled " << before.filled
        << ", off by " << before.medianError << ")\n"
        << emulator->log();
    EXPECT_NEAR(after.ratio, 1.0, 0.02);
    EXPECT_GT(after.filled, before.filled + 0.1) << "the turned camera's depth was as good before";
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}


// The same turned camera under AutoCalibration at the start of the pipeline, with its nodes on the
// device and on the host: the cycle finds the reported calibration wanting, searches, applies the
// found one (flashing it, as it does by default) and reports it passed; the StereoDepth of the same
// pipeline then measures the scene as it is, without a restart. The device uses and stores exactly
// the calibration the result names.
class AutoCalibrationJourneys : public DepthCalibrationJourneys, public ::testing::WithParamInterface<bool> {
   protected:
    // An AutoCalibration of the pair that runs one short cycle at the start, placed by the parameter,
    // and the queue of its results.
    std::shared_ptr<MessageQueue> autoCalibrationOn(Pipeline& pipeline, const Stereo& stereo, int imagesPerRecalibration) {
        auto autoCalibration = pipeline.create<node::AutoCalibration>(device)->build(stereo.leftCamera, stereo.rightCamera);
        autoCalibration->setRunOnHost(GetParam());
        autoCalibration->dynamicCalibration->setRunOnHost(GetParam());
        auto& config = *autoCalibration->initialConfig;
        config.mode = AutoCalibrationConfig::Mode::ON_START;
        config.maxIterations = 2;
        config.validationSetSize = 2;
        config.maxImagesPerRecalibration = imagesPerRecalibration;
        return autoCalibration->output.createOutputQueue(4, false);
    }
};

TEST_P(AutoCalibrationJourneys, AutoCalibrationAtTheStartFixesTheRunningDepth) {
    start(turnedRightCamera());
    Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(PipelineAutoCalibrationMode::OFF);
    auto stereo = stereoOn(pipeline);
    auto depth = stereo.node->depth.createOutputQueue(2, false);
    auto results = autoCalibrationOn(pipeline, stereo, 4);
    pipeline.start();

    const auto result = test::nextMessage<AutoCalibrationResult>(*results, 5 * test::patience());
    ASSERT_TRUE(result) << emulator->log();
    ASSERT_TRUE(result->passed) << result->failure << ": data " << result->dataConfidence << ", calibration " << result->calibrationConfidence;
    EXPECT_EQ(device->getCalibration().eepromToJson(), result->calibration.eepromToJson()) << "the calibration in use";
    EXPECT_EQ(device->readCalibration().eepromToJson(), result->calibration.eepromToJson()) << "the flashed calibration";

    Scale after;
    ASSERT_TRUE(test::waitUntil([&] {
        auto frame = nextDepth(*depth);
        after = scaleOf(*frame, test::sceneViewOf(*frame));
        return after.filled > 0.8 && after.medianError < 0.01;
    }, 3 * test::patience(), std::chrono::milliseconds(0)))
        << "depth under the applied calibration: filled " << after.filled << ", off by " << after.medianError << "\n"
        << emulator->log();
    EXPECT_NEAR(after.ratio, 1.0, 0.02);
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

// One camera of the pair covered (its sensor sends frames without a picture): the cycle cannot
// calibrate and says so by a result that did not pass, the device keeps its calibration, the other
// camera's depth input keeps streaming to the application and the stop returns.
TEST_P(AutoCalibrationJourneys, ACoveredCameraGivesAFailedCycleAndKeepsTheCalibration) {
    auto options = turnedRightCamera();
    options.description["sensorFaults"] = {{"emptyFrameSockets", {2}}};
    start(options);
    const CalibrationHandler before = device->getCalibration();
    Pipeline pipeline(device);
    pipeline.setAutoCalibrationMode(PipelineAutoCalibrationMode::OFF);
    auto stereo = stereoOn(pipeline);
    auto frames = stereo.left->createOutputQueue(2, false);
    auto results = autoCalibrationOn(pipeline, stereo, 3);
    pipeline.start();

    const auto result = test::nextMessage<AutoCalibrationResult>(*results, 5 * test::patience());
    ASSERT_TRUE(result) << "no result from a cycle with a covered camera\n" << emulator->log();
    EXPECT_FALSE(result->passed);
    EXPECT_EQ(device->getCalibration().eepromToJson(), before.eepromToJson());
    EXPECT_EQ(device->readCalibration().eepromToJson(), before.eepromToJson());
    frames->tryGetAll<ImgFrame>();
    EXPECT_TRUE(test::nextMessage<ImgFrame>(*frames, 2 * test::patience())) << "the uncovered camera's frames stopped";
    auto stopped = std::async(std::launch::async, [&] { pipeline.stop(); });
    EXPECT_EQ(stopped.wait_for(2 * test::patience()), std::future_status::ready) << "the stop did not return";
}

INSTANTIATE_TEST_SUITE_P(Placements, AutoCalibrationJourneys, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "OnTheHost" : "OnTheDevice");
});

}  // namespace
}  // namespace zel
