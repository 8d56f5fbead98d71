// Record and replay of a pipeline with a detection network, depth and the IMU, through the public
// headers on the emulated device: the whole pipeline recorded as ZELVIO_RECORD would, then that
// recording replayed into the same pipeline and into pipelines that take a part of it. Oracle: the
// emulated network finds the scene's card where the scene's geometry puts it in the frame it is
// given (its camera, its sequence number and rate, its intrinsics), so a replayed frame whose
// metadata came back as recorded gets the recorded detection; tar lists the archive.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "McapReader.hpp"
#include "SmallCameras.hpp"
#include "nnarchive/ArchiveFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A low rate keeps the emulated cameras, encoders and the matcher at their pace on a loaded machine.
constexpr float Fps = 10.0f;
// The network's input in the recorded pipeline, and the other size a replaying one may choose.
constexpr std::pair<int, int> NetSize{160, 120}, OtherNetSize{224, 96};
constexpr std::size_t RecordedDetections = 25;
constexpr std::size_t ReplayedDetections = 12;

/// What the pipeline holds besides the camera and its detector.
struct Shape {
    const char* why;
    bool depth;
    bool imu;
    std::pair<int, int> net = NetSize;
};

/// What one run saw: the detections by their frame's sequence number (the card's box and the
/// frame's device time), and the other streams' numbers.
struct Seen {
    std::map<std::int64_t, std::array<float, 4>> boxes;
    std::map<std::int64_t, std::int64_t> deviceNs;
    std::vector<std::int64_t> depth;
    std::vector<std::int64_t> imu;
    bool replayed = false;
};

float iou(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    const float w = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float h = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float both = w * h;
    const float either = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - both;
    return either > 0.0f ? both / either : 0.0f;
}

class RecordReplayDetection : public ::testing::Test {
   protected:
    void SetUp() override {
        if(!test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        fs::create_directories(recordings);
        auto description = test::smallCameras();
        description["nnModels"] = nlohmann::json::array();
        for(const auto& size : {NetSize, OtherNetSize}) {
            test::SyntheticBlob detector;
            detector.inputs = {{"image", {1, 3, static_cast<unsigned>(size.second), static_cast<unsigned>(size.first)}, TensorInfo::DataType::U8F}};
            detector.outputs = {{"detection_out", {1, 1, 10, 7}}};
            detector.body = {7, 7, static_cast<std::uint8_t>(size.first)};
            blobs[size] = detector.build();
            description["nnModels"].push_back(
                {{"sha256", test::sha256Hex(blobs[size])},
                 {"outputs", {{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 1}}}}});
        }
        test::EmulatorOptions options;
        options.description = description;
        emulator = std::make_unique<test::Emulator>(options);
    }
    void TearDown() override {
        emulator.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    /// Builds `shape` on a newly opened device, records it when `recordInto` is set or replays
    /// `replayFrom`, and collects `detections` detections (for at most a generous while).
    Seen run(const Shape& shape, std::size_t detections, const fs::path& recordInto, const fs::path& replayFrom) {
        Seen seen;
        auto device = std::make_shared<Device>(emulator->deviceInfo());
        Pipeline pipeline(device);
        auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto network = pipeline.create<node::DetectionNetwork>(device);
        const auto [width, height] = shape.net;
        const auto archiveFolder = nnDir.path() / std::to_string(width);
        fs::create_directories(archiveFolder);
        network->build(*colour->requestOutput({width, height}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, Fps),
                       NNArchive(test::ssdDetectorArchive(archiveFolder, blobs.at(shape.net), width, height, "STRETCH")));
        auto found = network->out.createOutputQueue(8, false);
        std::shared_ptr<MessageQueue> depthQueue, imuQueue;
        if(shape.depth) {
            auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
            auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
            auto stereo = pipeline.create<node::StereoDepth>();
            left->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
            right->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);
            depthQueue = stereo->depth.createOutputQueue(8, false);
        }
        if(shape.imu) {
            auto imu = pipeline.create<node::IMU>();
            imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW}, 50);
            imuQueue = imu->out.createOutputQueue(64, false);
        }
        if(!recordInto.empty()) {
            RecordConfig config;
            config.outputDir = recordInto;
            pipeline.enableHolisticRecord(config);
        }
        if(!replayFrom.empty()) pipeline.enableHolisticReplay(replayFrom.string());
        pipeline.start();
        seen.replayed = pipeline.isHolisticReplayEnabled();
        const auto deadline = std::chrono::steady_clock::now() + test::patience() * 6;
        while(seen.boxes.size() < detections && std::chrono::steady_clock::now() < deadline) {
            if(auto message = test::nextMessage<ImgDetections>(*found, 200ms)) {
                if(!message->detections.empty()) {
                    const auto& d = message->detections.front();
                    seen.boxes[message->getSequenceNum()] = {d.xmin, d.ymin, d.xmax, d.ymax};
                    seen.deviceNs[message->getSequenceNum()] = std::chrono::duration_cast<std::chrono::nanoseconds>(message->getTimestampDevice().time_since_epoch()).count();
                }
            }
            if(depthQueue) {
                for(const auto& m : depthQueue->tryGetAll()) seen.depth.push_back(std::dynamic_pointer_cast<ImgFrame>(m)->getSequenceNum());
            }
            if(imuQueue) {
                for(const auto& m : imuQueue->tryGetAll()) seen.imu.push_back(std::dynamic_pointer_cast<IMUData>(m)->getSequenceNum());
            }
        }
        pipeline.stop();
        return seen;
    }

    /// The sequence numbers of the messages of `file` in the archive, as @mcap/core reads them.
    std::vector<std::int64_t> recordedNumbers(const fs::path& archive, const std::string& file) {
        const auto unpacked = dir / "unpacked";
        fs::create_directories(unpacked);
        EXPECT_EQ(test::runShell("tar -xf '" + archive.string() + "' -C '" + unpacked.string() + "' '" + file + "'").second, 0) << file;
        const auto [out, status] =
            test::runMcapReader("partial", {(unpacked / file).string()});
        EXPECT_EQ(status, 0) << out;
        std::vector<std::int64_t> numbers;
        if(status != 0) return numbers;
        const auto read = nlohmann::json::parse(out);
        EXPECT_TRUE(read["done"].get<bool>()) << file << " was finished";
        for(const auto& message : read["messages"]) numbers.push_back(std::stoll(message["sequenceNum"].get<std::string>()));
        return numbers;
    }

    /// The one archive the recording left in `folder`.
    fs::path archiveIn(const fs::path& folder) {
        std::vector<fs::path> found;
        for(const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
        EXPECT_EQ(found.size(), 1u) << "the stop packs one archive and leaves nothing else";
        return found.empty() ? fs::path() : found.front();
    }

    const fs::path dir = fs::temp_directory_path() / ("zel_recdet_" + std::to_string(::getpid()));
    const fs::path recordings = dir / "recordings";
    test::TempDir nnDir;
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> blobs;
    std::unique_ptr<test::Emulator> emulator;
};

// The whole pipeline recorded, then replayed into the same pipeline and into two that take part of
// the recording. In every replay the detector gets the recorded frames: each frame of the first pass
// carries a recorded sequence number and its recorded device time, the detection on it is the one
// the recording saw on that frame, and the frames keep their recorded spacing. Depth replays from
// the recorded pair and the IMU its recorded reports.
TEST_F(RecordReplayDetection, ReplaysIntoTheSamePipelineAndIntoItsParts) {
    const Shape whole{"the recorded pipeline", true, true};
    const auto recorded = run(whole, RecordedDetections, recordings, {});
    ASSERT_GE(recorded.boxes.size(), RecordedDetections);
    const auto archive = archiveIn(recordings);
    ASSERT_FALSE(archive.empty());
    const auto [listing, status] = test::runShell("tar -tf '" + archive.string() + "'");
    ASSERT_EQ(status, 0);
    for(const std::string entry : {"record_config.json", "camera_info.json", "CameraCAM_A.mcap", "CameraCAM_A.mp4", "CameraCAM_B.mp4", "CameraCAM_C.mp4", "IMU.mcap"}) {
        EXPECT_NE(listing.find(entry + "\n"), std::string::npos) << entry << " in\n" << listing;
    }

    const auto frames = recordedNumbers(archive, "CameraCAM_A.mcap");
    const auto reports = recordedNumbers(archive, "IMU.mcap");
    ASSERT_FALSE(frames.empty());
    ASSERT_FALSE(reports.empty());
    const std::set<std::int64_t> recordedFrames(frames.begin(), frames.end());
    const std::set<std::int64_t> recordedReports(reports.begin(), reports.end());

    const std::vector<Shape> shapes = {
        whole,
        {"the camera and its detector alone: the other streams of the recording are left out", false, false},
        {"without depth", false, true},
        {"the detector at another size and shape: its boxes, relative to the frame, stay", false, true, OtherNetSize},
    };
    for(const auto& shape : shapes) {
        SCOPED_TRACE(shape.why);
        const auto replayed = run(shape, ReplayedDetections, {}, archive);
        EXPECT_TRUE(replayed.replayed);
        ASSERT_GE(replayed.boxes.size(), ReplayedDetections);
        // The first pass: numbers up to the recording's last (a looped replay goes on with later
        // ones). A recording starts once its rate is measured, after the first frames the
        // application saw, and ends before the last.
        std::vector<std::int64_t> firstPass;
        std::size_t compared = 0;
        for(const auto& [sequence, box] : replayed.boxes) {
            if(sequence > frames.back()) continue;
            firstPass.push_back(sequence);
            ASSERT_EQ(recordedFrames.count(sequence), 1u) << "frame " << sequence << " is no frame of the recording";
            const auto live = recorded.boxes.find(sequence);
            if(live == recorded.boxes.end()) continue;  // the live queue let that one go
            ++compared;
            EXPECT_GT(iou(live->second, box), 0.98f) << "frame " << sequence << ": the card where the recording found it";
            EXPECT_EQ(replayed.deviceNs.at(sequence), recorded.deviceNs.at(sequence)) << "frame " << sequence << " keeps its device time";
        }
        ASSERT_GE(firstPass.size(), ReplayedDetections / 2) << "the replay plays the recording from its start";
        EXPECT_GE(compared, firstPass.size() / 2) << "most replayed frames have a live detection to compare with";
        if(shape.depth) {
            EXPECT_GE(replayed.depth.size(), 3u) << "depth from the recorded pair";
        }
        if(shape.imu) {
            ASSERT_FALSE(replayed.imu.empty());
            EXPECT_EQ(replayed.imu.front(), reports.front()) << "the IMU replays from its first recorded report";
            for(const auto number : replayed.imu) {
                if(number <= reports.back()) {
                    EXPECT_EQ(recordedReports.count(number), 1u) << "IMU report " << number << " is one of the recording";
                }
            }
        }
    }
}

}  // namespace
}  // namespace zel
