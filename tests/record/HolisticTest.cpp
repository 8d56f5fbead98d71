// Pipeline-wide record and replay against the emulated device. Oracles: tar -tvf for the archive,
// ffprobe for the recorded video, the emulator's own call log for the mocked camera features.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "IMUData.pb.h"
#include "ImgFrame.pb.h"
#include "pipeline/HolisticRecordReplay.hpp"
#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "support/PeakMemory.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "support/Oracle.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/RecordVideo.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/MockCameraFeatures.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;

CameraFeatures sensor(CameraBoardSocket socket, const std::string& name, int width, int height) {
    CameraFeatures f;
    f.socket = socket;
    f.sensorName = name;
    f.width = width;
    f.height = height;
    f.supportedTypes = {CameraSensorType::COLOR};
    CameraSensorConfig mode;
    mode.width = width;
    mode.height = height;
    mode.minFps = 1.0f;
    mode.maxFps = 60.0f;
    mode.type = CameraSensorType::COLOR;
    f.configs = {mode};
    return f;
}

class Holistic : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", test::scaledMs(5000).c_str(), 0);
        setenv("TZ", "UTC", 1);
        ::tzset();
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void startDevice(const std::string& platform, const std::vector<CameraFeatures>& cameras) {
        test::EmulatorOptions options;
        options.description = {{"platform", platform}, {"cameras", cameras}};
        // A second device replaces the first: the first must have let go of the link port before
        // the second binds it.
        emulator.reset();
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }

    fs::path dir = fs::temp_directory_path() / ("zel_holistic_" + std::to_string(::getpid()));
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// QEL4: the camera's output is encoded on the device and recorded as MP4 with its metadata, the IMU
// as MCAP; the destroyed pipeline leaves one archive named by the local time (TZ pinned to CET, the
// clock to 04:06:07 UTC), holding the five files; replaying that archive mocks the recorded camera
// features and feeds the camera from the recording.
TEST_F(Holistic, RecordOnQel4IntoOneArchiveAndReplayIt) {
    setenv("TZ", "CET-1", 1);
    ::tzset();
    utility::setRecordingClockForTesting([] { return std::chrono::system_clock::from_time_t(1741061167); });
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    {
        auto pipeline = std::make_unique<Pipeline>(device);
        auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({640, 400}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        auto imu = pipeline->create<node::IMU>();
        imu->enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 100);
        auto imuQueue = imu->out.createOutputQueue(4, false);
        RecordConfig config;
        config.outputDir = dir;
        config.syncCameraOutputs = false;
        pipeline->enableHolisticRecord(config);
        pipeline->start();
        // Well past the rate detection and the next IDR picture (every 30 frames).
        int seen = 0;
        while(seen < 75) {
            ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames)) << "frame " << seen;
            ++seen;
        }
        ASSERT_TRUE(test::nextMessage<IMUData>(*imuQueue));
        const auto files = pipeline->impl()->getRecordFiles();
        EXPECT_EQ(files.at("v_CameraCAM_A"), dir / (device->getDeviceInfo().getDeviceId() + "_v_CameraCAM_A"));
        EXPECT_EQ(files.at("b_IMU"), dir / (device->getDeviceInfo().getDeviceId() + "_b_IMU"));
        pipeline.reset();
    }
    utility::setRecordingClockForTesting(nullptr);
    std::vector<fs::path> left;
    for(const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << "the separate files are removed once packed";
    const auto archive = left.front();
    EXPECT_EQ(archive.filename(), "recording_2025-03-04_05-06-07.tar") << "local time, not UTC";

    const auto [listing, status] = test::runShell("tar -tvf '" + archive.string() + "'");
    ASSERT_EQ(status, 0);
    std::vector<std::string> entries;
    std::istringstream lines(listing);
    for(std::string line; std::getline(lines, line);) entries.push_back(line.substr(line.find_last_of(' ') + 1));
    ASSERT_EQ(entries.size(), 5u) << listing;
    EXPECT_EQ(entries[0], "record_config.json");
    EXPECT_EQ(entries[1], "camera_info.json");
    // The streams follow in the record map's order, each video stream's two files together.
    const std::vector<std::string> streams(entries.begin() + 2, entries.end());
    const bool videoFirst = streams == std::vector<std::string>{"CameraCAM_A.mcap", "CameraCAM_A.mp4", "IMU.mcap"};
    const bool imuFirst = streams == std::vector<std::string>{"IMU.mcap", "CameraCAM_A.mcap", "CameraCAM_A.mp4"};
    EXPECT_TRUE(videoFirst || imuFirst) << listing;

    const auto unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(("tar -xf '" + archive.string() + "' -C '" + unpacked.string() + "'").c_str()), 0);
    const auto [probe, probeStatus] = test::runShell("ffprobe -v error -show_streams -show_packets -of json '" + (unpacked / "CameraCAM_A.mp4").string() + "'");
    ASSERT_EQ(probeStatus, 0);
    const auto result = nlohmann::json::parse(probe);
    ASSERT_EQ(result["streams"].size(), 1u);
    EXPECT_EQ(result["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(result["streams"][0]["width"], 640);
    EXPECT_EQ(result["streams"][0]["height"], 400);
    ASSERT_GE(result["packets"].size(), 10u);
    EXPECT_EQ(result["packets"][0]["flags"].get<std::string>()[0], 'K');
    // The rate measured from the device timestamps (the emulated camera slows down on a loaded
    // machine): every sample lasts 90000 / fps ticks of one rate, at most 30 fps.
    const int duration = result["packets"][0]["duration"].get<int>();
    EXPECT_GE(duration, 3000);
    for(const auto& packet : result["packets"]) EXPECT_EQ(packet["duration"], duration);
    const auto [decoded, decodeStatus] = test::runShell("ffmpeg -v error -i '" + (unpacked / "CameraCAM_A.mp4").string() + "' -f null - 2>&1");
    EXPECT_EQ(decodeStatus, 0);
    EXPECT_EQ(decoded, "") << "a clean decode";

    utility::BytePlayer player;
    EXPECT_EQ(player.init((unpacked / "CameraCAM_A.mcap").string()), "zel.proto.img_frame.ImgFrame");
    const auto first = player.next<proto::img_frame::ImgFrame>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fb().width(), 640u);
    utility::BytePlayer imuPlayer;
    EXPECT_EQ(imuPlayer.init((unpacked / "IMU.mcap").string()), "zel.proto.imu_data.IMUData");

    const auto info = nlohmann::json::parse(std::ifstream(unpacked / "camera_info.json"));
    EXPECT_EQ(info.at("camera_features").at(0).at("sensorName"), "OV9282");
    EXPECT_TRUE(info.contains("calibration"));
    const std::string recordedImu = info.at("imu");
    const auto recordConfig = nlohmann::json::parse(std::ifstream(unpacked / "record_config.json"));
    EXPECT_TRUE(recordConfig.at("videoEncoding").at("enabled").get<bool>());

    // Replay of the archive just written, on a device with another camera (the recording device was
    // closed with its pipeline).
    device.reset();
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000)});
    ASSERT_NE(device->getConnectedCameraFeatures().at(0).sensorName, "OV9282");
    {
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({640, 400}, ImgFrame::Type::NV12)->createOutputQueue(4, false);
        auto imu = pipeline.create<node::IMU>();
        imu->enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 100);
        emulator->control().clearCalls();
        pipeline.enableHolisticReplay(archive.string());
        pipeline.start();
        const auto names = emulator->control().callNames();
        EXPECT_NE(std::find(names.begin(), names.end(), "overrideCameraFeatures"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "setCalibration"), names.end());
        EXPECT_EQ(device->getConnectedIMU(), recordedImu);
        EXPECT_EQ(device->getConnectedCameraFeatures().at(0).sensorName, "OV9282") << "the recorded camera again";
        EXPECT_EQ(pipeline.impl()->getRecordConfig().state, RecordConfig::State::REPLAY);
        const auto replayed = test::nextMessage<ImgFrame>(*frames);
        ASSERT_TRUE(replayed) << "the camera is fed from the recording";
        EXPECT_EQ(replayed->getWidth(), 640u);
    }
    EXPECT_TRUE(fs::exists(archive)) << "the archive stays after its replay";
}

// Two recordings into one folder that finish within the same second (the clock pinned): the second
// archive takes the next free name, and both read back with their own streams.
TEST_F(Holistic, RecordingsFinishedInTheSameSecondKeepBothArchives) {
    utility::setRecordingClockForTesting([] { return std::chrono::system_clock::from_time_t(1741061167); });
    // Two of the sensor's record sizes, so that each archive shows which recording it holds.
    const std::vector<std::pair<unsigned, unsigned>> sizes = {{1280, 800}, {640, 400}};
    for(const auto& [width, height] : sizes) {
        // The device closes with the pipeline that used it.
        device.reset();
        startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({width, height}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        RecordConfig config;
        config.outputDir = dir;
        config.syncCameraOutputs = false;
        pipeline.enableHolisticRecord(config);
        pipeline.start();
        // Past the rate detection and the next IDR picture.
        for(int seen = 0; seen < 75; ++seen) ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames)) << "frame " << seen;
        pipeline.stop();
    }
    utility::setRecordingClockForTesting(nullptr);
    const std::vector<std::pair<std::string, unsigned>> archives = {{"recording_2025-03-04_04-06-07.tar", 1280}, {"recording_2025-03-04_04-06-07_2.tar", 640}};
    std::size_t files = 0;
    for(const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, archives.size()) << "the two archives and nothing else";
    for(const auto& [name, width] : archives) {
        SCOPED_TRACE(name);
        const auto unpacked = dir / ("unpacked_" + std::to_string(width));
        fs::create_directories(unpacked);
        ASSERT_EQ(std::system(("tar -xf '" + (dir / name).string() + "' -C '" + unpacked.string() + "' CameraCAM_A.mp4").c_str()), 0);
        const auto [probe, status] = test::runShell("ffprobe -v error -show_streams -of json '" + (unpacked / "CameraCAM_A.mp4").string() + "'");
        ASSERT_EQ(status, 0);
        EXPECT_EQ(nlohmann::json::parse(probe)["streams"][0]["width"], width) << "each archive holds its own recording";
    }
}

// Two devices' recordings into one folder, stopped at the same moment (two rigs' programs ended
// together): both packs read the clock together, in the same second, and each keeps its archive.
// Before, both found the archive's name free and the later one replaced the other's archive.
TEST_F(Holistic, RecordingsFinishedAtOnceKeepBothArchives) {
    // The clock of the archives' names answers once both packs have asked for it.
    std::mutex lock;
    std::condition_variable asked;
    int readers = 0;
    utility::setRecordingClockForTesting([&] {
        std::unique_lock<std::mutex> guard(lock);
        ++readers;
        asked.notify_all();
        asked.wait_for(guard, test::patience(), [&] { return readers >= 2; });
        return std::chrono::system_clock::from_time_t(1741061167);
    });
    struct Rig {
        std::unique_ptr<test::Emulator> emulator;
        std::unique_ptr<Pipeline> pipeline;
        std::shared_ptr<MessageQueue> frames;
    };
    // Each rig records its own size, so that each archive shows which recording it holds.
    const std::vector<unsigned> widths = {1280, 640};
    std::vector<Rig> rigs(widths.size());
    for(std::size_t i = 0; i < rigs.size(); ++i) {
        test::EmulatorOptions options;
        options.address = "127.0.0." + std::to_string(2 + i);
        options.description = {{"platform", "QEL4"}, {"deviceId", "EMURIG" + std::to_string(i)}, {"cameras", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)}}};
        rigs[i].emulator = std::make_unique<test::Emulator>(options);
        rigs[i].pipeline = std::make_unique<Pipeline>(std::make_shared<Device>(rigs[i].emulator->deviceInfo()));
        auto camera = rigs[i].pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        rigs[i].frames = camera->requestOutput({widths[i], widths[i] * 5 / 8}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        RecordConfig config;
        config.outputDir = dir;
        config.syncCameraOutputs = false;
        rigs[i].pipeline->enableHolisticRecord(config);
        rigs[i].pipeline->start();
    }
    // Past the rate detection and the next IDR picture of each.
    for(auto& rig : rigs) {
        for(int seen = 0; seen < 75; ++seen) ASSERT_TRUE(test::nextMessage<ImgFrame>(*rig.frames)) << "frame " << seen;
    }
    std::array<std::string, 2> failures;
    std::vector<std::thread> stops;
    for(std::size_t i = 0; i < rigs.size(); ++i) {
        stops.emplace_back([&, i] {
            try {
                rigs[i].pipeline->stop();
            } catch(const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for(auto& stop : stops) stop.join();
    utility::setRecordingClockForTesting(nullptr);
    for(const auto& failure : failures) EXPECT_EQ(failure, "") << "each stop finishes its recording";

    std::map<std::string, unsigned> archives;
    for(const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        ASSERT_TRUE(entry.is_regular_file());
        const auto unpacked = dir / ("unpacked_" + std::to_string(archives.size()));
        fs::create_directories(unpacked);
        ASSERT_EQ(std::system(("tar -xf '" + entry.path().string() + "' -C '" + unpacked.string() + "' CameraCAM_A.mp4").c_str()), 0);
        const auto [probe, status] = test::runShell("ffprobe -v error -show_streams -of json '" + (unpacked / "CameraCAM_A.mp4").string() + "'");
        ASSERT_EQ(status, 0);
        archives[entry.path().filename().string()] = nlohmann::json::parse(probe)["streams"][0]["width"].get<unsigned>();
        fs::remove_all(unpacked);
    }
    ASSERT_EQ(archives.size(), 2u) << "two archives and nothing else";
    EXPECT_EQ(archives.count("recording_2025-03-04_04-06-07.tar"), 1u);
    EXPECT_EQ(archives.count("recording_2025-03-04_04-06-07_2.tar"), 1u);
    std::vector<unsigned> held;
    for(const auto& [name, width] : archives) held.push_back(width);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<unsigned>{640, 1280})) << "each archive holds its own recording";
}

/// A recording of one stream made by hand: FFV1 video, metadata, side files, packed by tar under rec/.
fs::path handMadeRecording(const fs::path& dir, const std::vector<CameraFeatures>& cameras, const std::string& stream = "CameraCAM_A") {
    const auto folder = dir / "rec";
    fs::create_directories(folder);
    utility::VideoRecorder video;
    video.init((folder / (stream + ".avi")).string(), 64, 48, 10, utility::VideoRecorder::VideoCodec::RAW);
    utility::ByteRecorder metadata;
    metadata.init<proto::img_frame::ImgFrame>((folder / (stream + ".mcap")).string(), RecordConfig::CompressionLevel::DEFAULT, "video");
    for(int i = 0; i < 5; ++i) {
        cv::Mat image(48, 64, CV_8UC3, cv::Scalar(10 * i, 100, 200));
        video.write({image.data, image.total() * image.elemSize()}, 0);
        ImgFrame frame;
        frame.setCvFrame(image, ImgFrame::Type::BGR888i);
        frame.setSequenceNum(100 + i);
        frame.setTimestampDevice(ImgFrame::SteadyTimePoint(std::chrono::milliseconds(1000 + 100 * i)));
        metadata.write(frame.serializeProto(true));
    }
    video.close();
    metadata.close();
    std::ofstream(folder / "record_config.json") << nlohmann::json(RecordConfig()).dump(4);
    nlohmann::json info = {{"calibration", CalibrationHandler().eepromToJson()}, {"camera_features", cameras}, {"imu", "RECORDED-IMU"}};
    std::ofstream(folder / "camera_info.json") << info.dump(4);
    const auto archive = dir / (stream + ".tar");
    const auto command = "tar -cf '" + archive.string() + "' -C '" + dir.string() + "' rec/camera_info.json rec/record_config.json rec/" + stream + ".mcap rec/" + stream
                         + ".avi";
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(folder);
    return archive;
}

// A recording folder the replay refuses (its second camera's metadata names another size than its
// video: "Video size does not match metadata size for node CameraCAM_B"): the pipeline runs on the
// live cameras without a replay node and says it does not replay; both cameras keep the mock ISP
// size they were built with (before, each kept the recording's size that the refused replay had
// given it, the refused camera too), and the folder's files are all still there as they were when
// the pipeline is gone (they were removed as if they were files extracted from an archive).
TEST_F(Holistic, ARefusedReplayOfARecordingFolderKeepsItsFilesAndTheCameras) {
    const std::vector<CameraFeatures> recorded = {sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000),
                                                  sensor(CameraBoardSocket::CAM_B, "OV9282", 1280, 800)};
    startDevice("QEL4", recorded);
    const auto folder = dir / "folder";
    fs::create_directories(folder);
    for(const std::string stream : {"CameraCAM_A", "CameraCAM_B"}) {
        const auto archive = handMadeRecording(dir, recorded, stream);
        ASSERT_EQ(std::system(("tar -xf '" + archive.string() + "' -C '" + folder.string() + "' --strip-components=1").c_str()), 0);
    }
    {
        utility::ByteRecorder metadata;
        metadata.init<proto::img_frame::ImgFrame>((folder / "CameraCAM_B.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video");
        for(int i = 0; i < 5; ++i) {
            ImgFrame frame;
            frame.setCvFrame(cv::Mat(24, 32, CV_8UC3, cv::Scalar(1, 2, 3)), ImgFrame::Type::BGR888i);
            frame.setSequenceNum(100 + i);
            metadata.write(frame.serializeProto(true));
        }
    }
    std::map<fs::path, std::string> before;
    for(const auto& entry : fs::directory_iterator(folder)) before[entry.path()] = test::fileText(entry.path().string());
    ASSERT_EQ(before.size(), 6u);
    {
        Pipeline pipeline(device);
        auto cameraA = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto cameraB = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto frames = cameraA->requestOutput({64, 48}, ImgFrame::Type::NV12)->createOutputQueue(4, false);
        auto framesB = cameraB->requestOutput({64, 48}, ImgFrame::Type::NV12)->createOutputQueue(4, false);
        const auto builtA = cameraA->properties;
        pipeline.enableHolisticReplay(folder.string());
        pipeline.start();
        EXPECT_EQ(pipeline.impl()->getRecordConfig().state, RecordConfig::State::NONE);
        EXPECT_FALSE(pipeline.isHolisticReplayEnabled());
        for(const auto& node : pipeline.getAllNodes()) EXPECT_FALSE(std::dynamic_pointer_cast<node::ReplayVideo>(node)) << "no replay node";
        for(const auto& camera : {cameraA, cameraB}) {
            SCOPED_TRACE(toString(camera->getBoardSocket()));
            EXPECT_EQ(camera->properties.mockIspWidth, builtA.mockIspWidth);
            EXPECT_EQ(camera->properties.mockIspHeight, builtA.mockIspHeight);
            EXPECT_EQ(camera->properties.mockIspFps, builtA.mockIspFps);
        }
        EXPECT_TRUE(test::nextMessage<ImgFrame>(*frames)) << "the live camera runs";
        EXPECT_TRUE(test::nextMessage<ImgFrame>(*framesB)) << "the live camera runs";
        pipeline.stop();
    }
    for(const auto& [path, bytes] : before) {
        SCOPED_TRACE(path.filename().string());
        ASSERT_TRUE(fs::exists(path));
        EXPECT_TRUE(test::fileText(path.string()) == bytes) << "unchanged";
    }
}

// Replaying an archive: the device takes the recorded camera features, the camera is fed from a
// ReplayVideo of the extracted files, which are removed when the pipeline goes; a CAM_B pipeline
// does not match the recording and runs without replay.
TEST_F(Holistic, ReplayOfAnArchive) {
    const std::vector<CameraFeatures> recorded = {sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000),
                                                  sensor(CameraBoardSocket::CAM_B, "OV9282", 1280, 800)};
    startDevice("QEL4", recorded);
    const auto archive = handMadeRecording(dir, recorded);
    fs::path extractedMetadata;
    fs::path extractedVideo;
    {
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({64, 48}, ImgFrame::Type::NV12)->createOutputQueue();
        emulator->control().clearCalls();
        pipeline.enableHolisticReplay(archive.string());
        pipeline.build();
        const auto names = emulator->control().callNames();
        EXPECT_NE(std::find(names.begin(), names.end(), "overrideCameraFeatures"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "setCalibration"), names.end());
        EXPECT_EQ(device->getConnectedIMU(), "RECORDED-IMU");
        EXPECT_EQ(device->getConnectedCameraFeatures().size(), 2u);
        EXPECT_EQ(device->getCalibration().eepromToJson(), CalibrationHandler().eepromToJson()) << "the recorded calibration";

        std::shared_ptr<node::ReplayVideo> replay;
        for(const auto& node : pipeline.getAllNodes()) {
            if(auto r = std::dynamic_pointer_cast<node::ReplayVideo>(node)) replay = r;
        }
        ASSERT_TRUE(replay);
        EXPECT_EQ(replay->getOutFrameType(), ImgFrame::Type::NV12) << "not a QEL2 device";
        EXPECT_EQ(camera->properties.mockIspWidth, 64);
        EXPECT_EQ(camera->properties.mockIspHeight, 48);
        // The build bridges the host replay to the device camera: its mock input is fed through the link.
        ASSERT_EQ(replay->out.getConnections().size(), 1u);
        bool fed = false;
        for(const auto& c : pipeline.getConnections()) fed = fed || (c.inputId == camera->id && c.inputName == "mockIsp");
        EXPECT_TRUE(fed);
        const fs::path extracted = replay->getReplayMetadataFile();
        EXPECT_EQ(extracted.filename(), "CameraCAM_A.mcap");
        EXPECT_TRUE(fs::exists(extracted));
        EXPECT_TRUE(fs::exists(replay->getReplayVideoFile()));
        extractedMetadata = extracted;
        extractedVideo = replay->getReplayVideoFile();
        const auto files = pipeline.impl()->getRecordFiles();
        ASSERT_EQ(files.count("CameraCAM_A"), 1u);
        EXPECT_EQ(pipeline.impl()->getRecordConfig().state, RecordConfig::State::REPLAY);
    }
    // The extracted files and the folder they were extracted into are gone; the archive stays.
    EXPECT_FALSE(fs::exists(extractedMetadata));
    EXPECT_FALSE(fs::exists(extractedVideo));
    EXPECT_FALSE(fs::exists(extractedMetadata.parent_path()));
    EXPECT_TRUE(fs::exists(archive));

    Pipeline other(device);
    auto cameraB = other.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto framesB = cameraB->requestOutput({64, 48}, ImgFrame::Type::NV12)->createOutputQueue();
    other.enableHolisticReplay(archive.string());
    other.build();
    for(const auto& node : other.getAllNodes()) EXPECT_FALSE(std::dynamic_pointer_cast<node::ReplayVideo>(node)) << "no replay for CAM_B";

    // A recording whose camera stream carries the bare socket name is not this camera's.
    const auto bare = handMadeRecording(dir, recorded, "CAM_A");
    Pipeline old(device);
    auto cameraA = old.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto framesA = cameraA->requestOutput({64, 48}, ImgFrame::Type::NV12)->createOutputQueue();
    old.enableHolisticReplay(bare.string());
    old.build();
    for(const auto& node : old.getAllNodes()) EXPECT_FALSE(std::dynamic_pointer_cast<node::ReplayVideo>(node)) << "no replay of a stream named CAM_A";
}

// The picture of replayed frame `i`: colour changes along both axes, so that a crop, a stretch and
// a letterbox of it all differ.
cv::Mat replayPicture(int i) {
    cv::Mat image(48, 64, CV_8UC3);
    for(int y = 0; y < image.rows; ++y) {
        for(int x = 0; x < image.cols; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(3 * x), static_cast<uchar>(4 * y), static_cast<uchar>(40 + 20 * i));
    }
    return image;
}

// A replay is the sensor of the camera it feeds: each replayed frame goes to every output through the
// output's crop or scaling and its pixel format (OpenCV's crop and resize of the recorded picture is
// the reference), with its recorded number and times; no rendered frame goes out meanwhile, and the
// numbers only go forward as the replay loops. The IMU sends the recorded reports and nothing else.
TEST_F(Holistic, ReplayFeedsTheOutputsAsTheSensorWould) {
    const std::vector<CameraFeatures> recorded = {sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000)};
    startDevice("QEL4", recorded);
    constexpr int Frames = 5;
    constexpr std::int64_t FirstFrame = 1000000;  // far from the numbers of a camera that renders
    constexpr std::int64_t FirstReport = 500000;
    const auto folder = dir / "recording";
    fs::create_directories(folder);
    {
        utility::VideoRecorder video;
        video.init((folder / "CameraCAM_A.avi").string(), 64, 48, 10, utility::VideoRecorder::VideoCodec::RAW);
        utility::ByteRecorder metadata;
        metadata.init<proto::img_frame::ImgFrame>((folder / "CameraCAM_A.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video");
        utility::ByteRecorder reports;
        reports.init<proto::imu_data::IMUData>((folder / "IMU.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "imu");
        for(int i = 0; i < Frames; ++i) {
            const cv::Mat image = replayPicture(i);
            video.write({image.data, image.total() * image.elemSize()}, 0);
            ImgFrame frame;
            frame.setCvFrame(image, ImgFrame::Type::BGR888i);
            frame.setSequenceNum(FirstFrame + i);
            frame.setTimestamp(ImgFrame::SteadyTimePoint(std::chrono::milliseconds(2000 + 100 * i)));
            frame.setTimestampDevice(ImgFrame::SteadyTimePoint(std::chrono::milliseconds(1000 + 100 * i)));
            metadata.write(frame.serializeProto(true));
            IMUData report;
            IMUPacket packet;
            packet.acceleroMeter.x = 0.5f + static_cast<float>(i);
            packet.acceleroMeter.z = 9.81f;
            packet.acceleroMeter.sequence = 40 + i;
            report.packets = {packet};
            report.setSequenceNum(FirstReport + i);
            report.setTimestampDevice(ImgFrame::SteadyTimePoint(std::chrono::milliseconds(1000 + 100 * i)));
            reports.write(report.serializeProto(false));
        }
    }
    std::ofstream(folder / "record_config.json") << nlohmann::json(RecordConfig()).dump(4);
    std::ofstream(folder / "camera_info.json") << nlohmann::json{{"calibration", CalibrationHandler().eepromToJson()}, {"camera_features", recorded}, {"imu", "BMI270"}}.dump(4);

    struct Output {
        const char* why;
        std::pair<std::uint32_t, std::uint32_t> size;
        ImgFrame::Type type;
        ImgResizeMode mode;
        std::shared_ptr<MessageQueue> queue{};
    };
    std::vector<Output> outputs = {
        {"the replayed size and type: the frame as it came", {64, 48}, ImgFrame::Type::NV12, ImgResizeMode::CROP},
        {"a smaller 16:9 output crops the middle rows, then scales", {32, 18}, ImgFrame::Type::NV12, ImgResizeMode::CROP},
        {"a stretched output of another type", {32, 32}, ImgFrame::Type::BGR888i, ImgResizeMode::STRETCH},
        {"a larger output scales up", {96, 72}, ImgFrame::Type::RGB888p, ImgResizeMode::CROP},
    };
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    for(auto& o : outputs) o.queue = camera->requestOutput(o.size, o.type, o.mode, 10.0f)->createOutputQueue(64, true);
    auto imu = pipeline.create<node::IMU>();
    imu->enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 100);
    auto imuQueue = imu->out.createOutputQueue(64, true);
    pipeline.enableHolisticReplay(folder.string());
    pipeline.start();

    // One pass and the start of the next: the loop goes on with the numbers after the last frame.
    constexpr int Taken = Frames + 3;
    for(const auto& o : outputs) {
        SCOPED_TRACE(o.why);
        std::int64_t previous = -1;
        for(int n = 0; n < Taken; ++n) {
            auto frame = test::nextMessage<ImgFrame>(*o.queue);
            ASSERT_TRUE(frame) << "frame " << n;
            EXPECT_EQ(frame->getSequenceNum(), FirstFrame + n) << "replayed frames only, one after another";
            EXPECT_GT(frame->getSequenceNum(), previous);
            previous = frame->getSequenceNum();
            EXPECT_EQ(frame->getWidth(), o.size.first);
            EXPECT_EQ(frame->getHeight(), o.size.second);
            EXPECT_EQ(frame->getType(), o.type);
            if(n >= Frames) continue;
            EXPECT_EQ(frame->getTimestampDevice(), ImgFrame::SteadyTimePoint(std::chrono::milliseconds(1000 + 100 * n)));
            EXPECT_EQ(frame->getTimestamp(), ImgFrame::SteadyTimePoint(std::chrono::milliseconds(2000 + 100 * n)));
            const cv::Mat picture = replayPicture(n);
            cv::Mat shown = picture;
            if(o.mode == ImgResizeMode::CROP) {
                const double scale = std::max(static_cast<double>(o.size.first) / picture.cols, static_cast<double>(o.size.second) / picture.rows);
                const int w = static_cast<int>(std::lround(o.size.first / scale));
                const int h = static_cast<int>(std::lround(o.size.second / scale));
                shown = picture(cv::Rect((picture.cols - w) / 2, (picture.rows - h) / 2, w, h));
            }
            cv::Mat expected;
            cv::resize(shown, expected, cv::Size(static_cast<int>(o.size.first), static_cast<int>(o.size.second)), 0, 0, cv::INTER_AREA);
            // Within the loss of 4:2:0 chroma, twice over (the replay sends NV12).
            const cv::Scalar error = cv::mean(cv::abs(frame->getCvFrame() - expected));
            for(int c = 0; c < 3; ++c) EXPECT_LT(error[c], 4.0) << "frame " << n << " channel " << c;
        }
    }
    for(int n = 0; n < Frames; ++n) {
        const auto report = test::nextMessage<IMUData>(*imuQueue);
        ASSERT_TRUE(report) << "report " << n;
        EXPECT_EQ(report->getSequenceNum(), FirstReport + n) << "the recorded reports only";
        ASSERT_EQ(report->packets.size(), 1u);
        EXPECT_FLOAT_EQ(report->packets[0].acceleroMeter.x, 0.5f + static_cast<float>(n));
        EXPECT_FLOAT_EQ(report->packets[0].acceleroMeter.z, 9.81f);
        EXPECT_EQ(report->packets[0].acceleroMeter.sequence, 40 + n);
    }
}

// A camera with outputs of several sizes and types, recorded and replayed as a user does it: the
// recording holds one video at the record size, and the replay gives every output back at its own
// size and type, each frame showing what the live output showed under the same number: the live
// frames are the reference, each replayed frame near its own (PSNR) and nearer to it than to the
// live frames of other moments (the scene moves).
TEST_F(Holistic, ACameraOfSeveralOutputsReplaysEachAtItsSizeAndType) {
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    struct Output {
        const char* why;
        std::pair<std::uint32_t, std::uint32_t> size;
        ImgFrame::Type type;
        // The least PSNR, dB, of a replayed frame against the live frame of its number: the live one
        // rendered at the output's size, the replayed one cut from the record size after the codec.
        double leastPsnr;
        std::shared_ptr<MessageQueue> queue{};
        std::map<std::int64_t, cv::Mat> live{};
    };
    std::vector<Output> outputs = {
        {"the largest output, 16:9 of the 16:10 sensor", {640, 360}, ImgFrame::Type::NV12, 20.0},
        {"a square colour output of another layout", {300, 300}, ImgFrame::Type::BGR888i, 20.0},
        {"a grey output", {320, 200}, ImgFrame::Type::GRAY8, 20.0},
        // The sensor's mosaic: one colour a pixel, so the chroma loss shows more.
        {"a raw output", {320, 200}, ImgFrame::Type::RAW8, 18.0},
    };
    const auto picture = [](ImgFrame& frame) {
        if(frame.getType() == ImgFrame::Type::RAW8) {
            return cv::Mat(static_cast<int>(frame.getHeight()), static_cast<int>(frame.getWidth()), CV_8UC1, const_cast<std::uint8_t*>(frame.getData().data()), frame.getStride()).clone();
        }
        return frame.getCvFrame();
    };
    constexpr int Recorded = 40;
    {
        auto pipeline = std::make_unique<Pipeline>(device);
        auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        for(auto& o : outputs) o.queue = camera->requestOutput(o.size, o.type, ImgResizeMode::CROP, 10.0f)->createOutputQueue(64, true);
        RecordConfig config;
        config.outputDir = dir;
        pipeline->enableHolisticRecord(config);
        pipeline->start();
        for(auto& o : outputs) {
            SCOPED_TRACE(o.why);
            while(static_cast<int>(o.live.size()) < Recorded) {
                const auto frame = test::nextMessage<ImgFrame>(*o.queue);
                ASSERT_TRUE(frame) << "live frame " << o.live.size();
                o.live[frame->getSequenceNum()] = picture(*frame);
            }
        }
        pipeline.reset();
    }
    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(dir)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const auto archive = archives.front();
    const auto unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(test::runShell("tar -xf '" + archive.string() + "' -C '" + unpacked.string() + "'").second, 0);
    const auto [probe, probeStatus] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + (unpacked / "CameraCAM_A.mp4").string() + "'");
    ASSERT_EQ(probeStatus, 0) << probe;
    const auto stream = nlohmann::json::parse(probe)["streams"][0];
    EXPECT_EQ(stream["width"], 640) << "one video at the record size: the sensor's smallest mode holding every output";
    EXPECT_EQ(stream["height"], 400);
    EXPECT_GE(std::stoi(stream["nb_read_frames"].get<std::string>()), 10);
    fs::remove_all(unpacked);

    device.reset();
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    for(auto& o : outputs) o.queue = camera->requestOutput(o.size, o.type, ImgResizeMode::CROP, 10.0f)->createOutputQueue(64, true);
    pipeline.enableHolisticReplay(archive.string());
    pipeline.start();
    for(auto& o : outputs) {
        SCOPED_TRACE(o.why);
        int compared = 0;
        for(int n = 0; n < 20; ++n) {
            const auto frame = test::nextMessage<ImgFrame>(*o.queue);
            ASSERT_TRUE(frame) << "replayed frame " << n;
            EXPECT_EQ(frame->getWidth(), o.size.first);
            EXPECT_EQ(frame->getHeight(), o.size.second);
            ASSERT_EQ(frame->getType(), o.type);
            const auto live = o.live.find(frame->getSequenceNum());
            if(live == o.live.end()) continue;
            const cv::Mat shown = picture(*frame);
            ASSERT_EQ(shown.size(), live->second.size());
            const double own = cv::PSNR(shown, live->second);
            std::printf("%s: frame %lld, %.1f dB\n", o.why, static_cast<long long>(frame->getSequenceNum()), own);
            EXPECT_GT(own, o.leastPsnr) << "frame " << frame->getSequenceNum();
            for(const auto& [other, otherPicture] : o.live) {
                // Only a live picture clearly further from this one than the replayed picture is
                // tells the two apart (the scene moves slowly, and a raw mosaic after the codec is
                // noisy).
                if(other == frame->getSequenceNum() || cv::PSNR(live->second, otherPicture) >= own - 3.0) continue;
                EXPECT_GT(own, cv::PSNR(shown, otherPicture)) << "frame " << frame->getSequenceNum() << " against live frame " << other;
            }
            ++compared;
        }
        EXPECT_GE(compared, 10) << "replayed frames carry the recorded numbers";
    }
}

// QEL2 record sizes: 1925 x 1080 wanted on a 1928 x 1096 sensor rounds to 1952, clamps back to
// 1928, and the size check then switches video encoding off.
TEST_F(Holistic, Qel2RecordSizeSwitchesEncodingOff) {
    startDevice("QEL2", {sensor(CameraBoardSocket::CAM_A, "AR0234", 1928, 1096)});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({1925, 1080}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f)->createOutputQueue();
    std::size_t width = 0;
    std::size_t height = 0;
    utility::getCameraRecordSize(camera, pipeline, true, width, height);
    EXPECT_EQ(width, 1928u);
    EXPECT_EQ(height, 1096u);

    RecordConfig config;
    config.outputDir = dir;
    config.syncCameraOutputs = false;
    std::unordered_map<std::string, fs::path> files;
    ASSERT_TRUE(utility::setupHolisticRecord(pipeline, "dev", config, files, true));
    EXPECT_FALSE(config.videoEncoding.enabled);
    std::shared_ptr<node::RecordVideo> record;
    for(const auto& node : pipeline.getAllNodes()) {
        if(auto r = std::dynamic_pointer_cast<node::RecordVideo>(node)) record = r;
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getRecordVideoFile(), dir / "dev_v_CameraCAM_A.avi");
    EXPECT_EQ(record->getFallbackFps(), 15u) << "the camera's rate, for timestamps that measure none";
    const auto written = nlohmann::json::parse(std::ifstream(dir / "dev_record_config.json"));
    EXPECT_FALSE(written.at("videoEncoding").at("enabled").get<bool>());
}

// QEL2 with video encoding: the camera's record output passes the device's ImageManip (NV12) before
// the encoder; the MP4 holds the record size, and the recording ends as one archive.
TEST_F(Holistic, RecordOnQel2ThroughImageManip) {
    startDevice("QEL2", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    {
        auto pipeline = std::make_unique<Pipeline>(device);
        auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({640, 400}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        RecordConfig config;
        config.outputDir = dir;
        config.syncCameraOutputs = false;
        pipeline->enableHolisticRecord(config);
        pipeline->build();
        int manips = 0;
        for(const auto& node : pipeline->getAllNodes()) manips += std::dynamic_pointer_cast<node::ImageManip>(node) ? 1 : 0;
        EXPECT_EQ(manips, 1);
        pipeline->start();
        // Well past the rate detection and the next IDR picture (every 30 frames).
        for(int seen = 0; seen < 75; ++seen) ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames)) << "frame " << seen;
        pipeline.reset();
    }
    std::vector<fs::path> left;
    for(const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    const auto unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(("tar -xf '" + left.front().string() + "' -C '" + unpacked.string() + "'").c_str()), 0);
    const auto [probe, probeStatus] = test::runShell("ffprobe -v error -show_streams -show_packets -of json '" + (unpacked / "CameraCAM_A.mp4").string() + "'");
    ASSERT_EQ(probeStatus, 0);
    const auto result = nlohmann::json::parse(probe);
    ASSERT_EQ(result["streams"].size(), 1u);
    EXPECT_EQ(result["streams"][0]["codec_name"], "h264");
    // No sensor mode is strictly larger than the sensor itself: the record size is the sensor's.
    EXPECT_EQ(result["streams"][0]["width"], 1280);
    EXPECT_EQ(result["streams"][0]["height"], 800);
    ASSERT_FALSE(result["packets"].empty());
    EXPECT_EQ(result["packets"][0]["flags"].get<std::string>()[0], 'K');
}

// Record sizes by generation: QEL4 takes the smallest listed size of the sensor that holds the wanted
// one (equal counts), QEL2 the smallest strictly larger sensor mode, aligned to 32 x 8 and clamped.
TEST_F(Holistic, RecordSizesByGeneration) {
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000)});
    struct Case {
        const char* why;
        CameraFeatures camera;
        bool qel2;
        std::pair<int, int> wanted;
        std::pair<std::size_t, std::size_t> expected;
    };
    auto twoModes = sensor(CameraBoardSocket::CAM_A, "OV9782", 1920, 1200);
    twoModes.configs.insert(twoModes.configs.begin(), twoModes.configs.front());
    twoModes.configs.front().width = 1280;
    twoModes.configs.front().height = 800;
    const std::vector<Case> cases = {
        {"QEL4: 1000 x 700 on an IMX582 is 1280 x 960", sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000), false, {1000, 700}, {1280, 960}},
        {"QEL4: a listed size equal to the wanted one is taken", sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000), false, {1280, 960}, {1280, 960}},
        {"QEL4: a sensor missing from the table records at its maximum", sensor(CameraBoardSocket::CAM_A, "XYZ123", 1500, 1000), false, {640, 400}, {1500, 1000}},
        {"QEL2: 1920 x 1080 on 1928 x 1096 rounds the width down", sensor(CameraBoardSocket::CAM_A, "AR0234", 1928, 1096), true, {1920, 1080}, {1920, 1096}},
        {"QEL2: 1925 x 1080 rounds up to 1952, clamped back to 1928", sensor(CameraBoardSocket::CAM_A, "AR0234", 1928, 1096), true, {1925, 1080}, {1928, 1096}},
        {"QEL2: a mode equal to the wanted size is not taken", twoModes, true, {1280, 800}, {1920, 1200}},
        {"QEL2: a strictly larger mode is", twoModes, true, {1000, 700}, {1280, 800}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        device->overrideCameraFeatures({c.camera}, "IMU");
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput(c.wanted, ImgFrame::Type::NV12)->createOutputQueue();
        std::size_t width = 0;
        std::size_t height = 0;
        utility::getCameraRecordSize(camera, pipeline, c.qel2, width, height);
        EXPECT_EQ(std::make_pair(width, height), c.expected);
    }
}

// Synchronised recording: one Sync and one MessageDemux, every camera at the highest rate, a
// threshold of 0.9 frame intervals; a pipeline without sources still gets both and its side files.
TEST_F(Holistic, SynchronisedRecordSetUp) {
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800), sensor(CameraBoardSocket::CAM_B, "OV9282", 1280, 800)});
    const auto count = [](Pipeline& pipeline, auto probe) {
        int n = 0;
        for(const auto& node : pipeline.getAllNodes()) n += probe(node) ? 1 : 0;
        return n;
    };
    {
        Pipeline pipeline(device);
        auto a = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto b = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto qa = a->requestOutput({640, 400}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f)->createOutputQueue();
        auto qb = b->requestOutput({640, 400}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f)->createOutputQueue();
        RecordConfig config;
        config.outputDir = dir;
        std::unordered_map<std::string, fs::path> files;
        ASSERT_TRUE(utility::setupHolisticRecord(pipeline, "dev", config, files, false));
        std::shared_ptr<node::Sync> sync;
        for(const auto& node : pipeline.getAllNodes()) {
            if(auto found = std::dynamic_pointer_cast<node::Sync>(node)) sync = found;
        }
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync->getSyncThreshold(), std::chrono::nanoseconds(30000000));
        EXPECT_EQ(count(pipeline, [](const auto& node) { return std::dynamic_pointer_cast<node::MessageDemux>(node) != nullptr; }), 1);
        EXPECT_EQ(count(pipeline, [](const auto& node) { return std::dynamic_pointer_cast<node::RecordVideo>(node) != nullptr; }), 2);
        EXPECT_EQ(a->getMaxRequestedFps(), 30.0f) << "the slower camera records at the common rate";
        EXPECT_EQ(files.size(), 4u);
        // The cameras' frames are matched before they are encoded: each encoder takes its frames from
        // the demultiplexer on the device, and each recorder from its encoder, so a frame left out is
        // one never encoded.
        std::shared_ptr<node::MessageDemux> demux;
        std::vector<Node::Id> encoders;
        for(const auto& node : pipeline.getAllNodes()) {
            if(auto found = std::dynamic_pointer_cast<node::MessageDemux>(node)) demux = found;
            if(std::dynamic_pointer_cast<node::VideoEncoder>(node)) encoders.push_back(node->id);
        }
        ASSERT_TRUE(demux);
        EXPECT_FALSE(demux->runOnHost());
        ASSERT_EQ(encoders.size(), 2u);
        int fed = 0;
        for(const auto& c : pipeline.getConnections()) {
            const bool intoEncoder = std::find(encoders.begin(), encoders.end(), c.inputId) != encoders.end();
            if(intoEncoder) {
                EXPECT_EQ(c.outputId, demux->id);
                ++fed;
            }
            if(c.outputId == demux->id) {
                EXPECT_TRUE(intoEncoder) << "the demultiplexer feeds only encoders";
            }
        }
        EXPECT_EQ(fed, 2);
        for(const auto& [name, input] : sync->inputs) EXPECT_TRUE(input.getBlocking()) << "a camera ahead waits instead of losing frames";
    }
    {
        Pipeline pipeline(device);
        RecordConfig config;
        config.outputDir = dir;
        std::unordered_map<std::string, fs::path> files;
        ASSERT_TRUE(utility::setupHolisticRecord(pipeline, "none", config, files, false));
        EXPECT_EQ(count(pipeline, [](const auto& node) { return std::dynamic_pointer_cast<node::Sync>(node) != nullptr; }), 1);
        EXPECT_EQ(count(pipeline, [](const auto& node) { return std::dynamic_pointer_cast<node::MessageDemux>(node) != nullptr; }), 1);
        EXPECT_EQ(files.size(), 2u);
        EXPECT_TRUE(fs::exists(dir / "none_record_config.json"));
        EXPECT_TRUE(fs::exists(dir / "none_camera_info.json"));
    }
}

// Where the recorded camera information is found and what reaches the device (the emulator's call
// log is the oracle): camera_info.json wins over calibration.json, names are exact, an archive's
// files lie in the folder of its first entry.
TEST_F(Holistic, RecordedCameraFeaturesReachTheDevice) {
    const std::vector<CameraFeatures> recorded = {sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000)};
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    const nlohmann::json info = {{"calibration", CalibrationHandler().eepromToJson()}, {"camera_features", recorded}, {"imu", "RECORDED-IMU"}};
    const auto calibration = CalibrationHandler().eepromToJson().dump();
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* why;
        Files files;  // in archive order
        bool archive;
        bool applied;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"camera_info.json in a folder", {{"camera_info.json", info.dump()}}, false, true, {"setCalibration", "overrideCameraFeatures"}},
        {"only calibration.json: the calibration alone, and false", {{"calibration.json", calibration}}, false, false, {"setCalibration"}},
        {"both: camera_info.json is read", {{"calibration.json", "not json"}, {"camera_info.json", info.dump()}}, false, true,
         {"setCalibration", "overrideCameraFeatures"}},
        {"neither", {{"CAM_A.mcap", "x"}}, false, false, {}},
        {"names are exact: CAMERA_INFO.json is not it", {{"CAMERA_INFO.json", info.dump()}}, false, false, {}},
        {"an archive whose first entry names the folder", {{"rec/config.json", "{}"}, {"rec/camera_info.json", info.dump()}}, true, true,
         {"setCalibration", "overrideCameraFeatures"}},
        {"an archive whose first entry lies at the top", {{"config.json", "{}"}, {"rec/camera_info.json", info.dump()}}, true, false, {}},
    };
    const auto deviceCalls = [&] {
        std::vector<std::string> calls;
        for(const auto& name : emulator->control().callNames()) {
            if(name == "setCalibration" || name == "overrideCameraFeatures") calls.push_back(name);
        }
        return calls;
    };
    int n = 0;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = dir / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        std::string members;
        for(const auto& [name, content] : c.files) {
            fs::create_directories((folder / name).parent_path());
            std::ofstream(folder / name) << content;
            members += " '" + name + "'";
        }
        fs::path replayPath = folder;
        if(c.archive) {
            replayPath = folder.string() + ".tar";
            ASSERT_EQ(std::system(("tar -cf '" + replayPath.string() + "' -C '" + folder.string() + "'" + members).c_str()), 0);
        }
        emulator->control().clearCalls();
        EXPECT_EQ(utility::mockCameraFeatures(*device, replayPath), c.applied);
        EXPECT_EQ(deviceCalls(), c.calls);
    }
    emulator->control().clearCalls();
    EXPECT_FALSE(utility::mockCameraFeatures(*device, dir / "missing"));
    fs::create_directories(dir / "broken");
    std::ofstream(dir / "broken" / "camera_info.json") << "{ not json";
    EXPECT_THROW(utility::mockCameraFeatures(*device, dir / "broken"), nlohmann::json::parse_error) << "malformed JSON reaches the caller";
    EXPECT_TRUE(deviceCalls().empty()) << "nothing applied for a missing path or malformed JSON";
}

// A replay archive whose camera_info.json inflates to 256 MiB (a gzip bomb made by Python's
// tarfile): it is refused before it inflates (a warning names the member and the cap), nothing
// reaches the device and the process's peak resident memory stays far below the member's size.
TEST_F(Holistic, RecordedCameraInformationBombIsRefusedWithinBoundedMemory) {
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    const auto bomb = dir / "bomb.tar.gz";
    const std::string script = "/usr/bin/python3 - <<'PYEOF'\n"
               "import io, tarfile\n"
               "class Zeros(io.RawIOBase):\n"
               "    def __init__(self, n): self.n = n\n"
               "    def readable(self): return True\n"
               "    def readinto(self, b):\n"
               "        k = min(len(b), self.n); b[:k] = bytes(k); self.n -= k; return k\n"
               "with tarfile.open('" + bomb.string() + "', 'w:gz', compresslevel=1) as t:\n"
               "    t.addfile(tarfile.TarInfo('rec/config.json'), io.BytesIO(b''))\n"
               "    i = tarfile.TarInfo('rec/camera_info.json'); i.size = 256 << 20\n"
               "    t.addfile(i, io.BufferedReader(Zeros(i.size), 1 << 20))\n"
               "PYEOF";
    ASSERT_EQ(std::system(script.c_str()), 0);
    emulator->control().clearCalls();
    bool applied = true;
    const auto growth = zel::test::peakResidentGrowth([&] { applied = utility::mockCameraFeatures(*device, bomb); });
    EXPECT_FALSE(applied);
    for(const auto& name : emulator->control().callNames()) EXPECT_NE(name, "setCalibration");
    EXPECT_LT(growth, std::uint64_t(300) << 20) << "peak resident growth " << (growth >> 20) << " MiB";
}

// Only QEL2 and QEL4 devices record and replay.
// Fed by an emulated camera, a RecordVideo node measures the rate over the first ten frames it is
// given and records from the first on. A blocking queue on the same camera output is given the
// same frames in the same order (both take from one device stream), so it names the first frame
// and the rate of frames 1 and 10, however the camera is paced on a loaded machine.
TEST_F(Holistic, RecordVideoStartsAtTheFirstFrameAtTheRateOfTheFirstTen) {
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    const auto video = dir / "cam.avi";
    const auto metadata = dir / "cam.mcap";
    std::vector<std::shared_ptr<ImgFrame>> seen;
    bool contended = false;
    double waitedForCore = 0.0;
    {
        Pipeline pipeline(device);
        auto* output = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({320, 200}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f);
        auto record = pipeline.create<node::RecordVideo>();
        record->setRecordVideoFile(video).setRecordMetadataFile(metadata);
        output->link(record->input);
        auto frames = output->createOutputQueue(64, true);
        pipeline.start();
        const test::CpuContention contention;
        while(seen.size() < 20) {
            auto frame = test::nextMessage<ImgFrame>(*frames);
            ASSERT_TRUE(frame) << "frame " << seen.size();
            seen.push_back(frame);
        }
        contended = contention.contended();
        waitedForCore = contention.share();
    }
    utility::BytePlayer player;
    ASSERT_EQ(player.init(metadata.string()), "zel.proto.img_frame.ImgFrame");
    const auto first = player.next<proto::img_frame::ImgFrame>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequencenum(), seen[0]->getSequenceNum()) << "the frames that measured the rate are recorded";
    // Where tasks waited for a core much of the time, the host reads the stream late and the
    // camera's frame pool drops frames it could not hand on: the numbers then have gaps. Both
    // readers still take the same frames, so the rate below holds either way.
    if(!contended) {
        EXPECT_EQ(seen[9]->getSequenceNum(), seen[0]->getSequenceNum() + 9) << "the camera's frames arrive one after another";
    } else {
        RecordProperty("gapsUnchecked", "tasks waited for a core " + std::to_string(waitedForCore) + " of the time");
    }

    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(seen[9]->getTimestampDevice() - seen[0]->getTimestampDevice()).count();
    ASSERT_GT(span, 0);
    const auto fps = static_cast<unsigned>(std::roundf(9.0f * 1000000.0f / static_cast<float>(span)));
    const auto [probe, status] = test::runShell("ffprobe -v error -show_streams -of json '" + video.string() + "'");
    ASSERT_EQ(status, 0);
    const auto stream = nlohmann::json::parse(probe)["streams"][0];
    EXPECT_EQ(stream["r_frame_rate"], std::to_string(fps) + "/1");
    EXPECT_EQ(stream["width"], 320);
}

// The record node refuses H.265 frames: a recording configured for them is refused as it is enabled,
// with what to choose instead, and the same configuration leaves the set-up without record nodes.
TEST_F(Holistic, AnH265RecordingIsRefusedBeforeTheRun) {
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "IMX582", 1920, 1080)});
    Pipeline pipeline(device);
    auto frames = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({640, 400})->createOutputQueue();
    RecordConfig config;
    config.outputDir = dir;
    config.videoEncoding.profile = VideoEncoderProperties::Profile::H265_MAIN;
    EXPECT_EQ(test::errorOf([&] { pipeline.enableHolisticRecord(config); }),
              "RecordVideo node does not support H265 encoding: record with an H.264 or MJPEG profile, or with video encoding disabled");
    std::unordered_map<std::string, fs::path> files;
    EXPECT_FALSE(utility::setupHolisticRecord(pipeline, "dev", config, files, false));
    EXPECT_EQ(config.state, RecordConfig::State::NONE);
    for(const auto& node : pipeline.getAllNodes()) EXPECT_FALSE(std::dynamic_pointer_cast<node::RecordVideo>(node)) << "a record node was inserted";
    // Raw frames are not encoded at all: the same profile then records.
    config.videoEncoding.enabled = false;
    EXPECT_EQ(test::errorOf([&] { pipeline.enableHolisticRecord(config); }), test::NoError);
}

TEST_F(Holistic, Qel3IsRefused) {
    startDevice("QEL3", {sensor(CameraBoardSocket::CAM_A, "AR0234", 1920, 1080)});
    Pipeline pipeline(device);
    auto frames = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({640, 400})->createOutputQueue();
    pipeline.enableHolisticReplay(dir.string());
    EXPECT_EQ(test::errorOf([&] { pipeline.build(); }), "Holistic record/replay is only supported on QEL2 and QEL4 devices.");
}

}  // namespace
}  // namespace zel
