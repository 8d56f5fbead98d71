// Pipeline-wide record and replay against the emulated device. Oracles: tar -tvf for the archive,
// ffprobe for the recorded video, the emulator's own call log for the mocked camera features.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "ImgFrame.pb.h"
#include "pipeline/HolisticRecordReplay.hpp"
#include "support/Emulator.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/RecordVideo.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;

std::pair<std::string, int> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot start " + command);
    std::string output;
    std::array<char, 65536> chunk{};
    while(const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    return {output, ::pclose(pipe)};
}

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
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }

    fs::path dir = fs::temp_directory_path() / ("zel_holistic_" + std::to_string(::getpid()));
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// QEL4: the camera's output is encoded on the device and recorded as MP4 with its metadata; the
// destroyed pipeline leaves one archive named by the local time, holding the four files.
TEST_F(Holistic, RecordOnQel4IntoOneArchive) {
    startDevice("QEL4", {sensor(CameraBoardSocket::CAM_A, "OV9282", 1280, 800)});
    std::string before;
    std::string after;
    const auto stamp = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[64];
        std::strftime(text, sizeof(text), "recording_%Y-%m-%d_%H-%M-%S.tar", &local);
        return std::string(text);
    };
    {
        auto pipeline = std::make_unique<Pipeline>(device);
        auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({640, 400}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        RecordConfig config;
        config.outputDir = dir;
        config.syncCameraOutputs = false;
        pipeline->enableHolisticRecord(config);
        pipeline->start();
        // Past the rate detection and the next IDR picture (every 30 frames).
        int seen = 0;
        while(seen < 75) {
            ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames)) << "frame " << seen;
            ++seen;
        }
        const auto files = pipeline->impl()->getRecordFiles();
        EXPECT_EQ(files.at("v_CAM_A"), dir / (device->getDeviceInfo().getDeviceId() + "_v_CAM_A"));
        before = stamp();
        pipeline.reset();
        after = stamp();
    }
    std::vector<fs::path> left;
    for(const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << "the separate files are removed once packed";
    const auto archive = left.front();
    const auto name = archive.filename().string();
    EXPECT_TRUE(name == before || name == after) << name;

    const auto [listing, status] = run("tar -tvf '" + archive.string() + "'");
    ASSERT_EQ(status, 0);
    std::vector<std::string> entries;
    std::istringstream lines(listing);
    for(std::string line; std::getline(lines, line);) entries.push_back(line.substr(line.find_last_of(' ') + 1));
    EXPECT_EQ(entries, (std::vector<std::string>{"record_config.json", "camera_info.json", "CAM_A.mcap", "CAM_A.mp4"}));

    const auto unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(("tar -xf '" + archive.string() + "' -C '" + unpacked.string() + "'").c_str()), 0);
    const auto [probe, probeStatus] = run("ffprobe -v error -show_streams -show_packets -of json '" + (unpacked / "CAM_A.mp4").string() + "'");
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

    utility::BytePlayer player;
    EXPECT_EQ(player.init((unpacked / "CAM_A.mcap").string()), "zel.proto.img_frame.ImgFrame");
    const auto first = player.next<proto::img_frame::ImgFrame>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fb().width(), 640u);

    const auto info = nlohmann::json::parse(std::ifstream(unpacked / "camera_info.json"));
    EXPECT_EQ(info.at("camera_features").at(0).at("sensorName"), "OV9282");
    EXPECT_TRUE(info.contains("calibration"));
    const auto recordConfig = nlohmann::json::parse(std::ifstream(unpacked / "record_config.json"));
    EXPECT_TRUE(recordConfig.at("videoEncoding").at("enabled").get<bool>());
}

/// A recording of CAM_A made by hand: FFV1 video, metadata, side files, packed by tar under rec/.
fs::path handMadeRecording(const fs::path& dir, const std::vector<CameraFeatures>& cameras) {
    const auto folder = dir / "rec";
    fs::create_directories(folder);
    utility::VideoRecorder video;
    video.init((folder / "CAM_A.avi").string(), 64, 48, 10, utility::VideoRecorder::VideoCodec::RAW);
    utility::ByteRecorder metadata;
    metadata.init<proto::img_frame::ImgFrame>((folder / "CAM_A.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video");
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
    const auto archive = dir / "recording.tar";
    const auto command = "tar -cf '" + archive.string() + "' -C '" + dir.string() + "' rec/camera_info.json rec/record_config.json rec/CAM_A.mcap rec/CAM_A.avi";
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(folder);
    return archive;
}

// Replaying an archive: the device takes the recorded camera features, the camera is fed from a
// ReplayVideo of the extracted files, which are removed when the pipeline goes; a CAM_B pipeline
// does not match the recording and runs without replay.
TEST_F(Holistic, ReplayOfAnArchive) {
    const std::vector<CameraFeatures> recorded = {sensor(CameraBoardSocket::CAM_A, "IMX582", 4000, 3000),
                                                  sensor(CameraBoardSocket::CAM_B, "OV9282", 1280, 800)};
    startDevice("QEL4", recorded);
    const auto archive = handMadeRecording(dir, recorded);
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
        EXPECT_EQ(extracted.filename(), "CAM_A.mcap");
        EXPECT_TRUE(fs::exists(extracted));
        EXPECT_TRUE(fs::exists(replay->getReplayVideoFile()));
        const auto files = pipeline.impl()->getRecordFiles();
        ASSERT_EQ(files.count("CAM_A"), 1u);
        EXPECT_EQ(pipeline.impl()->getRecordConfig().state, RecordConfig::State::REPLAY);
    }
    // The extracted files are gone; the archive stays.
    EXPECT_TRUE(fs::exists(archive));

    Pipeline other(device);
    auto cameraB = other.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto framesB = cameraB->requestOutput({64, 48}, ImgFrame::Type::NV12)->createOutputQueue();
    other.enableHolisticReplay(archive.string());
    other.build();
    for(const auto& node : other.getAllNodes()) EXPECT_FALSE(std::dynamic_pointer_cast<node::ReplayVideo>(node)) << "no replay for CAM_B";
}

// QEL2 record sizes: 1925 x 1080 wanted on a 1928 x 1096 sensor rounds to 1952, clamps back to
// 1928, and the size check then switches video encoding off.
TEST_F(Holistic, Qel2RecordSizeSwitchesEncodingOff) {
    startDevice("QEL2", {sensor(CameraBoardSocket::CAM_A, "AR0234", 1928, 1096)});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({1925, 1080}, ImgFrame::Type::NV12)->createOutputQueue();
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
    EXPECT_EQ(record->getRecordVideoFile(), dir / "dev_v_CAM_A.avi");
    const auto written = nlohmann::json::parse(std::ifstream(dir / "dev_record_config.json"));
    EXPECT_FALSE(written.at("videoEncoding").at("enabled").get<bool>());
}

// Only QEL2 and QEL4 devices record and replay.
TEST_F(Holistic, Qel3IsRefused) {
    startDevice("QEL3", {sensor(CameraBoardSocket::CAM_A, "AR0234", 1920, 1080)});
    Pipeline pipeline(device);
    auto frames = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({640, 400})->createOutputQueue();
    pipeline.enableHolisticReplay(dir.string());
    EXPECT_EQ(test::errorOf([&] { pipeline.build(); }), "Holistic record/replay is only supported on QEL2 and QEL4 devices.");
}

}  // namespace
}  // namespace zel
