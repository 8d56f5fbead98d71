// Recording and replay at the limit, as an application meets it on the emulated device (each journey
// against an emulator of its own in benchmark mode, whose colour camera takes frames at the rate
// asked): a pipeline-wide record of a camera asked for a thousand frames a second beside an output
// the application reads itself; record nodes fed faster than they write; a replay into a reader
// slower than the recording. Oracles: ffprobe and ffmpeg (every recorded picture decodes), npm
// @mcap/core with protobufjs (every metadata record, CRCs checked, decoded from the file's own
// schema), tar (the archive), the emulator's status (the frames its camera's pools dropped), the
// kernel's count of this process's resident memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "McapReader.hpp"
#include "SmallCameras.hpp"
#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/PeakMemory.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/RecordMetadataOnly.hpp"
#include "zelvio/pipeline/node/RecordVideo.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Profile = VideoEncoderProperties::Profile;

constexpr float CameraFps = 1000.0f;
// How long each journey streams once frames flow.
constexpr auto Streaming = 2s;

std::int64_t nanoseconds(const json& timestamp) {
    const auto part = [&](const char* key) -> std::int64_t {
        if(!timestamp.contains(key)) return 0;
        const auto& v = timestamp[key];
        return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
    };
    return part("sec") * 1000000000 + part("nsec");
}

/// One metadata record as @mcap/core and protobufjs read it.
struct Record {
    std::int64_t sequence;
    std::int64_t deviceNs;
    json decoded;
};

/// Every record of an MCAP file, read whole by the independent reader (its summary and indexes, then
/// every record in order with the chunks' CRCs); empty with a failure when the file is refused.
std::vector<Record> readWhole(const fs::path& file) {
    const auto [out, status] = test::runMcapReader("read", {file.string()});
    EXPECT_EQ(status, 0) << file << " is refused by @mcap/core: " << out;
    std::vector<Record> records;
    if(status != 0) return records;
    const auto read = json::parse(out);
    EXPECT_TRUE(read.at("stream").at("done").get<bool>()) << file << " is not finished";
    EXPECT_EQ(read.at("stream").at("messages"), read.at("messages").size()) << file << ": the indexed and the streamed read agree";
    for(const auto& m : read.at("messages")) {
        const auto& d = m.at("decoded");
        records.push_back({std::stoll(d.value("sequenceNum", std::string("0"))), nanoseconds(d.value("tsDevice", json::object())), d});
    }
    return records;
}

/// What ffprobe and ffmpeg make of a video file: its codec, its stated frame rate, the pictures it
/// decodes and what ffmpeg said while it decoded them all (empty: a clean decode).
struct Probed {
    std::string codec;
    std::string rate;
    std::size_t pictures = 0;
    std::string decodeErrors;
};

Probed probe(const fs::path& video) {
    Probed p;
    const auto [out, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
    EXPECT_EQ(status, 0) << video << ": " << out;
    if(status != 0) return p;
    const auto streams = json::parse(out).at("streams");
    EXPECT_EQ(streams.size(), 1u) << out;
    if(streams.empty()) return p;
    p.codec = streams[0].value("codec_name", "");
    p.rate = streams[0].value("r_frame_rate", "");
    p.pictures = std::stoull(streams[0].value("nb_read_frames", "0"));
    const auto [errors, decodeStatus] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f null - 2>&1");
    EXPECT_EQ(decodeStatus, 0) << errors;
    p.decodeErrors = errors;
    return p;
}

void expectIncreasing(const std::vector<Record>& records, const std::string& what) {
    for(std::size_t i = 1; i < records.size(); ++i) {
        ASSERT_GT(records[i].sequence, records[i - 1].sequence) << what << ": record " << i << " of " << records.size();
    }
}

json framePool(const json& status, std::int64_t nodeId, const std::string& port) {
    return status.value("nodes", json::object()).value("framePools", json::object()).value(std::to_string(nodeId), json::object()).value(port, json::object());
}

/// The frames a camera output dropped at its pool, and those it sent, from the emulator's status.
std::uint64_t poolDrops(const json& status, std::int64_t nodeId, const std::string& port) {
    return framePool(status, nodeId, port).value("dropped", std::uint64_t{0});
}

std::uint64_t poolSent(const json& status, std::int64_t nodeId, const std::string& port) {
    return framePool(status, nodeId, port).value("sent", std::uint64_t{0});
}

/// What the application's own output gave: each frame's number, capture time and arrival.
class Watched {
   public:
    struct Frame {
        std::int64_t sequence;
        Clock::time_point captured;
        Clock::time_point arrived;
    };
    void watch(MessageQueue& queue) {
        queue.addCallback([this](std::shared_ptr<ADatatype> message) {
            const auto arrived = Clock::now();
            const auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
            if(!frame) return;
            std::lock_guard<std::mutex> guard(lock_);
            frames_.push_back({frame->getSequenceNum(), frame->getTimestamp(), arrived});
        });
    }
    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_;
    }

   private:
    mutable std::mutex lock_;
    std::vector<Frame> frames_;
};

// The emulator's colour camera at 1280 x 720 and up to a thousand frames a second, cycling through
// pictures rendered ahead. The pipeline-wide record takes the smallest sensor mode larger than what
// the application asks: 1280 x 720, which no encoder of this machine codes a thousand times a second.
test::EmulatorOptions fastCamera() {
    test::EmulatorOptions options;
    options.description = {{"frameRing", true}, {"cameras", {test::smallCamera(CameraBoardSocket::CAM_A, "color", CameraSensorType::COLOR, {{1280, 720}}, CameraFps)}}};
    return options;
}

class RecordAtTheLimit : public ::testing::Test {
   protected:
    void SetUp() override {
        if(!test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
        test::quietDevice();
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        fs::create_directories(dir);
        emulator = std::make_unique<test::Emulator>(fastCamera());
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    const fs::path dir = fs::temp_directory_path() / ("zel_record_limit_" + std::to_string(::getpid()));
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

struct Encoding {
    const char* name;
    bool encoded;
    Profile profile;
    const char* extension;
    const char* codec;  // ffprobe's codec name
};

void PrintTo(const Encoding& e, std::ostream* os) {
    *os << e.name;
}

class HolisticAtTheLimit : public RecordAtTheLimit, public ::testing::WithParamInterface<Encoding> {};

// The pipeline-wide record of a camera asked for far more frames than the recorder takes, beside an
// output the application reads: the recorded output drops at its pool on the camera, the
// application's frames keep coming in order, the recording holds one metadata record per picture,
// in order, every picture decodes, and the host's memory stays bounded meanwhile.
TEST_P(HolisticAtTheLimit, TheRecordedOutputDropsAtItsPoolAndTheRecordingReadsWhole) {
    const Encoding& e = GetParam();
    Watched own;
    json status;
    std::uint64_t memoryGrowth = 0;
    std::int64_t cameraId = -1;
    {
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        cameraId = camera->id;
        auto queue = camera->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, CameraFps)->createOutputQueue(4, false);
        own.watch(*queue);
        RecordConfig config;
        config.outputDir = dir;
        config.syncCameraOutputs = false;
        config.videoEncoding.enabled = e.encoded;
        config.videoEncoding.profile = e.profile;
        pipeline.enableHolisticRecord(config);
        const test::CpuContention contention;
        pipeline.start();
        ASSERT_TRUE(test::waitUntil([&] { return !own.frames().empty(); })) << "the application's output gave no frame\n" << emulator->log();
        memoryGrowth = test::peakResidentGrowth([&] { std::this_thread::sleep_for(Streaming); });
        status = emulator->control().status();
        pipeline.stop();
        if(contention.contended()) RecordProperty("freshnessUnchecked", "tasks waited for a core " + std::to_string(contention.share()) + " of the time");
        const auto frames = own.frames();
        ASSERT_GE(frames.size(), 2u) << "frames of the application's own output";
        for(std::size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i].sequence, frames[i - 1].sequence) << "the application's frame " << i;
        if(!contention.contended()) {
            // Fresh: the median frame reached the application soon after its capture, the recorder
            // behind its camera notwithstanding.
            std::vector<Clock::duration> ages;
            for(const auto& f : frames) ages.push_back(f.arrived - f.captured);
            std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 2), ages.end());
            EXPECT_LT(ages[ages.size() / 2], 200ms) << "median age of the application's frames";
        }
    }
    RecordProperty("memoryGrowthMiB", std::to_string(memoryGrowth >> 20));
    EXPECT_LT(memoryGrowth, std::uint64_t{768} << 20) << "the process grew by " << (memoryGrowth >> 20) << " MiB while it recorded";

    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(dir)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u) << "one archive";
    const auto unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(test::runShell("tar -xf '" + archives.front().string() + "' -C '" + unpacked.string() + "'").second, 0);
    const auto records = readWhole(unpacked / "CameraCAM_A.mcap");
    ASSERT_FALSE(records.empty());
    expectIncreasing(records, "the recorded frames");
    // The holistic record requests its output after the application's. A camera starved of a core
    // (the emulator's threads on a loaded machine) may make no more frames than its encoder codes:
    // it outran the recording when it made several times as many for the application's output as
    // the recording and the recorded output's pool of eight hold, and then that output drops at its
    // pool.
    const auto recordedDrops = poolDrops(status, cameraId, "dynamicOutputs.1");
    const auto made = poolDrops(status, cameraId, "dynamicOutputs.0") + poolSent(status, cameraId, "dynamicOutputs.0");
    if(made >= 4 * (records.size() + 8)) {
        EXPECT_GT(recordedDrops, 0u) << "the recorded output should drop at its pool: " << status.dump();
    } else {
        RecordProperty("dropsUnchecked", "the camera made " + std::to_string(made) + " frames, the recording holds " + std::to_string(records.size()));
    }
    const auto video = probe(unpacked / (std::string("CameraCAM_A") + e.extension));
    EXPECT_EQ(video.codec, e.codec);
    EXPECT_EQ(video.pictures, records.size()) << "one metadata record per picture";
    EXPECT_EQ(video.decodeErrors, "") << "every recorded picture decodes";
    RecordProperty("recorded", std::to_string(records.size()) + " frames, " + std::to_string(recordedDrops) + " dropped at the pool, stated rate " + video.rate);
}

// The encodings of the device's encoder. Raw frames are recorded at the limit by
// RecordNodesFedFasterThanTheyWriteLeaveWholeFiles below.
const Encoding Encodings[] = {
    {"H264", true, Profile::H264_MAIN, ".mp4", "h264"},
    {"Mjpeg", true, Profile::MJPEG, ".mp4", "mjpeg"},
};

INSTANTIATE_TEST_SUITE_P(Encodings, HolisticAtTheLimit, ::testing::ValuesIn(Encodings), [](const ::testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

// RecordVideo (raw frames into a lossless video) and RecordMetadataOnly (whole frames, pixels
// included) on one output of the camera, both slower than it: each file reads whole, the frames in
// order, a picture per record, every pixel of every whole frame there.
TEST_F(RecordAtTheLimit, RecordNodesFedFasterThanTheyWriteLeaveWholeFiles) {
    const auto video = dir / "colour.avi";
    const auto metadata = dir / "colour.mcap";
    const auto whole = dir / "colour_whole.mcap";
    {
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto* output = camera->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, CameraFps);
        auto recordVideo = pipeline.create<node::RecordVideo>();
        recordVideo->setRecordVideoFile(video).setRecordMetadataFile(metadata);
        auto recordWhole = pipeline.create<node::RecordMetadataOnly>();
        recordWhole->setRecordFile(whole);
        output->link(recordVideo->input);
        output->link(recordWhole->input);
        pipeline.start();
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(metadata) && fs::exists(whole); })) << "the recorders took no frame\n" << emulator->log();
        std::this_thread::sleep_for(Streaming);
        pipeline.stop();
    }
    const auto records = readWhole(metadata);
    ASSERT_GE(records.size(), 10u);
    expectIncreasing(records, "RecordVideo's records");
    const auto probed = probe(video);
    EXPECT_EQ(probed.codec, "ffv1");
    EXPECT_EQ(probed.pictures, records.size()) << "one metadata record per picture";
    EXPECT_EQ(probed.decodeErrors, "");

    const auto frames = readWhole(whole);
    ASSERT_GE(frames.size(), 10u);
    expectIncreasing(frames, "RecordMetadataOnly's frames");
    for(std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].decoded.at("data").value("byteLength", 0), 640 * 360 * 3 / 2) << "frame " << i << " holds its NV12 picture";
    }
}

// A replay into a blocking queue that the application reads slower than the recording goes: the
// replay waits for the reader, who gets every frame in order with its recorded number; a stop while
// the replay waits on the full queue returns at once.
TEST_F(RecordAtTheLimit, AReplayIntoASlowReaderGivesEveryFrameAndStopsPromptly) {
    const auto video = dir / "colour.mp4";
    const auto metadata = dir / "colour.mcap";
    {
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto* output = camera->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, CameraFps);
        auto encoder = pipeline.create<node::VideoEncoder>();
        encoder->setDefaultProfilePreset(30.0f, Profile::H264_MAIN);
        encoder->build(*output);
        auto record = pipeline.create<node::RecordVideo>();
        record->setRecordVideoFile(video).setRecordMetadataFile(metadata);
        encoder->out.link(record->input);
        pipeline.start();
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(metadata); })) << "the recorder took no frame\n" << emulator->log();
        std::this_thread::sleep_for(500ms);
        pipeline.stop();
    }
    const auto records = readWhole(metadata);
    ASSERT_GE(records.size(), 20u);
    // The reader takes a pass of the looped replay and the start of the next, then stops reading.
    const std::size_t wanted = records.size() + 10;

    Pipeline pipeline(false);
    auto replay = pipeline.create<node::ReplayVideo>();
    replay->setReplayVideoFile(video).setReplayMetadataFile(metadata).setOutFrameType(ImgFrame::Type::NV12).setLoop(true);
    auto queue = replay->out.createOutputQueue(4, true);
    pipeline.start();
    std::vector<std::int64_t> read;
    const auto deadline = Clock::now() + test::patience() * 2;
    while(read.size() < wanted && Clock::now() < deadline) {
        const auto frame = test::nextMessage<ImgFrame>(*queue);
        if(!frame) break;
        read.push_back(frame->getSequenceNum());
        // Slower than the recording's frames, which came up to a thousand a second.
        std::this_thread::sleep_for(3ms);
    }
    ASSERT_EQ(read.size(), wanted) << "frames the slow reader got in time";
    for(std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(read[i], records[i].sequence) << "frame " << i << " of the first pass";
    // The next pass goes on after the last number, keeping the recorded steps between numbers.
    for(std::size_t i = records.size(); i < wanted; ++i) {
        ASSERT_EQ(read[i], records[i - records.size()].sequence - records.front().sequence + records.back().sequence + 1) << "frame " << i << " of the second pass";
    }
    // The replay now waits on the full queue: the stop ends that wait.
    ASSERT_TRUE(test::waitUntil([&] { return queue->getSize() == 4; })) << "the replay fills the queue the reader left";
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Detached, so that a stop that never returns fails this test instead of holding it.
    std::thread([pipeline, stopped]() mutable {
        pipeline.stop();
        pipeline.wait();
        *stopped = true;
    }).detach();
    EXPECT_TRUE(test::waitUntil([&] { return stopped->load(); })) << "the stop did not return while the replay waited on the full queue";
}

}  // namespace
}  // namespace zel
