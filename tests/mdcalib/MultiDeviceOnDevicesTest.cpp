// Multi-device calibration end to end with our engine: two and three emulator processes render one
// still scene with a calibration board, each from the world pose this test gives its device, and each
// with a calibration record of its own cameras. Oracles: the ground truth of those poses, and
// cv::stereoCalibrate with CALIB_FIX_INTRINSIC on board corners this test finds itself (OpenCV's
// aruco) in the same frames; the result's graph, written by the handler, is read by Python's json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>

#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "tuvo/CalibrationBoard.hpp"
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/MultiDeviceCalibration.hpp"

namespace {

#if defined(__SANITIZE_THREAD__)
// The calibration node finds the board with OpenCV's marker detection, whose worker pool hands its
// work over in code ThreadSanitizer cannot see: every access there is a report, suppressed for the
// module, and handling each one takes the sanitizer's own lock, which serialises the workers until a
// cycle outlasts the test's deadline. In such a build OpenCV's loops run on the calling thread (the
// same results), as they do in the emulator.
const bool loopsOnTheCallingThread = [] {
    cv::setNumThreads(0);
    return true;
}();
#endif

using zel::CameraBoardSocket;
using zel::beta::MultiDeviceCalibrationControl;
using zel::beta::MultiDeviceCalibrationResult;

struct Rigid {
    cv::Matx33d r = cv::Matx33d::eye();
    cv::Vec3d t{0, 0, 0};
    Rigid operator*(const Rigid& o) const {
        return {r * o.r, r * o.t + t};
    }
    Rigid inverse() const {
        return {r.t(), -(r.t() * t)};
    }
};

Rigid fromVectors(cv::Vec3d rvec, cv::Vec3d t) {
    Rigid p;
    cv::Rodrigues(rvec, p.r);
    p.t = t;
    return p;
}

Rigid fromRows(const std::vector<std::vector<float>>& m) {
    Rigid p;
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) p.r(i, j) = m.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j));
        p.t[i] = m.at(static_cast<std::size_t>(i)).at(3);
    }
    return p;
}

double angleDeg(const cv::Matx33d& a, const cv::Matx33d& b) {
    cv::Vec3d v;
    cv::Rodrigues(a * b.t(), v);
    return cv::norm(v) * 180.0 / CV_PI;
}

zel::CameraInfo lens(CameraBoardSocket to, cv::Vec3d rvec, cv::Vec3d tCm) {
    zel::CameraInfo info;
    info.width = 1280;
    info.height = 800;
    info.intrinsicMatrix = {{762.9f, 0, 640}, {0, 762.9f, 400}, {0, 0, 1}};
    info.distortionCoeff = std::vector<float>(14, 0.0f);
    info.cameraType = zel::CameraModel::PERSPECTIVE;
    info.specHfovDeg = 80.0f;
    if(to != CameraBoardSocket::AUTO) {
        cv::Matx33d r;
        cv::Rodrigues(rvec, r);
        std::vector<std::vector<float>> rows(3, std::vector<float>(3));
        for(int i = 0; i < 3; ++i) {
            for(int j = 0; j < 3; ++j) rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = static_cast<float>(r(i, j));
        }
        const zel::Point3f t(static_cast<float>(tCm[0]), static_cast<float>(tCm[1]), static_cast<float>(tCm[2]));
        info.extrinsics = zel::Extrinsics(rows, t, to, zel::LengthUnit::CENTIMETER);
        info.extrinsics.specTranslation = t;
    }
    return info;
}

// CAM_B -> CAM_C -> CAM_A, CAM_A the origin; `turn` turns CAM_C against CAM_A.
zel::EepromData record(double baselineCm, cv::Vec3d turn) {
    zel::EepromData data;
    data.productName = "ZEL-S2";
    data.boardName = "ZB2000";
    data.hardwareConf = "F1-FV00-BC000";
    data.cameraData[CameraBoardSocket::CAM_A] = lens(CameraBoardSocket::AUTO, {}, {});
    data.cameraData[CameraBoardSocket::CAM_B] = lens(CameraBoardSocket::CAM_C, {}, {-baselineCm, 0, 0});
    data.cameraData[CameraBoardSocket::CAM_C] = lens(CameraBoardSocket::CAM_A, turn, {baselineCm / 2, 0, 0});
    data.stereoRectificationData.leftCameraSocket = CameraBoardSocket::CAM_B;
    data.stereoRectificationData.rightCameraSocket = CameraBoardSocket::CAM_C;
    return data;
}

struct DeviceLayout {
    std::string id;
    cv::Vec3d rotation;     // origin camera to world, rotation vector
    cv::Vec3d translation;  // metres
    zel::EepromData calibration;
    std::vector<CameraBoardSocket> sockets;  // the cameras registered with the node
};

// The board faces the devices 1.1 m ahead, its squares centred on the world's z axis; `visible`
// false puts it behind every camera.
nlohmann::json sceneFor(const DeviceLayout& device, bool visible) {
    const double width = tuvo::board::SquaresX * tuvo::board::SquareLength;
    const double height = tuvo::board::SquaresY * tuvo::board::SquareLength;
    return {{"board",
             {{"squaresX", tuvo::board::SquaresX},
              {"squaresY", tuvo::board::SquaresY},
              {"squareLength", tuvo::board::SquareLength},
              {"markerLength", tuvo::board::MarkerLength},
              {"dictionary", tuvo::board::Dictionary}}},
            {"boardPose", {{"rotation", {0.0, 0.0, 0.0}}, {"translation", {-width / 2, -height / 2, visible ? 1.1 : -1.1}}}},
            {"devicePose",
             {{"rotation", {device.rotation[0], device.rotation[1], device.rotation[2]}},
              {"translation", {device.translation[0], device.translation[1], device.translation[2]}}}}};
}

// Board corners this test finds itself in one frame.
struct Corners {
    std::vector<int> ids;
    std::vector<cv::Point2f> points;
};

Corners findCorners(zel::ImgFrame& frame) {
    const auto board = cv::aruco::CharucoBoard::create(tuvo::board::SquaresX, tuvo::board::SquaresY, tuvo::board::SquareLength, tuvo::board::MarkerLength,
                                                       cv::aruco::getPredefinedDictionary(tuvo::board::Dictionary));
    const cv::Mat grey = frame.getCvFrame();
    std::vector<std::vector<cv::Point2f>> markers;
    std::vector<int> markerIds;
    cv::aruco::detectMarkers(grey, board->dictionary, markers, markerIds);
    Corners c;
    if(markerIds.size() >= 2) cv::aruco::interpolateCornersCharuco(markers, markerIds, grey, board, c.points, c.ids);
    return c;
}

cv::Matx33d intrinsicsOf(zel::ImgFrame& frame) {
    const auto k = frame.getTransformation().getIntrinsicMatrix();
    return cv::Matx33d(k[0][0], k[0][1], k[0][2], k[1][0], k[1][1], k[1][2], k[2][0], k[2][1], k[2][2]);
}

// First camera to second camera (X2 = R X1 + t) by stereo calibration on the corners both frames
// show, intrinsics fixed to the frames' own.
Rigid stereoCalibrated(zel::ImgFrame& first, zel::ImgFrame& second) {
    const auto board = cv::aruco::CharucoBoard::create(tuvo::board::SquaresX, tuvo::board::SquaresY, tuvo::board::SquareLength, tuvo::board::MarkerLength,
                                                       cv::aruco::getPredefinedDictionary(tuvo::board::Dictionary));
    const Corners a = findCorners(first);
    const Corners b = findCorners(second);
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> pa, pb;
    for(std::size_t i = 0; i < a.ids.size(); ++i) {
        for(std::size_t j = 0; j < b.ids.size(); ++j) {
            if(a.ids[i] != b.ids[j]) continue;
            object.push_back(board->chessboardCorners[static_cast<std::size_t>(a.ids[i])]);
            pa.push_back(a.points[i]);
            pb.push_back(b.points[j]);
        }
    }
    EXPECT_GE(object.size(), 20u) << "the oracle needs corners seen by both cameras";
    cv::Mat r, t, e, f;
    const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
    cv::Mat k1(intrinsicsOf(first)), k2(intrinsicsOf(second));
    cv::stereoCalibrate(std::vector<std::vector<cv::Point3f>>{object}, std::vector<std::vector<cv::Point2f>>{pa}, std::vector<std::vector<cv::Point2f>>{pb}, k1,
                        noDistortion.clone(), k2, noDistortion.clone(), cv::Size(static_cast<int>(first.getWidth()), static_cast<int>(first.getHeight())), r, t, e, f,
                        cv::CALIB_FIX_INTRINSIC);
    Rigid out;
    out.r = cv::Matx33d(r);
    out.t = cv::Vec3d(t);
    return out;
}

// Origin camera to camera of a socket, metres, from a record.
Rigid originToCamera(const zel::EepromData& data, CameraBoardSocket socket) {
    const zel::CalibrationHandler handler(data);
    return fromRows(handler.getCameraExtrinsics(CameraBoardSocket::CAM_A, socket, false, zel::LengthUnit::METER));
}

struct Rig {
    std::vector<DeviceLayout> layout;
    std::vector<std::unique_ptr<zel::test::Emulator>> emulators;
    std::vector<std::shared_ptr<zel::Device>> devices;
    std::unique_ptr<zel::Pipeline> pipeline;
    std::shared_ptr<zel::beta::node::MultiDeviceCalibration> node;
    // Frames of each registered camera, in registration order, for the oracle.
    std::vector<std::shared_ptr<zel::MessageQueue>> frames;
    std::shared_ptr<zel::InputQueue> control;
    std::shared_ptr<zel::MessageQueue> results;

    Rig(std::vector<DeviceLayout> devicesToMake, bool boardVisible) : layout(std::move(devicesToMake)) {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(5000).c_str(), 0);
        for(const auto& d : layout) {
            // Each device on its own local shared-memory socket, opened by its path: a TCP/IP
            // search would find the devices by address alone, which they share here.
            zel::test::EmulatorOptions options;
            options.tcp = false;
            options.shm = true;
            options.discovery = false;
            options.description = {{"deviceId", d.id},
                                   {"calibration", {{"running", d.calibration}, {"user", d.calibration}, {"factory", d.calibration}}},
                                   {"boardScene", sceneFor(d, boardVisible)}};
            emulators.push_back(std::make_unique<zel::test::Emulator>(options));
            devices.push_back(std::make_shared<zel::Device>(emulators.back()->deviceInfo()));
        }
        pipeline = std::make_unique<zel::Pipeline>(devices.front());
        pipeline->setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
        node = pipeline->create<zel::beta::node::MultiDeviceCalibration>();
        for(std::size_t i = 0; i < layout.size(); ++i) {
            for(const auto socket : layout[i].sockets) {
                auto camera = pipeline->create<zel::node::Camera>(devices[i])->build(socket);
                auto* out = camera->requestOutput({1280, 800}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 5.0f);
                node->addCamera(*out);
                frames.push_back(out->createOutputQueue(2, false));
            }
        }
        control = node->inputControl.createInputQueue();
        results = node->calibrationOutput.createOutputQueue(4, false);
    }
    ~Rig() {
        if(pipeline && pipeline->isRunning()) pipeline->stop();
    }
    std::string logs() const {
        std::string text;
        for(const auto& e : emulators) text += e->log();
        return text;
    }
    std::shared_ptr<MultiDeviceCalibrationResult> calibrate(std::uint64_t samples) {
        node->setSampleCount(samples);
        pipeline->start();
        control->send(std::make_shared<MultiDeviceCalibrationControl>(MultiDeviceCalibrationControl::Start{}));
        return zel::test::nextMessage<MultiDeviceCalibrationResult>(*results, zel::test::patience() * 4);
    }
};

const DeviceLayout deviceA{"EMUDEV-A", {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, record(7.5, {}), {CameraBoardSocket::CAM_B}};
const DeviceLayout deviceB{"EMUDEV-B", {0.01, -0.14, 0.02}, {0.32, 0.03, 0.06}, record(5.0, {0.0, 0.035, 0.0}), {CameraBoardSocket::CAM_C}};
const DeviceLayout deviceC{"EMUDEV-C", {-0.04, 0.12, -0.03}, {-0.27, -0.05, 0.12}, record(9.0, {0.01, 0.0, -0.02}), {CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C}};

class MultiDeviceOnDevices : public ::testing::TestWithParam<std::vector<DeviceLayout>> {};

TEST_P(MultiDeviceOnDevices, EstimateMatchesTruthAndStereoCalibration) {
    Rig rig(GetParam(), true);
    const auto result = rig.calibrate(3);
    ASSERT_TRUE(result) << rig.logs();
    ASSERT_TRUE(result->success) << result->errorMessage;
    ASSERT_TRUE(result->extrinsics);
    ASSERT_EQ(result->extrinsics->size(), rig.layout.size() - 1);
    EXPECT_GE(result->metric1, 0.0);
    EXPECT_LT(result->metric1, 0.5) << "root mean square corner reprojection error in pixels";
    EXPECT_LT(result->metric2, 0.002) << "the samples of a still scene agree";
    RecordProperty("metric1_reprojection_px", std::to_string(result->metric1));
    RecordProperty("metric2_spread_m", std::to_string(result->metric2));

    // One frame of every registered camera for the oracle.
    std::vector<std::shared_ptr<zel::ImgFrame>> frames;
    for(const auto& queue : rig.frames) {
        frames.push_back(zel::test::nextMessage<zel::ImgFrame>(*queue, zel::test::patience()));
        ASSERT_TRUE(frames.back());
    }

    const auto& reference = rig.layout.front();
    const Rigid referenceToWorld = fromVectors(reference.rotation, reference.translation);
    for(std::size_t i = 1; i < rig.layout.size(); ++i) {
        const auto& device = rig.layout[i];
        const zel::MultiDeviceExtrinsics* edge = nullptr;
        for(const auto& e : *result->extrinsics) {
            if(e.fromDeviceId == device.id) edge = &e;
        }
        ASSERT_NE(edge, nullptr) << device.id;
        EXPECT_EQ(edge->fromSocket, CameraBoardSocket::CAM_A);
        EXPECT_EQ(edge->extrinsics.toDeviceId, reference.id);
        EXPECT_EQ(edge->extrinsics.toCameraSocket, CameraBoardSocket::CAM_A);
        EXPECT_EQ(edge->extrinsics.lengthUnit, zel::LengthUnit::METER);
        Rigid estimated;
        const auto rows = edge->extrinsics.getRotationMatrix();
        for(int r = 0; r < 3; ++r) {
            for(int c = 0; c < 3; ++c) estimated.r(r, c) = rows.at(static_cast<std::size_t>(r)).at(static_cast<std::size_t>(c));
        }
        estimated.t = cv::Vec3d(edge->extrinsics.translation.x, edge->extrinsics.translation.y, edge->extrinsics.translation.z);

        // Truth: the device's origin camera into the reference's, through the world.
        const Rigid truth = referenceToWorld.inverse() * fromVectors(device.rotation, device.translation);
        RecordProperty(device.id + "_rotation_error_deg", std::to_string(angleDeg(estimated.r, truth.r)));
        RecordProperty(device.id + "_translation_error_mm", std::to_string(cv::norm(estimated.t - truth.t) * 1000.0));
        EXPECT_LT(angleDeg(estimated.r, truth.r), 0.1) << device.id;
        EXPECT_LT(cv::norm(estimated.t - truth.t), 0.002) << device.id << " estimated " << estimated.t << " truth " << truth.t;

        // Stereo calibration of the reference's first camera and this device's first camera.
        std::size_t first = 0;
        for(std::size_t j = 0; j < i; ++j) first += rig.layout[j].sockets.size();
        const Rigid cameraToCamera = stereoCalibrated(*frames[0], *frames[first]);
        const Rigid stereo = (originToCamera(device.calibration, device.sockets[0]).inverse() * cameraToCamera * originToCamera(reference.calibration, reference.sockets[0])).inverse();
        RecordProperty(device.id + "_stereo_rotation_difference_deg", std::to_string(angleDeg(estimated.r, stereo.r)));
        RecordProperty(device.id + "_stereo_translation_difference_mm", std::to_string(cv::norm(estimated.t - stereo.t) * 1000.0));
        RecordProperty(device.id + "_stereo_translation_error_mm", std::to_string(cv::norm(truth.t - stereo.t) * 1000.0));
        EXPECT_LT(angleDeg(estimated.r, stereo.r), 0.1) << device.id << " against stereo calibration";
        EXPECT_LT(cv::norm(estimated.t - stereo.t), 0.002) << device.id << " against stereo calibration " << stereo.t;
    }

    // The graph as a file, read back by Python's json: centimetres, one edge per device.
    const auto handler = result->getHandler();
    ASSERT_TRUE(handler);
    zel::test::ScratchDir dir;
    const auto path = (dir.path() / "graph.json").string();
    ASSERT_TRUE(handler->toJsonFile(path));
    const std::string script =
        "import json, sys\n"
        "graph = json.load(open(sys.argv[1]))['graph']\n"
        "for e in graph:\n"
        "    x = e['extrinsics']\n"
        "    print(e['fromDeviceId'], e['fromSocket'], x['toDeviceId'], x['toCameraSocket'], x['lengthUnit'], repr(x['translation']['x']))\n";
    std::istringstream printed(zel::test::runPythonScript(script, {}, "'" + path + "'"));
    for(const auto& e : handler->getGraph()) {
        std::string from, to;
        int fromSocket = -1, toSocket = -1, unit = -1;
        double x = 0.0;
        ASSERT_TRUE(printed >> from >> fromSocket >> to >> toSocket >> unit >> x) << "one line per edge";
        EXPECT_EQ(from, e.fromDeviceId);
        EXPECT_EQ(fromSocket, static_cast<int>(e.fromSocket));
        EXPECT_EQ(to, e.extrinsics.toDeviceId);
        EXPECT_EQ(toSocket, static_cast<int>(e.extrinsics.toCameraSocket));
        EXPECT_EQ(unit, static_cast<int>(zel::LengthUnit::CENTIMETER));
        EXPECT_NEAR(x, e.extrinsics.translation.x * 100.0, 1e-3) << "centimetres in the file";
    }
    std::string rest;
    EXPECT_FALSE(printed >> rest) << "no further edges";

    // The file read back resolves to one origin, the reference's origin camera: every device's
    // transform to it is the truth of the poses, in metres; the reference's own is the identity.
    const zel::beta::MultiDeviceCalibrationHandler reread{std::filesystem::path(path)};
    EXPECT_EQ(reread.toJson(), handler->toJson()) << "the file reads back to the same graph";
    for(std::size_t i = 0; i < rig.layout.size(); ++i) {
        const auto& device = rig.layout[i];
        SCOPED_TRACE(device.id);
        const auto toOrigin = reread.getExtrinsicsToOrigin(device.id, CameraBoardSocket::CAM_A);
        ASSERT_TRUE(toOrigin) << "a device of the graph without a transform to the origin";
        EXPECT_EQ(toOrigin->toDeviceId, reference.id);
        EXPECT_EQ(toOrigin->toCameraSocket, CameraBoardSocket::CAM_A);
        ASSERT_EQ(toOrigin->lengthUnit, zel::LengthUnit::METER);
        Rigid resolved;
        const auto rows = toOrigin->getRotationMatrix();
        for(int r = 0; r < 3; ++r) {
            for(int c = 0; c < 3; ++c) resolved.r(r, c) = rows.at(static_cast<std::size_t>(r)).at(static_cast<std::size_t>(c));
        }
        resolved.t = cv::Vec3d(toOrigin->translation.x, toOrigin->translation.y, toOrigin->translation.z);
        const Rigid truth = referenceToWorld.inverse() * fromVectors(device.rotation, device.translation);
        EXPECT_LT(angleDeg(resolved.r, truth.r), 0.1);
        EXPECT_LT(cv::norm(resolved.t - truth.t), 0.002) << "resolved " << resolved.t << " truth " << truth.t;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices,
                         MultiDeviceOnDevices,
                         ::testing::Values(std::vector<DeviceLayout>{deviceA, deviceB}, std::vector<DeviceLayout>{deviceA, deviceB, deviceC}),
                         [](const auto& info) { return std::to_string(info.param.size()) + "Devices"; });

// Without the board in view the cycle ends with the engine's failure.
TEST(MultiDeviceOnDevicesWithoutBoard, EndsWithBoardNotFound) {
    Rig rig({deviceA, deviceB}, false);
    const auto result = rig.calibrate(2);
    ASSERT_TRUE(result) << rig.logs();
    EXPECT_FALSE(result->success);
    EXPECT_FALSE(result->extrinsics.has_value());
    EXPECT_EQ(result->errorMessage, "DynamicCalibration failed: Charuco board was not found.");
}

}  // namespace

namespace {

// One of the devices loses its power in the middle of a cycle (its emulator killed): the cycle ends
// with a failure naming the device, within the time the device gets to come back plus the
// patience, instead of waiting for ever for groups that can no longer complete. The application's
// pipeline goes on with the device that is left (its camera keeps streaming), and a new cycle ends
// the same way.
TEST(MultiDeviceOnDevicesLosingOne, TheCycleEndsNamingTheLostDevice) {
    const auto comeBack = std::chrono::milliseconds(std::stoll(zel::test::scaledMs(2000)));
    setenv("ZELVIO_RECONNECT_TIMEOUT", std::to_string(comeBack.count()).c_str(), 1);
    Rig rig({deviceA, deviceB}, true);
    // Far more samples than the test waits for: only the loss can end the cycle.
    rig.node->setSampleCount(1000000);
    rig.pipeline->start();
    rig.control->send(std::make_shared<MultiDeviceCalibrationControl>(MultiDeviceCalibrationControl::Start{}));
    for(const auto& queue : rig.frames) ASSERT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*queue, zel::test::patience())) << rig.logs();
    EXPECT_FALSE(rig.results->tryGet<MultiDeviceCalibrationResult>()) << "the cycle ended before the loss";

    rig.emulators[1]->kill();
    const std::string expected = "MultiDeviceCalibration failed: device " + deviceB.id + " was lost during the calibration cycle";
    const auto result = zel::test::nextMessage<MultiDeviceCalibrationResult>(*rig.results, comeBack + zel::test::patience());
    ASSERT_TRUE(result) << "the cycle went on waiting for the lost device";
    EXPECT_FALSE(result->success);
    EXPECT_FALSE(result->extrinsics.has_value());
    EXPECT_EQ(result->errorMessage, expected);

    EXPECT_TRUE(rig.pipeline->isRunning()) << "the pipeline stopped with a device still alive";
    rig.frames[0]->tryGetAll<zel::ImgFrame>();
    EXPECT_TRUE(zel::test::nextMessage<zel::ImgFrame>(*rig.frames[0], zel::test::patience())) << "the device left stopped streaming";

    rig.control->send(std::make_shared<MultiDeviceCalibrationControl>(MultiDeviceCalibrationControl::Reset{}));
    rig.control->send(std::make_shared<MultiDeviceCalibrationControl>(MultiDeviceCalibrationControl::Start{}));
    const auto again = zel::test::nextMessage<MultiDeviceCalibrationResult>(*rig.results, zel::test::patience());
    ASSERT_TRUE(again) << "a new cycle waited for the lost device";
    EXPECT_EQ(again->errorMessage, expected);
}

}  // namespace
